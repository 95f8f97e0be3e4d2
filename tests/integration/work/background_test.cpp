/*
 * Integration tests, against a live Redis, of the queue's background tasks. The tasks covered are
 * the dead-pool reaper, the mover that takes due members of a sorted set back to job lists or to
 * the dead set, the periodic planner and the heartbeater. Each test writes the Redis state by hand
 * through the fixture's `cmd`, builds the task with the shared manual clock, drives one step and
 * reads the keys back. Time only moves when a test calls `set` or `setSeconds`, so every
 * comparison with "now" is exact. Each task is built after the keys it reads have been written.
 */
#include "work/background.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/integration/work/work_fixture.h"
#include "work/job.h"

namespace corvik::work {
namespace {

using testing::WorkTest;

// Every test's clock starts at this epoch second, and the job times in the tests are written as
// offsets from it.
constexpr int64_t kNow = 1700000000;

class BackgroundTest : public WorkTest {
 protected:
  // Handed to each task under test, so a test moves time by setting this clock instead of
  // sleeping.
  std::shared_ptr<timing::ManualClock> clock_ = std::make_shared<timing::ManualClock>(kNow);

  // Registers the pool in the pool set and writes its hash. Passing null for `jobNames` leaves
  // `job_names` out of the hash, and the reaper treats such a pool differently from one whose hash
  // is missing. The default "a,b" comes back from the reaper as the vector {"a", "b"}.
  void heartbeatAt(const std::string& poolId, int64_t at, const char* jobNames = "a,b") {
    cmd({"SADD", ns_ + ":worker_pools", poolId});
    if (jobNames) {
      cmd({"HSET", ns_ + ":worker_pools:" + poolId, "heartbeat_at", std::to_string(at), "job_names",
           jobNames});
    } else {
      cmd({"HSET", ns_ + ":worker_pools:" + poolId, "heartbeat_at", std::to_string(at)});
    }
  }
  // Stamps the job 100 s before `kNow`, so a mover that re-stamps "t" to the current time shows up
  // as a changed `enqueuedAt`.
  static std::string jobText(const std::string& name, const std::string& id) {
    Job j;
    j.name = name;
    j.id = id;
    j.enqueuedAt = kNow - 100;
    return *j.serialize();
  }
};

// These cases rely on a dead time of 10 s. "old" (kNow-10) is dead. "young" (kNow-9) is alive.
// "nohash" is in the set with no hash, so it is dead with no names. "nonames" has no job names and
// is skipped. "reaper" is the caller's own pool. That leaves exactly two entries.
TEST_F(BackgroundTest, HeartbeatExactlyDeadTimeOldIsDeadOneSecondYoungerIsAlive) {
  heartbeatAt("old", kNow - 10);
  heartbeatAt("young", kNow - 9);
  // Adds the member to the pool set; the DEL below then removes the hash, so only the set
  // membership remains.
  heartbeatAt("nohash", 0, nullptr);
  cmd({"DEL", ns_ + ":worker_pools:nohash"});
  heartbeatAt("nonames", kNow - 60, nullptr);
  heartbeatAt("reaper", kNow - 60);  // its own pool: alive however late its heartbeat
  // One millisecond past `kNow`: heartbeat kNow-10 plus 10 s equals `kNow`, which is not later
  // than now.
  clock_->set(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)) +
              std::chrono::milliseconds(1));
  DeadPoolReaper reaper(ns_, *redis_, "reaper", {"a"}, fastTimings(), clock_);
  auto dead = reaper.findDeadPools();
  ASSERT_TRUE(dead.ok()) << dead.error().text();
  ASSERT_EQ(dead->size(), 2u);
  EXPECT_EQ(dead->at("old"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(dead->at("nohash").empty());

  // Exactly on the second counts as dead too: heartbeat + 10 s is not later than now.
  clock_->setSeconds(kNow);
  EXPECT_EQ(reaper.findDeadPools()->count("old"), 1u);
  EXPECT_EQ(reaper.findDeadPools()->count("young"), 0u);

  // A heartbeat that is not a number fails the whole lookup instead of skipping that one pool.
  cmd({"HSET", ns_ + ":worker_pools:young", "heartbeat_at", "soon"});
  EXPECT_FALSE(reaper.findDeadPools().ok());
}

// The dead pool's lock_info entry holds 3 while the lock counter holds only 1. Giving back 3 would
// make the counter -2; it stops at 0 instead. Only the dead pool's field is removed from
// lock_info, and the "alive" field stays.
TEST_F(BackgroundTest, ReaperRequeuesADeadPoolsJobsAndClampsLocksAtZero) {
  const std::string dead = "deadpool";
  heartbeatAt(dead, kNow - 30, "a");
  for (const char* id : {"j1", "j2", "j3"})
    cmd({"LPUSH", ns_ + ":jobs:a:" + dead + ":inprogress", jobText("a", id)});
  cmd({"LPUSH", ns_ + ":jobs:a", jobText("a", "queued")});
  cmd({"SET", ns_ + ":jobs:a:lock", "1"});  // lower than what the dead pool holds
  cmd({"HSET", ns_ + ":jobs:a:lock_info", dead, "3", "alive", "1"});

  DeadPoolReaper reaper(ns_, *redis_, "reaper", {"a"}, fastTimings(), clock_);
  ASSERT_TRUE(reaper.reap().ok());

  EXPECT_EQ(llen(ns_ + ":jobs:a:" + dead + ":inprogress"), 0);
  auto list = cmd({"LRANGE", ns_ + ":jobs:a", "0", "-1"});
  // Three moved jobs plus the one already queued.
  ASSERT_EQ(list.elements.size(), 4u);
  // Moved jobs go to the head: behind the job that was already queued.
  EXPECT_EQ(Job::parse(list.elements[3].str)->id, "queued");
  EXPECT_EQ(get(ns_ + ":jobs:a:lock"), "0");
  EXPECT_EQ(cmd({"HEXISTS", ns_ + ":jobs:a:lock_info", dead}).integer, 0);
  EXPECT_EQ(cmd({"HGET", ns_ + ":jobs:a:lock_info", "alive"}).str, "1");
  EXPECT_EQ(cmd({"EXISTS", ns_ + ":worker_pools:" + dead}).integer, 0);
  EXPECT_EQ(cmd({"SISMEMBER", ns_ + ":worker_pools", dead}).integer, 0);
}

// The pool has no hash, so the reaper has no job names for it. It gives back 1 of the 3 locks for
// the name it knows itself ("a"), leaving 2. It removes the pool from the set without touching its
// in-progress list.
TEST_F(BackgroundTest, PoolWithoutHeartbeatHashGivesBackLocksOfTheReapersNames) {
  const std::string dead = "ghost";
  cmd({"SADD", ns_ + ":worker_pools", dead});
  cmd({"LPUSH", ns_ + ":jobs:a:" + dead + ":inprogress", jobText("a", "j1")});
  cmd({"SET", ns_ + ":jobs:a:lock", "3"});
  cmd({"HSET", ns_ + ":jobs:a:lock_info", dead, "1"});
  DeadPoolReaper reaper(ns_, *redis_, "reaper", {"a"}, fastTimings(), clock_);
  ASSERT_TRUE(reaper.reap().ok());
  EXPECT_EQ(cmd({"SISMEMBER", ns_ + ":worker_pools", dead}).integer, 0);
  EXPECT_EQ(get(ns_ + ":jobs:a:lock"), "2");
  EXPECT_EQ(llen(ns_ + ":jobs:a:" + dead + ":inprogress"), 1)
      << "its in-progress lists are left alone";
}

// A hash without `job_names` counts as a pool the reaper cannot judge, so neither its set entry
// nor its hash is removed.
TEST_F(BackgroundTest, HeartbeatWithoutJobNamesIsLeftAlone) {
  heartbeatAt("nonames", kNow - 60, nullptr);
  DeadPoolReaper reaper(ns_, *redis_, "reaper", {"a"}, fastTimings(), clock_);
  ASSERT_TRUE(reaper.reap().ok());
  EXPECT_EQ(cmd({"SISMEMBER", ns_ + ":worker_pools", "nonames"}).integer, 1);
  EXPECT_EQ(cmd({"EXISTS", ns_ + ":worker_pools:nonames"}).integer, 1);
}

// The five jobs due at kNow-1 are moved. "zzz" is due exactly at `kNow` but is not in the mover's
// names {"a", "b"}, so it goes to the dead set. The job at kNow+1 is not due yet. Each handled
// member makes `process()` return true, which gives six true calls.
TEST_F(BackgroundTest, MoverTakesDueJobsOnlyAndSendsUnknownNamesToDead) {
  const std::string scheduled = ns_ + ":scheduled";
  for (int i = 0; i < 5; ++i)
    cmd({"ZADD", scheduled, std::to_string(kNow - 1), jobText("a", "due" + std::to_string(i))});
  cmd({"ZADD", scheduled, std::to_string(kNow), jobText("zzz", "unknown")});
  cmd({"ZADD", scheduled, std::to_string(kNow + 1), jobText("a", "future")});
  Job retried;
  retried.name = "a";
  retried.id = "retried";
  retried.fails = 2;
  retried.lastErr = "e";
  retried.failedAt = kNow - 50;
  cmd({"ZADD", ns_ + ":retry", std::to_string(kNow), *retried.serialize()});

  Requeuer mover(ns_, *redis_, scheduled, {"a", "b"}, fastTimings(), clock_);
  int calls = 0;
  while (mover.process()) ++calls;
  EXPECT_EQ(calls, 6);  // five moves and one to the dead set; the seventh call found nothing due
  EXPECT_EQ(llen(ns_ + ":jobs:a"), 5);
  for (const auto& e : cmd({"LRANGE", ns_ + ":jobs:a", "0", "-1"}).elements) {
    // Every moved job gets the current time as its new "t", replacing the kNow-100 written by
    // `jobText`.
    EXPECT_EQ(Job::parse(e.str)->enqueuedAt, kNow);
  }
  auto rest = zrange(scheduled);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(Job::parse(rest[0].first)->id, "future");
  auto dead = zrange(ns_ + ":dead");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].second, kNow);
  auto deadJob = Job::parse(dead[0].first);
  EXPECT_EQ(deadJob->lastErr, "unknown job when requeueing");
  EXPECT_EQ(deadJob->failedAt, kNow);
  // Sending a job to the dead set is reported through the error hook under this key.
  EXPECT_TRUE(hookedKey("requeuer.process.dead"));

  // The retry mover keeps the failure record and sets only "t".
  Requeuer retrier(ns_, *redis_, ns_ + ":retry", {"a"}, fastTimings(), clock_);
  EXPECT_TRUE(retrier.process());
  auto moved = Job::parse(cmd({"LINDEX", ns_ + ":jobs:a", "0"}).str);
  EXPECT_EQ(moved->id, "retried");
  EXPECT_EQ(moved->enqueuedAt, kNow);
  EXPECT_EQ(moved->fails, 2);
  EXPECT_EQ(moved->lastErr, "e");
  EXPECT_EQ(moved->failedAt, kNow - 50);
}

TEST_F(BackgroundTest, MovedTextKeepsItsArgumentsByteForByte) {
  // Large integers, escapes and nesting come through untouched; only "t" changes.
  const std::string text =
      R"({"name":"a","id":"big","t":5,"args":{"n":12345678901234567,"s":"x\u003c/y,}{","l":[{"t":1}],"e":{}},"fails":1})";
  // Both members share score `kNow`, so two calls handle both of them. 12345678901234567 is above
  // 2^53, so a round trip through a double would alter it; the test shows the text is not
  // rewritten.
  cmd({"ZADD", ns_ + ":retry", std::to_string(kNow), text});
  cmd({"ZADD", ns_ + ":retry", std::to_string(kNow),
       R"({"name":"elsewhere","id":"u","t":5,"args":{"n":12345678901234567}})"});
  Requeuer mover(ns_, *redis_, ns_ + ":retry", {"a"}, fastTimings(), clock_);
  EXPECT_TRUE(mover.process());
  EXPECT_TRUE(mover.process());
  // The top-level "t" is removed from its place and appended at the end with the new time. The
  // nested "t" inside "l" keeps its value of 1.
  EXPECT_EQ(
      cmd({"LINDEX", ns_ + ":jobs:a", "0"}).str,
      R"({"name":"a","id":"big","args":{"n":12345678901234567,"s":"x\u003c/y,}{","l":[{"t":1}],"e":{}},"fails":1,"t":)" +
          std::to_string(kNow) + "}");
  // A dead member keeps its text as it was, including its old "t", and gets "err" and "failed_at"
  // appended.
  EXPECT_EQ(
      zrange(ns_ + ":dead")[0].first,
      R"({"name":"elsewhere","id":"u","t":5,"args":{"n":12345678901234567},"err":"unknown job when requeueing","failed_at":)" +
          std::to_string(kNow) + "}");
}

// "{broken" has the lower score, so it comes first. Sending it to the dead set, as received, lets
// the second call move the valid job behind it.
TEST_F(BackgroundTest, MalformedMemberGoesToDeadInsteadOfBlockingTheSet) {
  const std::string scheduled = ns_ + ":scheduled";
  cmd({"ZADD", scheduled, std::to_string(kNow - 2), "{broken"});
  cmd({"ZADD", scheduled, std::to_string(kNow - 1), jobText("a", "next")});
  Requeuer mover(ns_, *redis_, scheduled, {"a"}, fastTimings(), clock_);
  EXPECT_TRUE(mover.process());
  EXPECT_TRUE(mover.process());
  EXPECT_EQ(llen(ns_ + ":jobs:a"), 1);
  EXPECT_EQ(zrange(ns_ + ":dead")[0].first, "{broken");
}

TEST_F(BackgroundTest, PeriodicPlanningAndItsGuard) {
  // 30 s past a minute: every-minute activations of the next four minutes.
  const int64_t t0 = 1700000010;
  // Guards the arithmetic below: at 30 s past the minute, the next second-0 activation is t0+30.
  ASSERT_EQ(t0 % 60, 30);
  clock_->setSeconds(t0);
  auto sched = parseCronSpec("0 * * * * *");
  ASSERT_TRUE(sched.ok());
  // Reading the spec as seconds first, it fires at second 0 of every minute; the planned times
  // below bear this out.
  PeriodicEnqueuer pe(ns_, *redis_, {PeriodicJob{"tick", "0 * * * * *", *sched}}, fastTimings(),
                      clock_);

  // Nothing has been recorded under `last_periodic_enqueue` yet, so planning is due.
  EXPECT_TRUE(pe.shouldEnqueue());
  ASSERT_TRUE(pe.enqueue().ok());
  auto planned = zrange(ns_ + ":scheduled");
  ASSERT_EQ(planned.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // t0+30, t0+90, t0+150 and t0+210: four minutes of activations ahead of t0.
    int64_t at = t0 + 30 + 60 * static_cast<int64_t>(i);
    EXPECT_EQ(planned[i].second, at);
    // The id is made of the job name, the spec and the activation time, so planning the same
    // activation twice yields the same member. The second `enqueue` therefore leaves four members.
    EXPECT_EQ(planned[i].first, R"({"name":"tick","id":"periodic:tick:0 * * * * *:)" +
                                    std::to_string(at) + R"(","t":)" + std::to_string(at) +
                                    R"(,"args":null})");
  }
  EXPECT_EQ(get(ns_ + ":last_periodic_enqueue"), std::to_string(t0));
  ASSERT_TRUE(pe.enqueue().ok());
  EXPECT_EQ(zcard(ns_ + ":scheduled"), 4) << "planning again adds nothing";

  // With these timings, 2 s after the recorded enqueue is too soon and 3 s is enough.
  clock_->setSeconds(t0 + 2);
  EXPECT_FALSE(pe.shouldEnqueue());
  clock_->setSeconds(t0 + 3);
  EXPECT_TRUE(pe.shouldEnqueue());
  // An unreadable record counts as due and is reported through the hook, rather than blocking
  // planning for ever.
  cmd({"SET", ns_ + ":last_periodic_enqueue", "garbage"});
  EXPECT_TRUE(pe.shouldEnqueue());
  EXPECT_TRUE(hookedKey("periodic_enqueuer.should_enqueue"));
}

// An empty job list still writes the step's time, so the guard in `shouldEnqueue` applies to it as
// well.
TEST_F(BackgroundTest, WithoutPeriodicJobsAStepOnlyRecordsItsTime) {
  PeriodicEnqueuer pe(ns_, *redis_, {}, fastTimings(), clock_);
  ASSERT_TRUE(pe.enqueue().ok());
  EXPECT_EQ(get(ns_ + ":last_periodic_enqueue"), std::to_string(kNow));
  EXPECT_EQ(zcard(ns_ + ":scheduled"), 0);
}

TEST_F(BackgroundTest, HeartbeatHashAndItsRemoval) {
  // Job names and worker ids are handed over unsorted; the hash stores them sorted and joined with
  // commas.
  Heartbeater hb(ns_, *redis_, "p1", {"b", "a"}, 2, {"w2", "w1"}, fastTimings(), clock_);
  hb.start();
  // `start()` writes the first heartbeat from its own task, so the test waits for the hash to
  // appear.
  ASSERT_TRUE(eventually([&] { return cmd({"EXISTS", ns_ + ":worker_pools:p1"}).integer == 1; }));
  const std::string key = ns_ + ":worker_pools:p1";
  EXPECT_EQ(cmd({"HGET", key, "heartbeat_at"}).str, std::to_string(kNow));
  EXPECT_EQ(cmd({"HGET", key, "started_at"}).str, std::to_string(kNow));
  EXPECT_EQ(cmd({"HGET", key, "job_names"}).str, "a,b");
  EXPECT_EQ(cmd({"HGET", key, "worker_ids"}).str, "w1,w2");
  EXPECT_EQ(cmd({"HGET", key, "concurrency"}).str, "2");
  EXPECT_EQ(cmd({"HGET", key, "pid"}).str, std::to_string(getpid()));
  EXPECT_FALSE(cmd({"HGET", key, "host"}).str.empty());
  EXPECT_EQ(cmd({"SISMEMBER", ns_ + ":worker_pools", "p1"}).integer, 1);
  // `stop()` removes both the hash and the set membership, so reapers have nothing left to find.
  hb.stop();
  EXPECT_EQ(cmd({"EXISTS", key}).integer, 0);
  EXPECT_EQ(cmd({"SISMEMBER", ns_ + ":worker_pools", "p1"}).integer, 0);
}

}  // namespace
}  // namespace corvik::work
