#include "internal/corvik_server/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/wait.h"

namespace corvik::server {
namespace {

TEST(HandlerPoolTest, RunsEveryTaskAndJoinDrainsTheQueue) {
  std::atomic<int> done{0};
  {
    HandlerPool pool(4, 2);
    for (int i = 0; i < 1000; ++i) pool.post([&] { done.fetch_add(1); });
  }  // the destructor joins after the queue is empty
  EXPECT_EQ(done.load(), 1000);
}

TEST(HandlerPoolTest, BlockedTasksDoNotHoldBackLaterOnes) {
  // More blocked tasks than eagerly woken threads: the watchdog brings in further threads, so a
  // later short task still runs while all of those block.
  HandlerPool pool(8, 2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 5; ++i) {
    pool.post([&, gate] {
      blocked.fetch_add(1);
      gate.wait();
    });
  }
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The thread that took the fifth may not have started it yet when the short one is done; all
  // five still start without the gate opening.
  EXPECT_TRUE(testing::eventually([&] { return blocked.load() == 5; }));
  release.set_value();
  pool.join();
}

TEST(HandlerPoolTest, UsesAtMostItsThreads) {
  std::mutex mu;
  std::set<std::thread::id> ids;
  {
    HandlerPool pool(3, 3);
    for (int i = 0; i < 300; ++i) {
      pool.post([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      });
    }
  }
  EXPECT_LE(ids.size(), 3u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace corvik::server
