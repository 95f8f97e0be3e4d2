// Deleting and retrying single jobs and all dead jobs.
#include <atomic>

#include "tests/integration/work_client/client_fixture.h"
#include "work/client.h"
#include "work/redis_enqueuer.h"
#include "work/worker_pool.h"

namespace corvik::work {
namespace {

using namespace std::chrono_literals;
using testing::ClientTest;

// Fixed time fed to the manual clocks, so requeue and re-bury values can be checked exactly, e.g.
// enqueuedAt of kNow and a score of kNow + 5 for a job filed dead again.
constexpr int64_t kNow = 1'700'000'000;

// Empty context handed to the worker pool; the handler below takes only the Job.
struct NoContext {};

// Short backoffs and periods and no reap jitter keep the first test's enqueue, fail, retry and
// rerun round trip quick enough for eventually().
WorkerPoolOptions fastOptions() {
  WorkerPoolOptions o;
  o.sleepBackoffs = {0, 5, 10};
  o.timings.beatPeriod = 100ms;
  o.timings.moverTick = 20ms;
  o.timings.observerWritePeriod = 20ms;
  o.timings.reapJitterSecs = 0;
  return o;
}

class DeadJobsTest : public ClientTest {
 protected:
  // Each client reads time from a manual clock stopped at kNow, which the checks on enqueuedAt,
  // failedAt and re-bury scores depend on.
  Client client() { return Client(ns_, *redis_, std::make_shared<timing::ManualClock>(kNow)); }
  // Yields nullopt for a member that does not parse, so callers can assert on it before
  // dereferencing.
  std::optional<Job> parse(const std::string& s) {
    auto j = Job::parse(s);
    return j.ok() ? std::optional<Job>(*j) : std::nullopt;
  }
};

TEST_F(DeadJobsTest, ADeadJobOfARunningPoolIsRetriedAndRunsAgain) {
  std::atomic<int> runs{0};
  WorkerPool pool(NoContext{}, 2, ns_, *redis_, fastOptions());
  // With maxFails 1 the first failure sends the job straight to the dead set; only run 1 fails, so
  // the retried run succeeds and runs reaches 2.
  pool.jobWithOptions("flaky", {.maxFails = 1}, [&](Job&) {
    return ++runs == 1 ? Status(fail("first run fails")) : Status();
  });
  pool.start();
  RedisEnqueuer enq(ns_, *redis_);
  auto queued = enq.enqueue("flaky", Q{{"systemId", "s9"}});
  ASSERT_TRUE(queued.ok());
  ASSERT_TRUE(eventually([&] { return zcard(key("dead")) == 1; }));

  // Built without a clock, unlike client(), since this test checks no times.
  Client c(ns_, *redis_);
  auto page = c.deadJobs(1);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->jobs.size(), 1u);
  const DeadJob dead = page->jobs[0];
  EXPECT_EQ(dead.job.id, queued.job->id);
  EXPECT_EQ(dead.job.lastErr, "first run fails");
  EXPECT_EQ(dead.job.fails, 1);

  // A matching time with a wrong id retries nothing and reports the not-retried error.
  auto wrongId = c.retryDeadJob(dead.diedAt, "nope");
  ASSERT_FALSE(wrongId.ok());
  EXPECT_TRUE(isErrNotRetried(wrongId.error()));
  ASSERT_TRUE(c.retryDeadJob(dead.diedAt, dead.job.id).ok());
  EXPECT_EQ(zcard(key("dead")), 0);
  EXPECT_TRUE(eventually([&] { return runs == 2; }));
  pool.drain();
  pool.stop();
  // After drain and stop the job sits in neither set, so its second run did not fail again.
  EXPECT_EQ(zcard(key("dead")) + zcard(key("retry")), 0);
  // On failure, prints the key of the first recorded hook error.
  EXPECT_TRUE(hooked().empty()) << hooked()[0].first;
}

TEST_F(DeadJobsTest, DeletesOnlyMembersWithTheExactTimeAndId) {
  // The same checks run once per set, each through its own delete method.
  for (const char* set : {"dead", "retry"}) {
    SCOPED_TRACE(set);
    auto del = [&](int64_t at, const std::string& id) {
      Client c = client();
      return std::string(set) == "dead" ? c.deleteDeadJob(at, id) : c.deleteRetryJob(at, id);
    };
    // Two members with one time and id (different texts), one other id at that time, and the same
    // id at another time.
    Job twin = deadJob("a", "x", 100);
    // Differs only in its error text, so it is a second member with the same score and id.
    twin.lastErr = "other";
    zadd(key(set), 100, deadJob("a", "x", 100));
    zadd(key(set), 100, twin);
    zadd(key(set), 100, deadJob("a", "y", 100));
    zadd(key(set), 101, deadJob("a", "x", 101));
    // A member that is no job record; deletes must pass over it.
    cmd({"ZADD", key(set), "100", "not a job"});

    // No member has score 99, so nothing goes and all five stay.
    auto wrongTime = del(99, "x");
    ASSERT_FALSE(wrongTime.ok());
    EXPECT_TRUE(isErrNotDeleted(wrongTime.error()));
    EXPECT_EQ(zcard(key(set)), 5);

    // Both members at 100 with id x go, leaving "not a job" and y at 100 and x at 101.
    ASSERT_TRUE(del(100, "x").ok());
    auto left = zrange(key(set));
    ASSERT_EQ(left.size(), 3u);
    // Equal scores sort by member bytes, and "n" sorts before the brace that opens a JSON record.
    EXPECT_EQ(left[0].first, "not a job");
    EXPECT_EQ(parse(left[1].first)->id, "y");
    EXPECT_EQ(left[2].second, 101);

    // With nothing left to match, a second delete reports not deleted rather than success.
    auto again = del(100, "x");
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(isErrNotDeleted(again.error()));
  }
  EXPECT_TRUE(hooked().empty());
}

TEST_F(DeadJobsTest, DeletingAUniqueScheduledJobReleasesItsMarker) {
  RedisEnqueuer enq(ns_, *redis_, std::make_shared<timing::ManualClock>(kNow));
  Client c = client();
  const Q args{{"systemId", "s1"}};
  const Q keyMap{{"k", 1}};
  struct Case {
    const char* name;
    std::function<Enqueued<ScheduledJob>()> enqueue;
  };
  // Both unique forms are exercised: by the job's arguments and by an explicit key map.
  const std::vector<Case> cases = {
      {"by arguments", [&] { return enq.enqueueUniqueIn("u", 60, args); }},
      {"by key map", [&] { return enq.enqueueUniqueInByKey("k", 60, args, keyMap); }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto first = cs.enqueue();
    ASSERT_TRUE(first.ok() && first.job);
    // While the marker exists a second enqueue is reported as a duplicate.
    ASSERT_TRUE(cs.enqueue().duplicate());
    const std::string marker = first.job->job.uniqueKey;
    EXPECT_EQ(cmd({"EXISTS", marker}).integer, 1);

    // One second off the run time, the delete misses and must leave the marker.
    auto miss = c.deleteScheduledJob(first.job->runAt + 1, first.job->job.id);
    ASSERT_FALSE(miss.ok());
    EXPECT_TRUE(isErrNotDeleted(miss.error()));
    EXPECT_EQ(cmd({"EXISTS", marker}).integer, 1);

    // The exact delete removes both the job and its marker, so the same enqueue succeeds again.
    ASSERT_TRUE(c.deleteScheduledJob(first.job->runAt, first.job->job.id).ok());
    EXPECT_EQ(zcard(key("scheduled")), 0);
    EXPECT_EQ(cmd({"EXISTS", marker}).integer, 0);
    auto again = cs.enqueue();
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again.job.has_value());
    // Clears the job and marker so the next case starts from nothing.
    cmd({"DEL", key("scheduled"), marker});
  }

  // A plain scheduled job has no marker; deleting it touches nothing else.
  auto plain = enq.enqueueIn("p", 10, args);
  ASSERT_TRUE(plain.ok());
  // A key shaped like a marker for p's arguments; deleting the non-unique job must leave it.
  cmd({"SET", key("unique:p:{\"systemId\":\"s1\"}\n"), "1"});
  ASSERT_TRUE(c.deleteScheduledJob(plain.job->runAt, plain.job->job.id).ok());
  EXPECT_EQ(cmd({"EXISTS", key("unique:p:{\"systemId\":\"s1\"}\n")}).integer, 1);
  EXPECT_TRUE(hooked().empty());
}

TEST_F(DeadJobsTest, RetryingOneDeadJobPutsItAtTheHeadOfItsListOrBackIntoTheDeadSet) {
  // Only names in known_jobs have a list to requeue into; "gone" is absent.
  cmd({"SADD", key("known_jobs"), "a"});
  cmd({"LPUSH", key("jobs:a"), text(makeJob("a", "waiting", 10))});
  Job twin = deadJob("a", "x", 500);
  twin.lastErr = "earlier failure";
  zadd(key("dead"), 500, deadJob("a", "x", 500));
  zadd(key("dead"), 500, twin);
  zadd(key("dead"), 500, deadJob("gone", "g", 500));
  Client c = client();

  // Both members with time 500 and id x are pushed onto the head ahead of "waiting", with fails,
  // error and failedAt cleared and enqueuedAt set to kNow.
  ASSERT_TRUE(c.retryDeadJob(500, "x").ok());
  auto list = lrange(key("jobs:a"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(parse(list[2])->id, "waiting");
  for (int i = 0; i < 2; ++i) {
    auto j = parse(list[i]);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->id, "x");
    EXPECT_EQ(j->enqueuedAt, kNow);
    EXPECT_EQ(j->fails, 0);
    EXPECT_EQ(j->lastErr, "");
    EXPECT_EQ(j->failedAt, 0);
    EXPECT_EQ(j->args, (Q{{"systemId", "s-x"}}));
  }

  // A name with no known list: nothing retried, the job is dead again 5 s ahead.
  auto unknown = c.retryDeadJob(500, "g");
  // Retrying "g" fails; its member is rescored to kNow + 5 with a new error and failedAt of kNow,
  // while fails stays 4.
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(isErrNotRetried(unknown.error()));
  auto dead = zrange(key("dead"));
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].second, kNow + 5);
  auto g = parse(dead[0].first);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->lastErr, "unknown job when requeueing");
  EXPECT_EQ(g->failedAt, kNow);
  EXPECT_EQ(g->fails, 4);
  EXPECT_TRUE(hooked().empty());
}

TEST_F(DeadJobsTest, RetryAllMovesEveryDueDeadJobInBatches) {
  cmd({"SADD", key("known_jobs"), "a", "b"});
  std::vector<std::vector<std::string>> adds;
  // Odd i go to "a" and even to "b", 1250 each, scored kNow - 3000 + i, so all are due by kNow.
  for (int i = 0; i < 2500; ++i) {
    Job j = deadJob(i % 2 ? "a" : "b", "d" + std::to_string(i), kNow - 3000 + i);
    adds.push_back({"ZADD", key("dead"), std::to_string(kNow - 3000 + i), text(j)});
  }
  pipeline(adds);
  // Not yet due for this pass, and one member that is no job record.
  zadd(key("dead"), kNow + 1, deadJob("a", "later", kNow + 1));
  // Lowest score of all; it is rescored to kNow + 5 instead of ending the pass.
  cmd({"ZADD", key("dead"), std::to_string(kNow - 5000), "corrupt"});

  // Every member scored at or below kNow is handled; "later" at kNow + 1 stays.
  ASSERT_TRUE(client().retryAllDeadJobs().ok());
  EXPECT_EQ(llen(key("jobs:a")), 1250);
  EXPECT_EQ(llen(key("jobs:b")), 1250);
  // Lowest score first, each pushed onto the head: the earliest death is now the next job to run.
  auto tail = parse(cmd({"LINDEX", key("jobs:b"), "-1"}).str);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->id, "d0");
  EXPECT_EQ(tail->enqueuedAt, kNow);
  EXPECT_EQ(tail->fails, 0);
  auto dead = zrange(key("dead"));
  ASSERT_EQ(dead.size(), 2u);
  auto later = parse(dead[0].first);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->id, "later");
  EXPECT_EQ(dead[0].second, kNow + 1);
  // kNow + 5 exceeds kNow + 1, so "corrupt" now sorts after "later".
  EXPECT_EQ(dead[1], std::make_pair(std::string("corrupt"), kNow + 5));
  EXPECT_TRUE(hooked().empty());
}

TEST_F(DeadJobsTest, RetryAllStopsAfterABatchThatRequeuesNothing) {
  cmd({"SADD", key("known_jobs"), "a"});
  std::vector<std::vector<std::string>> adds;
  // 1000 unknown-name members take the lowest scores, ahead of the ten known jobs at 5000 and up.
  for (int i = 0; i < 1000; ++i) {
    adds.push_back({"ZADD", key("dead"), std::to_string(1000 + i),
                    text(deadJob("ghost", "g" + std::to_string(i), 1000 + i))});
  }
  for (int i = 0; i < 10; ++i) {
    adds.push_back({"ZADD", key("dead"), std::to_string(5000 + i),
                    text(deadJob("a", "a" + std::to_string(i), 5000 + i))});
  }
  pipeline(adds);

  // All 1000 ghosts are re-buried at kNow + 5, yet the pass ends before the ten known jobs, which
  // stay dead at their old scores.
  ASSERT_TRUE(client().retryAllDeadJobs().ok());
  EXPECT_EQ(llen(key("jobs:a")), 0);
  auto dead = zrange(key("dead"));
  ASSERT_EQ(dead.size(), 1010u);
  EXPECT_EQ(dead[0].second, 5000);
  EXPECT_EQ(dead[1009].second, kNow + 5);
  EXPECT_EQ(parse(dead[1009].first)->lastErr, "unknown job when requeueing");
  EXPECT_EQ(
      cmd({"ZCOUNT", key("dead"), std::to_string(kNow + 5), std::to_string(kNow + 5)}).integer,
      1000);

  // A second pass finds the ghosts out of reach and the known jobs first in line.
  ASSERT_TRUE(client().retryAllDeadJobs().ok());
  // The ghosts now score past the clock, so this pass reaches the known jobs and requeues all ten.
  EXPECT_EQ(llen(key("jobs:a")), 10);
  EXPECT_EQ(zcard(key("dead")), 1000);
}

TEST_F(DeadJobsTest, DeleteAllRemovesTheWholeDeadSet) {
  std::vector<std::vector<std::string>> adds;
  for (int i = 0; i < 2500; ++i) {
    adds.push_back(
        {"ZADD", key("dead"), std::to_string(i), text(deadJob("a", "d" + std::to_string(i), i))});
  }
  pipeline(adds);
  // A retry member that deleting all dead jobs must leave alone.
  zadd(key("retry"), 1, deadJob("a", "r", 1));
  Client c = client();
  ASSERT_TRUE(c.deleteAllDeadJobs().ok());
  EXPECT_EQ(zcard(key("dead")), 0);
  EXPECT_EQ(zcard(key("retry")), 1);
  // Nothing left to delete is no failure.
  EXPECT_TRUE(c.deleteAllDeadJobs().ok());
  auto page = c.deadJobs(1);
  ASSERT_TRUE(page.ok());
  // An empty dead set gives a page with a count of 0.
  EXPECT_EQ(page->count, 0);
}

}  // namespace
}  // namespace corvik::work
