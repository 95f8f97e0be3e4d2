// The one thread loop: a stop reaches the body at its wait however long that wait is, the body's
// closing work is done before stop() returns, and a stopped loop can start again.
#include "internal/timing/task_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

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

// A run longer than the period: the tick that fell due meanwhile starts the next run at once,
// the later one is dropped, and the run after that comes on the schedule, not a period after the
// last run ended. The bounds are one-sided where a busy machine could only make a gap longer.
TEST(TaskLoop, EveryKeepsItsScheduleWhenARunOutlastsThePeriod) {
  using Clock = std::chrono::steady_clock;
  constexpr auto period = 2s;
  TaskLoop loop;
  std::vector<Clock::time_point> starts, ends;
  std::promise<void> thrice;
  loop.every(period, [&] {
    starts.push_back(Clock::now());
    if (starts.size() == 1) std::this_thread::sleep_for(5s);  // ticks at 4 s and 6 s pass
    ends.push_back(Clock::now());
    if (starts.size() == 3) thrice.set_value();
  });
  thrice.get_future().wait();
  loop.stop();
  ASSERT_GE(starts.size(), 3u);
  EXPECT_LT(starts[1] - ends[0], period) << "the held tick starts the next run at once";
  EXPECT_GT(starts[2] - starts[1], 500ms) << "a second tick during the run is dropped";
  EXPECT_LT(starts[2] - starts[1], period) << "the next tick is on the schedule (at 8 s)";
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
