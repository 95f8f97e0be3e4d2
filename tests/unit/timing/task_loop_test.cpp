// The one thread loop: a stop reaches the body at its wait however long that wait is, the body's
// closing work is done before stop() returns, and a stopped loop can start again.
#include "internal/timing/task_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace corvik::timing {
namespace {

using namespace std::chrono_literals;

TEST(TaskLoop, StopEndsALongWaitAndRunsTheClosingWork) {
  TaskLoop loop;
  std::atomic<int> passes{0};
  std::atomic<bool> closed{false};
  std::promise<void> waiting;
  loop.start([&] {
    waiting.set_value();
    while (loop.waitFor(24h)) ++passes;
    closed = true;
  });
  waiting.get_future().wait();
  loop.stop();
  EXPECT_TRUE(closed);
  EXPECT_EQ(passes, 0);
  EXPECT_TRUE(loop.stopping());
}

TEST(TaskLoop, EveryRunsNothingBeforeTheFirstPeriodAndStopsWithoutIt) {
  TaskLoop loop;
  std::atomic<int> runs{0};
  loop.every(24h, [&] { ++runs; });
  loop.stop();
  EXPECT_EQ(runs, 0);
}

TEST(TaskLoop, EveryRunsRepeatedlyAndARestartedLoopRunsAgain) {
  TaskLoop loop;
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> runs{0};
    std::promise<void> thrice;
    loop.every(1ms, [&] {
      if (++runs == 3) thrice.set_value();
    });
    thrice.get_future().wait();
    loop.stop();
    EXPECT_GE(runs, 3) << "round " << round;
    EXPECT_FALSE(loop.waitFor(0ms)) << "a stopped loop does not wait";
  }
}

TEST(TaskLoop, DestroyingARunningLoopStopsIt) {
  std::atomic<bool> closed{false};
  {
    TaskLoop loop;
    loop.start([&] {
      while (loop.waitFor(24h)) {
      }
      closed = true;
    });
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace corvik::timing
