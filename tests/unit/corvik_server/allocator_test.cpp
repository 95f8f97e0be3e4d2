#include "internal/corvik_server/allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/wait.h"

namespace corvik::server {
namespace {

using namespace std::chrono_literals;
using corvik::testing::eventually;

struct Counted {
  std::atomic<bool> idle{true};
  std::atomic<int> trims{0};
  AllocatorTrimmer::Idle idleFn() {
    return [this] { return idle.load(); };
  }
  AllocatorTrimmer::Trim trimFn() {
    return [this] { trims.fetch_add(1); };
  }
};

TEST(AllocatorTrimmerTest, TrimsAfterABurstOnceTheServerIsIdleAndOnceMoreLater) {
  Counted c;
  c.idle = false;
  AllocatorTrimmer trimmer(20ms, c.idleFn(), c.trimFn());
  for (int i = 0; i < 100; ++i) trimmer.requestDone();
  // Requests still run: the trim waits for them, however long.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.trims.load(), 0);
  c.idle = true;
  // The trim, then its follow-up; nothing new was done, so nothing more.
  EXPECT_TRUE(eventually([&] { return c.trims.load() == 2; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(c.trims.load(), 2);
  // The next large request is followed by trims of its own.
  trimmer.requestDone();
  EXPECT_TRUE(eventually([&] { return c.trims.load() == 4; }));
}

TEST(AllocatorTrimmerTest, NoTrimWithoutALargeRequestAndNoWaitOnStop) {
  Counted c;
  {
    AllocatorTrimmer idleTrimmer(10ms, c.idleFn(), c.trimFn());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(c.trims.load(), 0);
  // A trim due an hour from now is dropped: the destructor does not wait for it (the test's time
  // limit would end it otherwise).
  {
    AllocatorTrimmer trimmer(std::chrono::hours(1), c.idleFn(), c.trimFn());
    trimmer.requestDone();
  }
  EXPECT_EQ(c.trims.load(), 0);
}

}  // namespace
}  // namespace corvik::server
