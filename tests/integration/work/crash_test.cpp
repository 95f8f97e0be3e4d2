// A worker process killed with SIGKILL in the middle of a job: a second pool takes the job over
// once the dead pool's heartbeat is older than the dead time, and runs it to its end exactly once.
// A live pool whose own heartbeat is late is not taken for dead by its own reaper.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "tests/integration/work/work_fixture.h"
#include "work/redis_enqueuer.h"
#include "work/worker_pool.h"

extern char** environ;

namespace corvik::work {
namespace {

using namespace std::chrono_literals;
using testing::WorkTest;

class CrashTest : public WorkTest {
 protected:
  struct Nothing {};
  // A pool whose reaper looks for dead pools from `deadTime` after its start, every `reapPeriod`.
  std::unique_ptr<WorkerPool> reapingPool(unsigned workers, std::chrono::milliseconds deadTime,
                                          std::chrono::milliseconds reapPeriod,
                                          std::chrono::milliseconds beatPeriod = 100ms) {
    WorkerPoolOptions options;
    options.sleepBackoffs = {0, 10, 50};
    options.timings = fastTimings();
    options.timings.beatPeriod = beatPeriod;
    options.timings.deadTime = deadTime;
    options.timings.reapPeriod = reapPeriod;
    return std::make_unique<WorkerPool>(Nothing{}, workers, ns_, *redis_, options);
  }
};

TEST_F(CrashTest, KilledPoolsJobIsTakenOverAndRunsOnceMore) {
  RedisEnqueuer enq(ns_, *redis_);
  auto queued = enq.enqueue("crashy", Q{{"systemId", "s1"}});
  ASSERT_TRUE(queued.job);

  std::string address = corvik::testing::redisAddress();
  const char* argv[] = {WORK_CRASH_HELPER, address.c_str(), ns_.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(
      posix_spawn(&pid, WORK_CRASH_HELPER, nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  // The helper has taken the job and is in the middle of it.
  bool started = eventually(
      [&] {
        return llen(ns_ + ":test:started") == 1 &&
               cmd({"SCARD", ns_ + ":worker_pools"}).integer == 1;
      },
      10s);
  auto pools = cmd({"SMEMBERS", ns_ + ":worker_pools"});
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(started);
  ASSERT_EQ(pools.elements.size(), 1u);
  const std::string deadPool = pools.elements[0].str;
  EXPECT_EQ(llen(ns_ + ":jobs:crashy:" + deadPool + ":inprogress"), 1);
  EXPECT_EQ(get(ns_ + ":jobs:crashy:lock"), "1");

  auto pool = reapingPool(2, 3s, 200ms);
  WorkerPool& survivor = *pool;
  std::atomic<int> runs{0};
  std::atomic<int> finished{0};
  std::string ranId;
  survivor.job("crashy", [&](Job& job) {
    ++runs;
    ranId = job.id;
    std::this_thread::sleep_for(50ms);
    ++finished;
    return Status();
  });
  auto startedAt = std::chrono::steady_clock::now();
  survivor.start();
  ASSERT_TRUE(eventually([&] { return finished.load() == 1; }, 20s));
  auto tookOver = std::chrono::steady_clock::now() - startedAt;
  EXPECT_GE(tookOver, 3s) << "not before the dead time";
  // Nothing runs it again.
  std::this_thread::sleep_for(500ms);
  survivor.stop();

  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ranId, queued.job->id);
  EXPECT_EQ(llen(ns_ + ":jobs:crashy"), 0);
  EXPECT_EQ(llen(ns_ + ":jobs:crashy:" + deadPool + ":inprogress"), 0);
  EXPECT_EQ(get(ns_ + ":jobs:crashy:lock"), "0");
  EXPECT_EQ(cmd({"HEXISTS", ns_ + ":jobs:crashy:lock_info", deadPool}).integer, 0);
  EXPECT_EQ(cmd({"EXISTS", ns_ + ":worker_pools:" + deadPool}).integer, 0);
  EXPECT_EQ(cmd({"SCARD", ns_ + ":worker_pools"}).integer, 0);
  EXPECT_EQ(zcard(ns_ + ":retry") + zcard(ns_ + ":dead"), 0);
}

// A stalled process (or a Redis that answers late) can leave a pool's own heartbeat older than the
// dead time while its workers run. Its reaper used to take its running job back to the list while
// the workers fetched it again, so one job ran many times at once.
TEST_F(CrashTest, LateOwnHeartbeatLeavesTheRunningJobWhereItIs) {
  // A pool that died with a job of its own: the reaper's passes show in its job being taken over.
  const std::string deadPool = "dead0123456789abcdef0123";
  Job orphan;
  orphan.name = "orphan";
  orphan.id = "orphan-job";
  orphan.enqueuedAt = 1;
  cmd({"SADD", ns_ + ":worker_pools", deadPool});
  cmd({"HSET", ns_ + ":worker_pools:" + deadPool, "heartbeat_at", "1", "job_names", "orphan"});
  cmd({"LPUSH", ns_ + ":jobs:orphan:" + deadPool + ":inprogress", *orphan.serialize()});

  // One beat at the start, then none: late at the reaper's first pass and every one after.
  auto owned = reapingPool(4, 300ms, 50ms, 1h);
  WorkerPool& pool = *owned;
  std::atomic<int> runs{0};
  std::atomic<int> orphanRuns{0};
  std::atomic<bool> release{false};
  pool.job("long", [&](Job&) {
    ++runs;
    while (!release) std::this_thread::sleep_for(5ms);
    return Status();
  });
  pool.job("orphan", [&](Job&) {
    ++orphanRuns;
    return Status();
  });
  RedisEnqueuer enq(ns_, *redis_);
  ASSERT_TRUE(enq.enqueue("long", Q{}).job);
  pool.start();
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }, 20s));
  // Several passes of the reaper while the job runs, each with the pool's heartbeat long past.
  ASSERT_TRUE(eventually([&] { return orphanRuns.load() == 1; }, 20s));
  std::this_thread::sleep_for(300ms);
  release = true;
  pool.stop();

  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(llen(ns_ + ":jobs:long"), 0);
  EXPECT_EQ(get(ns_ + ":jobs:long:lock"), "0");
}

}  // namespace
}  // namespace corvik::work
