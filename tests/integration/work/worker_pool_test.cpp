/*
 * Integration tests of `WorkerPool` against a live Redis. Each pool is built with the context type
 * `Ctx`, its middleware and handlers are registered in a chain of calls, and it is then started,
 * drained and stopped. Jobs come in through `RedisEnqueuer` or raw pushes. Each test then reads
 * back the job list, the pool's in-progress list, the lock counter and lock_info, the retry and
 * dead sets, the worker status hashes and the error hook. `RedisMonitor` records the order in
 * which Redis runs commands, to show that a pool's first heartbeat comes before its first fetch.
 */
#include "work/worker_pool.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/integration/work/work_fixture.h"
#include "work/observer.h"
#include "work/redis_enqueuer.h"

// Passed to `posix_spawnp` as the environment of the spawned `redis-cli`.
extern char** environ;

namespace corvik::work {
namespace {

using namespace std::chrono_literals;
using testing::WorkTest;

// The context form: methods of the record, which every run gets fresh.
struct Ctx {
  // Set by the middleware method, and read by `handle` to tell that both calls went to the same
  // record.
  bool viaMiddleware = false;
  int handled = 0;
  Status handleMiddleware(Job&, NextMiddlewareFunc next) {
    viaMiddleware = true;
    return next();
  }
  Status handle(Job& job) {
    // `handled++ != 0` fails when `handle` has already run on this record, so one record per job
    // is required.
    if (!viaMiddleware || handled++ != 0)
      return fail("context record not shared within one fresh run");
    return job.argString("systemId") == "s" ? Status() : fail("bad args");
  }
};

class WorkerPoolTest : public WorkTest {
 protected:
  WorkerPoolOptions options(timing::ClockPtr clock = nullptr) {
    WorkerPoolOptions o;
    // Short sleeps between empty fetches, so that drain and stop come quickly.
    o.sleepBackoffs = {0, 5, 10};
    o.timings = fastTimings();
    o.clock = std::move(clock);
    return o;
  }
  std::unique_ptr<WorkerPool> makePool(unsigned workers, timing::ClockPtr clock = nullptr) {
    return std::make_unique<WorkerPool>(Ctx{}, workers, ns_, *redis_, options(std::move(clock)));
  }
  // Empty when the set does not hold exactly one member, or when that member does not parse.
  std::optional<Job> onlyMember(const std::string& set) {
    auto m = zrange(set);
    if (m.size() != 1) return std::nullopt;
    auto j = Job::parse(m[0].first);
    return j.ok() ? std::optional<Job>(*j) : std::nullopt;
  }
};

TEST_F(WorkerPoolTest, RunsJobsThroughMiddlewareAndFinishesThem) {
  RedisEnqueuer enq(ns_, *redis_);
  auto pool = makePool(3);
  std::atomic<int> done{0};
  std::vector<std::string> order;
  std::mutex mu;
  pool->middleware([&](Job& job, NextMiddlewareFunc next) {
        {
          std::lock_guard l(mu);
          order.push_back("mw1:" + job.name);
        }
        return next();
      })
      .middleware(&Ctx::handleMiddleware)
      .job("plain",
           [&](Job&) {
             ++done;
             return Status();
           })
      .job("ctx", &Ctx::handle);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(enq.enqueue("plain", std::nullopt).ok());
  ASSERT_TRUE(enq.enqueue("ctx", Q{{"systemId", "s"}}).ok());
  pool->start();
  pool->drain();
  pool->stop();
  EXPECT_EQ(done.load(), 5);
  // Six entries, because the lambda middleware runs for all five "plain" jobs and the one "ctx"
  // job.
  EXPECT_EQ(order.size(), 6u);
  EXPECT_EQ(llen(ns_ + ":jobs:plain"), 0);
  EXPECT_EQ(llen(ns_ + ":jobs:plain:" + pool->id() + ":inprogress"), 0);
  EXPECT_EQ(get(ns_ + ":jobs:plain:lock"), "0");
  // The pool's lock_info field goes back to "0" after the jobs and is not removed.
  EXPECT_EQ(cmd({"HGET", ns_ + ":jobs:plain:lock_info", pool->id()}).str, "0");
  EXPECT_EQ(zcard(ns_ + ":retry") + zcard(ns_ + ":dead"), 0);
  // Without a `maxConcurrency` option the limit key still holds "0".
  EXPECT_EQ(get(ns_ + ":jobs:plain:max_concurrency"), "0");
  EXPECT_EQ(cmd({"SCARD", ns_ + ":known_jobs"}).integer, 2);
  // gtest evaluates the streamed message only on failure, and only then is `hooked()` non-empty,
  // so indexing it is reached only when there is an element.
  EXPECT_TRUE(hooked().empty()) << hooked()[0].first << " " << hooked()[0].second;
}

TEST_F(WorkerPoolTest, FailedJobGoesToRetryWithinBoundsAndDiesAfterMaxFails) {
  auto clock = std::make_shared<timing::ManualClock>(1700000000);
  RedisEnqueuer enq(ns_, *redis_, clock);
  auto pool = makePool(1, clock);
  std::atomic<int> runs{0};
  pool->job("flaky", [&](Job&) {
    ++runs;
    return Status(fail("boom"));
  });
  ASSERT_TRUE(enq.enqueue("flaky", Q{{"systemId", "s"}}).ok());
  pool->start();

  // The allowed gap between failure time and retry score for each attempt: 16–74 s after the first
  // failure, 31–118 s after the second and 96–212 s after the third. Each gap is wider than the
  // one before.
  const std::pair<int64_t, int64_t> bounds[] = {{16, 74}, {31, 118}, {96, 212}};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(eventually([&] {
      auto job = onlyMember(ns_ + ":retry");
      return job && job->fails == attempt;
    })) << attempt;
    auto members = zrange(ns_ + ":retry");
    int64_t failedAt = clock->nowEpochSeconds();
    int64_t score = members[0].second;
    EXPECT_GE(score, failedAt + bounds[attempt - 1].first) << attempt;
    EXPECT_LE(score, failedAt + bounds[attempt - 1].second) << attempt;
    auto job = Job::parse(members[0].first);
    EXPECT_EQ(job->fails, attempt);
    EXPECT_EQ(job->lastErr, "boom");
    EXPECT_EQ(job->failedAt, failedAt);
    // A score not later than now is due, so the retry mover moves the job back and the worker
    // fails it again. The fourth failure sends it to the dead set.
    clock->setSeconds(score);  // due: the retry mover puts it back
  }
  ASSERT_TRUE(eventually([&] { return zcard(ns_ + ":dead") == 1; }));
  pool->stop();
  EXPECT_EQ(runs.load(), 4);
  EXPECT_EQ(zcard(ns_ + ":retry"), 0);
  auto dead = zrange(ns_ + ":dead");
  EXPECT_EQ(dead[0].second, clock->nowEpochSeconds());
  EXPECT_EQ(Job::parse(dead[0].first)->fails, 4);
}

TEST_F(WorkerPoolTest, MaxFailsOneDiesAtOnceAndSkipDeadDrops) {
  RedisEnqueuer enq(ns_, *redis_);
  auto pool = makePool(2);
  // With `maxFails` set to 1, the first failure goes straight to the dead set. With `skipDead` as
  // well, "gone" is dropped, which is why the dead set holds only "mail".
  pool->jobWithOptions("mail", {.maxFails = 1, .maxConcurrency = 1},
                       [](Job&) { return Status(fail("smtp")); })
      .jobWithOptions("gone", {.maxFails = 1, .skipDead = true},
                      [](Job&) { return Status(fail("x")); });
  ASSERT_TRUE(enq.enqueue("mail", std::nullopt).ok());
  ASSERT_TRUE(enq.enqueue("gone", std::nullopt).ok());
  pool->start();
  pool->drain();
  pool->stop();
  EXPECT_EQ(zcard(ns_ + ":retry"), 0);
  auto dead = onlyMember(ns_ + ":dead");
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->name, "mail");
  EXPECT_EQ(dead->lastErr, "smtp");
  EXPECT_EQ(get(ns_ + ":jobs:mail:max_concurrency"), "1");
}

TEST_F(WorkerPoolTest, ThrowingHandlerIsAFailedJobAndTheWorkerGoesOn) {
  RedisEnqueuer enq(ns_, *redis_);
  auto pool = makePool(1);
  std::atomic<int> after{0};
  // The exception's message becomes the job's error, and the worker's next fetch still runs
  // "after".
  pool->job("throws", [](Job&) -> Status { throw std::runtime_error("handler blew up"); })
      .job("after", [&](Job&) {
        ++after;
        return Status();
      });
  ASSERT_TRUE(enq.enqueue("throws", std::nullopt).ok());
  ASSERT_TRUE(enq.enqueue("after", std::nullopt).ok());
  pool->start();
  pool->drain();
  pool->stop();
  EXPECT_EQ(after.load(), 1);
  auto retry = onlyMember(ns_ + ":retry");
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->lastErr, "handler blew up");
  EXPECT_EQ(retry->fails, 1);
  EXPECT_TRUE(hookedKey("runJob.panic"));
}

TEST_F(WorkerPoolTest, MiddlewareThatStopsTheChainDecidesTheFate) {
  RedisEnqueuer enq(ns_, *redis_);
  auto pool = makePool(1);
  std::atomic<int> handled{0};
  // The middleware returns without calling `next`, so the handler never runs. Its failure decides
  // the job's fate: with `maxFails` set to 1, the job goes to the dead set.
  pool->middleware([](Job&, NextMiddlewareFunc) { return Status(fail("refused")); })
      .jobWithOptions("j", {.maxFails = 1}, [&](Job&) {
        ++handled;
        return Status();
      });
  ASSERT_TRUE(enq.enqueue("j", std::nullopt).ok());
  pool->start();
  pool->drain();
  pool->stop();
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(onlyMember(ns_ + ":dead")->lastErr, "refused");
}

TEST_F(WorkerPoolTest, JobWithoutHandlerGoesToDeadAtOnce) {
  auto pool = makePool(1);
  pool->job("known", [](Job&) { return Status(); });
  // A text whose name is not the list's: nothing handles it.
  cmd({"LPUSH", ns_ + ":jobs:known", R"({"name":"other","id":"x1","t":1,"args":null})"});
  pool->start();
  pool->drain();
  pool->stop();
  auto dead = onlyMember(ns_ + ":dead");
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->id, "x1");
  EXPECT_EQ(dead->fails, 1);
  EXPECT_EQ(dead->lastErr, "stray job: no handler");
  EXPECT_TRUE(hookedKey("process_job.stray"));
}

TEST_F(WorkerPoolTest, UndecodableJobIsReportedAndTheWorkerCarriesOn) {
  RedisEnqueuer enq(ns_, *redis_);
  auto pool = makePool(1);
  std::atomic<int> ok{0};
  pool->job("j", [&](Job&) {
    ++ok;
    return Status();
  });
  // The first fetch takes this text from the tail. It cannot be parsed, so it stays in the
  // in-progress list with its lock still counted, and the pool goes on to fetch the valid job.
  cmd({"RPUSH", ns_ + ":jobs:j", "{not json"});  // the tail: fetched first
  ASSERT_TRUE(enq.enqueue("j", std::nullopt).ok());
  pool->start();
  ASSERT_TRUE(eventually([&] { return ok.load() == 1; }));
  pool->stop();
  EXPECT_TRUE(hookedKey("worker.fetch"));
  // Left for the reaper, with its lock still counted.
  EXPECT_EQ(llen(ns_ + ":jobs:j:" + pool->id() + ":inprogress"), 1);
  EXPECT_EQ(get(ns_ + ":jobs:j:lock"), "1");
}

TEST_F(WorkerPoolTest, UniqueMarkerIsReleasedWhenTheJobIsTaken) {
  RedisEnqueuer enq(ns_, *redis_);
  auto pool = makePool(1);
  std::promise<void> started;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  std::atomic<int> runs{0};
  pool->job("u", [&](Job&) {
    // Only the first run waits, which keeps its job running while the test enqueues again.
    if (++runs == 1) {
      started.set_value();
      releaseFuture.wait();
    }
    return Status();
  });
  ASSERT_TRUE(enq.enqueueUnique("u", Q{{"systemId", "s"}}).job);
  pool->start();
  started.get_future().wait();
  // The first job runs; its marker is gone, so an equal job is queued again.
  auto again = enq.enqueueUnique("u", Q{{"systemId", "s"}});
  EXPECT_TRUE(again.job.has_value());
  // The second job has recreated the marker, so a third equal job is a duplicate.
  EXPECT_TRUE(enq.enqueueUnique("u", Q{{"systemId", "s"}}).duplicate());
  release.set_value();
  pool->drain();
  pool->stop();
  EXPECT_EQ(runs.load(), 2);
  // Taking a unique job deletes its marker without reporting this hook key.
  EXPECT_FALSE(hookedKey("worker.delete_unique_job.get"));
}

// The queued text carries "one", while the marker holds "two". The single run gets "two", so the
// worker runs the arguments held in the marker.
TEST_F(WorkerPoolTest, UniqueByKeyRunsTheNewestArguments) {
  RedisEnqueuer enq(ns_, *redis_);
  auto pool = makePool(1);
  std::vector<std::string> seen;
  std::string seenId;
  pool->job("cfg", [&](Job& job) {
    seen.push_back(job.argString("v"));
    seenId = job.id;
    return Status();
  });
  Q key{{"systemId", "s"}};
  ASSERT_TRUE(enq.enqueueUniqueByKey("cfg", Q{{"systemId", "s"}, {"v", "one"}}, key).job);
  auto second = enq.enqueueUniqueByKey("cfg", Q{{"systemId", "s"}, {"v", "two"}}, key);
  ASSERT_TRUE(second.duplicate());
  pool->start();
  pool->drain();
  pool->stop();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "two");
  EXPECT_EQ(llen(ns_ + ":jobs:cfg:" + pool->id() + ":inprogress"), 0);
}

TEST_F(WorkerPoolTest, MaxConcurrencyOneAcrossTwoPools) {
  RedisEnqueuer enq(ns_, *redis_);
  auto a = makePool(3);
  auto b = makePool(3);
  std::atomic<int> running{0}, maxRunning{0}, done{0}, others{0};
  auto handler = [&](Job&) {
    int now = ++running;
    int prev = maxRunning.load();
    // Raises `maxRunning` to `now` unless a higher value is already stored. On failure,
    // `compare_exchange_weak` reloads `prev` and the loop checks again.
    while (now > prev && !maxRunning.compare_exchange_weak(prev, now)) {
    }
    std::this_thread::sleep_for(30ms);
    --running;
    ++done;
    return Status();
  };
  auto other = [&](Job&) {
    ++others;
    return Status();
  };
  // Six workers over two pools share one lock counter, so at most one "mail" job runs at a time.
  // "other" has no limit and runs alongside.
  a->jobWithOptions("mail", {.maxConcurrency = 1}, handler).job("other", other);
  b->jobWithOptions("mail", {.maxConcurrency = 1}, handler).job("other", other);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(enq.enqueue("mail", std::nullopt).ok());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(enq.enqueue("other", std::nullopt).ok());
  a->start();
  b->start();
  ASSERT_TRUE(eventually([&] { return done.load() == 6 && others.load() == 6; }));
  a->stop();
  b->stop();
  EXPECT_EQ(maxRunning.load(), 1);
  EXPECT_EQ(get(ns_ + ":jobs:mail:lock"), "0");
}

TEST_F(WorkerPoolTest, PausedNameIsNotFetched) {
  RedisEnqueuer enq(ns_, *redis_);
  auto pool = makePool(1);
  std::atomic<int> runs{0};
  pool->job("p", [&](Job&) {
    ++runs;
    return Status();
  });
  // Any value under the paused key stops fetches of "p". The drain then returns with the job still
  // queued.
  cmd({"SET", ns_ + ":jobs:p:paused", "x"});
  ASSERT_TRUE(enq.enqueue("p", std::nullopt).ok());
  pool->start();
  pool->drain();
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(llen(ns_ + ":jobs:p"), 1);
  cmd({"DEL", ns_ + ":jobs:p:paused"});
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  pool->stop();
}

TEST_F(WorkerPoolTest, StopInTheMiddleOfAJobWaitsForItsEnd) {
  RedisEnqueuer enq(ns_, *redis_);
  // The first run is held until the stop has begun: it cannot end before stop() is under way, so
  // a stop that returned without waiting for it would do so while it is still held.
  std::atomic<bool> hold{true};
  auto pool = makePool(2);
  std::promise<void> started;
  std::atomic<bool> finished{false};
  pool->job("long", [&](Job& job) {
    job.checkin("half way");
    started.set_value();
    while (hold.load()) std::this_thread::sleep_for(5ms);
    finished = true;
    return Status();
  });
  ASSERT_TRUE(enq.enqueue("long", Q{{"systemId", "s"}}).ok());
  pool->start();
  started.get_future().wait();
  // Declared before the release below, so that the job is let go before the stop is joined, also
  // when an assertion leaves the test early.
  std::thread stopper;
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{stopper};
  // Lets the job end, also when an assertion below leaves the test early.
  struct Release {
    std::atomic<bool>& hold;
    ~Release() { hold = false; }
  } release{hold};

  // While busy, the worker's status hash shows the job.
  std::string workerKey;
  ASSERT_TRUE(eventually([&] {
    for (const auto& id : pool->workerIds()) {
      if (cmd({"HGET", ns_ + ":worker:" + id, "job_name"}).str == "long")
        workerKey = ns_ + ":worker:" + id;
    }
    return !workerKey.empty();
  }));
  EXPECT_EQ(cmd({"HGET", workerKey, "args"}).str, R"({"systemId":"s"})");
  // The status hash written for a busy worker expires after roughly a day.
  EXPECT_GT(cmd({"TTL", workerKey}).integer, 86000);
  // The first heartbeat is written by the pool's own task, which may come after the job started.
  EXPECT_TRUE(eventually([&] {
    return cmd({"SISMEMBER", ns_ + ":worker_pools", pool->id()}).integer == 1 &&
           cmd({"HGETALL", ns_ + ":worker_pools:" + pool->id()}).elements.size() == 14u;
  }));

  // Whether the job had ended, read right when stop() returns rather than after the release.
  std::atomic<bool> stopReturned{false}, finishedAtReturn{false};
  stopper = std::thread([&] {
    pool->stop();
    finishedAtReturn = finished.load();
    stopReturned = true;
  });
  // The job is let go only once stop() is under way; a stop that ended at once counts as begun.
  ASSERT_TRUE(eventually([&] { return pool->stopping() || stopReturned.load(); }))
      << "stop() never began";
  // A stop that does not wait for the running job returns within this time, the job still held.
  EXPECT_FALSE(eventually([&] { return stopReturned.load(); }, 500ms))
      << "stop returned while the job was still running";
  EXPECT_FALSE(finished.load());
  hold = false;
  stopper.join();
  EXPECT_TRUE(finishedAtReturn.load()) << "stop returned before the job ended";
  EXPECT_FALSE(pool->stopping());
  EXPECT_EQ(llen(ns_ + ":jobs:long:" + pool->id() + ":inprogress"), 0);
  EXPECT_EQ(get(ns_ + ":jobs:long:lock"), "0");
  for (const auto& id : pool->workerIds())
    EXPECT_EQ(cmd({"EXISTS", ns_ + ":worker:" + id}).integer, 0);
  EXPECT_EQ(cmd({"EXISTS", ns_ + ":worker_pools:" + pool->id()}).integer, 0);
  EXPECT_EQ(cmd({"SISMEMBER", ns_ + ":worker_pools", pool->id()}).integer, 0);

  // A stopped pool starts again.
  ASSERT_TRUE(enq.enqueue("long", Q{{"systemId", "s"}}).ok());
  // A promise can be set only once, so the second run needs a fresh one.
  started = std::promise<void>();
  finished = false;
  pool->start();
  pool->drain();
  pool->stop();
  EXPECT_TRUE(finished.load());
}

TEST_F(WorkerPoolTest, StopUnderLoadLeavesNoJobTakenAndUnfinished) {
  RedisEnqueuer enq(ns_, *redis_);
  auto pool = makePool(4);
  std::atomic<int> done{0};
  std::atomic<bool> stopping{false};
  pool->job("short", [&](Job&) {
    std::this_thread::sleep_for(1ms);
    // Past the 40th, a job ends only once the stop has begun: on a machine too busy for the test
    // to look in time, the workers would otherwise run the whole queue first.
    if (done.load() >= 40) eventually([&] { return stopping.load(); }, 10s);
    ++done;
    return Status();
  });
  constexpr int kJobs = 400;
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(enq.enqueue("short", Q{{"i", i}}).ok());
  pool->start();
  ASSERT_TRUE(eventually([&] { return done.load() >= 40; }));
  stopping = true;
  pool->stop();
  EXPECT_LT(done.load(), kJobs);
  // Jobs were either finished or left in the queue. The empty in-progress list and a lock of "0"
  // show that no taken job was abandoned.
  EXPECT_EQ(done.load() + llen(ns_ + ":jobs:short"), kJobs);
  EXPECT_EQ(llen(ns_ + ":jobs:short:" + pool->id() + ":inprogress"), 0);
  EXPECT_EQ(get(ns_ + ":jobs:short:lock"), "0");
}

// `redis-cli monitor` on the test server: Redis's own record of the commands it runs, in order.
class RedisMonitor {
 public:
  RedisMonitor() {
    const std::string address = corvik::testing::redisAddress();
    // Splits at the last ':' into host and port.
    const std::string host = address.substr(0, address.rfind(':'));
    const std::string port = address.substr(address.rfind(':') + 1);
    // Replaces the XXXXXX in `path_` in place; on failure nothing is spawned and `running()`
    // reports false.
    int fd = mkstemp(path_);
    if (fd < 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the temp file. The parent then closes its own descriptor, and the
    // child keeps writing through its copy.
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    const char* argv[] = {"redis-cli", "-h", host.c_str(), "-p", port.c_str(), "monitor", nullptr};
    if (posix_spawnp(&pid_, "redis-cli", &actions, nullptr, const_cast<char**>(argv), environ)) {
      pid_ = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
  }
  ~RedisMonitor() {
    if (pid_ > 0) {
      // Ends the monitor and reaps it before the file is removed.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unlink(path_);
  }
  bool running() const { return pid_ > 0; }
  std::string recorded() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // A writable array, because `mkstemp` rewrites the template.
  char path_[32] = "/tmp/corvik-monitor-XXXXXX";
  pid_t pid_ = 0;
};

// A pool announces itself before any of its workers takes a job: a pool killed after taking one
// but before its first beat would be found by no reaper, and the job would stay taken for ever.
TEST_F(WorkerPoolTest, APoolBeatsBeforeItsWorkersTakeAJob) {
  RedisMonitor monitor;
  ASSERT_TRUE(monitor.running());
  // Everything after a command that shows in the monitor's output is recorded.
  auto seen = [&](const std::string& marker) {
    // An ECHO that shows in the file proves the monitor records, and that everything sent before
    // it has been written.
    return eventually([&] {
      cmd({"ECHO", marker});
      return monitor.recorded().find(marker) != std::string::npos;
    });
  };
  ASSERT_TRUE(seen(ns_ + "-before"));

  RedisEnqueuer enq(ns_, *redis_);
  auto pool = makePool(8);
  std::atomic<int> ran{0};
  pool->job("j", [&](Job&) {
    ++ran;
    return Status();
  });
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(enq.enqueue("j", std::nullopt).ok());
  pool->start();
  pool->drain();
  pool->stop();
  ASSERT_TRUE(seen(ns_ + "-after"));
  EXPECT_EQ(ran.load(), 8);

  // The first beat, and the first fetch that names this pool's in-progress list.
  const std::string commands = monitor.recorded();
  std::istringstream lines(commands);
  std::string line;
  size_t at = 0, firstBeat = 0, firstFetch = 0;
  // The heartbeat line is an HMSET on this pool's hash; a fetch is an EVAL naming this pool's
  // in-progress list.
  const std::string beat = "\"HMSET\" \"" + ns_ + ":worker_pools:" + pool->id() + "\"";
  const std::string inProgress = ":" + pool->id() + ":inprogress\"";
  while (std::getline(lines, line)) {
    // Lines count from 1, so 0 means not found.
    ++at;
    if (!firstBeat && line.find(beat) != std::string::npos) firstBeat = at;
    if (!firstFetch && line.find("\"EVAL") != std::string::npos &&
        line.find(inProgress) != std::string::npos) {
      firstFetch = at;
    }
  }
  ASSERT_NE(firstBeat, 0u) << commands;
  ASSERT_NE(firstFetch, 0u) << commands;
  EXPECT_LT(firstBeat, firstFetch) << commands;
}

TEST_F(WorkerPoolTest, CheckinReachesTheStatusHash) {
  RedisEnqueuer enq(ns_, *redis_);
  auto pool = makePool(1);
  std::promise<void> checkedIn;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  pool->job("c", [&](Job& job) {
    job.checkin("step 2 of 3");
    checkedIn.set_value();
    releaseFuture.wait();
    return Status();
  });
  ASSERT_TRUE(enq.enqueue("c", std::nullopt).ok());
  pool->start();
  checkedIn.get_future().wait();
  const std::string key = ns_ + ":worker:" + pool->workerIds()[0];
  ASSERT_TRUE(eventually([&] { return cmd({"HGET", key, "checkin"}).str == "step 2 of 3"; }));
  EXPECT_FALSE(cmd({"HGET", key, "checkin_at"}).str.empty());
  // The job was enqueued without arguments, and the status hash stores an empty "args".
  EXPECT_EQ(cmd({"HGET", key, "args"}).str, "");
  release.set_value();
  // The worker's status hash is deleted once its job ends.
  ASSERT_TRUE(eventually([&] { return cmd({"EXISTS", key}).integer == 0; }));
  pool->stop();
}

TEST_F(WorkerPoolTest, StatusWriterReportsACheckinAfterTheJobEnded) {
  timing::QueueTimings t = fastTimings();
  Observer observer(ns_, "w1", *redis_, t, timing::systemClock());
  observer.start();
  // Drives `Observer` directly. A started job writes `job_id` and `started_at` into
  // `<ns>:worker:w1`.
  observer.observeStarted("j", "id1", 1700000000, Q{{"systemId", "s"}});
  observer.drain();
  EXPECT_EQ(cmd({"HGET", ns_ + ":worker:w1", "job_id"}).str, "id1");
  EXPECT_EQ(cmd({"HGET", ns_ + ":worker:w1", "started_at"}).str, "1700000000");
  observer.observeDone("j", "id1", std::nullopt);
  // A checkin for a job already reported done is reported under this hook key and written nowhere.
  // After stop the hash is gone.
  observer.observeCheckin("j", "id1", "too late");
  observer.drain();
  observer.stop();
  EXPECT_TRUE(hookedKey("observer.checkin_mismatch"));
  EXPECT_EQ(cmd({"EXISTS", ns_ + ":worker:w1"}).integer, 0);
}

TEST_F(WorkerPoolTest, PriorityAboveTheLimitStopsRegistration) {
  // A priority of 100001 ends the process with exit code 1 at registration. 100000 is accepted, so
  // the limit is inclusive.
  EXPECT_EXIT(
      {
        auto pool = makePool(1);
        pool->jobWithOptions("j", {.priority = 100001}, [](Job&) { return Status(); });
      },
      ::testing::ExitedWithCode(1), "");
  auto pool = makePool(1);
  pool->jobWithOptions("j", {.priority = 100000}, [](Job&) { return Status(); });
}

}  // namespace
}  // namespace corvik::work
