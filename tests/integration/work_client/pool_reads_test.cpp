// The client's reads of heartbeats, worker status and job lists, on pools that are running jobs and
// on hand-written state for the edge cases.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <set>

#include "tests/integration/work_client/client_fixture.h"
#include "work/client.h"
#include "work/redis_enqueuer.h"
#include "work/value.h"
#include "work/worker_pool.h"

namespace corvik::work {
namespace {

using namespace std::chrono_literals;
using testing::ClientTest;

// Holds handlers until the test lets them go (never longer than 20 s, so a failed test ends).
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate before the pools that wait on it are stopped.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

struct NoContext {};

WorkerPoolOptions fastOptions() {
  WorkerPoolOptions o;
  o.sleepBackoffs = {0, 5, 10};
  o.timings.beatPeriod = 100ms;
  o.timings.moverTick = 20ms;
  o.timings.observerWritePeriod = 20ms;
  o.timings.reapJitterSecs = 0;
  return o;
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST_F(ClientTest, ReadsHeartbeatsObservationsAndQueuesOfRunningPools) {
  Gate gate;
  std::atomic<int> running{0};
  auto busy = std::make_unique<WorkerPool>(NoContext{}, 3, ns_, *redis_, fastOptions());
  busy->job("other", [](Job&) { return Status(); }).job("block", [&](Job& job) {
    job.checkin("halfway");
    ++running;
    gate.wait();
    return Status();
  });
  auto idle = std::make_unique<WorkerPool>(NoContext{}, 2, ns_, *redis_, fastOptions());
  idle->job("idle_only", [](Job&) { return Status(); });
  OpenOnExit openOnExit{gate};

  RedisEnqueuer enq(ns_, *redis_);
  auto j1 = enq.enqueue("block", Q{{"systemId", "s1"}});
  auto j2 = enq.enqueue("block", Q{{"systemId", "s2"}});
  ASSERT_TRUE(j1.ok() && j2.ok());
  // Jobs no pool handles wait in their list: the older one (enqueued first) is taken next.
  auto fixed = std::make_shared<timing::ManualClock>(1'700'000'000);
  RedisEnqueuer pinned(ns_, *redis_, fixed);
  ASSERT_TRUE(pinned.enqueue("later", std::nullopt).ok());
  fixed->setSeconds(1'700'000'030);
  ASSERT_TRUE(pinned.enqueue("later", Q{{"n", 2}}).ok());

  busy->start();
  idle->start();
  Client client(ns_, *redis_, std::make_shared<timing::ManualClock>(1'700'000'100));
  auto busyCount = [&] {
    auto obs = client.workerObservations();
    if (!obs) return -1;
    return static_cast<int>(std::count_if(obs->begin(), obs->end(), [](const WorkerObservation& o) {
      return o.isBusy && o.checkin == "halfway";
    }));
  };
  // Each pool announces itself from a task of its own, which may beat after the jobs started.
  auto announced = [&] {
    auto hbs = client.workerPoolHeartbeats();
    return hbs.ok() ? hbs->size() : 0u;
  };
  ASSERT_TRUE(eventually([&] { return running == 2 && busyCount() == 2 && announced() == 2; }))
      << busyCount() << " busy, " << announced() << " pools announced";

  // Heartbeats: both pools, sorted by pool id.
  auto hbs = client.workerPoolHeartbeats();
  ASSERT_TRUE(hbs.ok()) << hbs.error().text();
  ASSERT_EQ(hbs->size(), 2u);
  std::vector<const WorkerPool*> pools = {busy.get(), idle.get()};
  std::sort(pools.begin(), pools.end(), [](auto* a, auto* b) { return a->id() < b->id(); });
  for (size_t i = 0; i < 2; ++i) {
    const auto& hb = (*hbs)[i];
    EXPECT_EQ(hb.workerPoolId, pools[i]->id());
    EXPECT_EQ(hb.workerIds, pools[i]->workerIds());
    EXPECT_EQ(hb.concurrency, pools[i] == busy.get() ? 3u : 2u);
    const std::vector<std::string> names = pools[i] == busy.get()
                                               ? std::vector<std::string>{"block", "other"}
                                               : std::vector<std::string>{"idle_only"};
    EXPECT_EQ(hb.jobNames, names);
    EXPECT_EQ(hb.pid, static_cast<int64_t>(getpid()));
    EXPECT_EQ(hb.host, hostName());
    EXPECT_GT(hb.startedAt, 0);
    EXPECT_GE(hb.heartbeatAt, hb.startedAt);
  }

  // Observations: one per worker, pool after pool in heartbeat order.
  auto obs = client.workerObservations();
  ASSERT_TRUE(obs.ok()) << obs.error().text();
  std::vector<std::string> expectedIds;
  for (auto* p : pools) {
    auto ids = p->workerIds();
    expectedIds.insert(expectedIds.end(), ids.begin(), ids.end());
  }
  ASSERT_EQ(obs->size(), 5u);
  std::set<std::string> jobIds, args;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (size_t i = 0; i < obs->size(); ++i) {
    const auto& o = (*obs)[i];
    EXPECT_EQ(o.workerId, expectedIds[i]);
    if (!o.isBusy) {
      EXPECT_EQ(o.toJson(), WorkerObservation{.workerId = o.workerId}.toJson());
      continue;
    }
    EXPECT_EQ(o.jobName, "block");
    EXPECT_NEAR(o.startedAt, now, 30);
    EXPECT_NEAR(o.checkinAt, now, 30);
    jobIds.insert(o.jobId);
    args.insert(o.argsJson);
    // The JSON form the worker monitor logs.
    auto doc = parseJson(o.toJson());
    ASSERT_TRUE(doc.ok());
    const auto& m = doc->asObject();
    EXPECT_EQ(m.size(), 8u);
    EXPECT_EQ(m.at("worker_id").asString(), o.workerId);
    EXPECT_TRUE(m.at("is_busy").asBool());
    EXPECT_EQ(m.at("job_id").asString(), o.jobId);
    EXPECT_EQ(m.at("args_json").asString(), o.argsJson);
    EXPECT_EQ(m.at("checkin").asString(), "halfway");
    EXPECT_EQ(m.at("started_at").asDouble(), static_cast<double>(o.startedAt));
  }
  EXPECT_EQ(jobIds, (std::set<std::string>{j1.job->id, j2.job->id}));
  EXPECT_EQ(args, (std::set<std::string>{R"({"systemId":"s1"})", R"({"systemId":"s2"})"}));

  // Queues: every known name, sorted; the running jobs have left their list.
  ASSERT_TRUE(eventually([&] { return cmd({"SCARD", key("known_jobs")}).integer == 4; }));
  auto queues = client.queues();
  ASSERT_TRUE(queues.ok()) << queues.error().text();
  std::vector<std::string> got;
  for (const auto& q : *queues) got.push_back(q.toJson());
  EXPECT_EQ(got, (std::vector<std::string>{R"({"job_name":"block","count":0,"latency":0})",
                                           R"({"job_name":"idle_only","count":0,"latency":0})",
                                           R"({"job_name":"later","count":2,"latency":100})",
                                           R"({"job_name":"other","count":0,"latency":0})"}));

  // Once let go, every worker is idle again.
  gate.open();
  EXPECT_TRUE(
      eventually([&] { return busyCount() == 0 && client.workerObservations()->size() == 5; }));
  busy->stop();
  idle->stop();
  auto after = client.workerPoolHeartbeats();
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
  EXPECT_TRUE(hooked().empty()) << hooked()[0].first << ": " << hooked()[0].second;
}

TEST_F(ClientTest, HeartbeatAndStatusHashesAreReadFieldByField) {
  // A pool id without a heartbeat hash, and one whose lists arrive unsorted.
  cmd({"SADD", key("worker_pools"), "p2", "p1"});
  cmd({"HSET", key("worker_pools:p1"), "heartbeat_at", "1700000010", "started_at", "1700000000",
       "job_names", "b,a", "concurrency", "2", "worker_ids", "w2,w1", "host", "box", "pid", "77",
       "extra", "ignored"});
  // w1 only checked in; w2 has no hash (idle).
  cmd({"HSET", key("worker:w1"), "checkin", "almost"});
  Client client(ns_, *redis_);

  auto hbs = client.workerPoolHeartbeats();
  ASSERT_TRUE(hbs.ok()) << hbs.error().text();
  ASSERT_EQ(hbs->size(), 2u);
  EXPECT_EQ(
      (*hbs)[0].toJson(),
      R"({"worker_pool_id":"p1","started_at":1700000000,"heartbeat_at":1700000010,"job_names":["a","b"],)"
      R"("concurrency":2,"host":"box","pid":77,"worker_ids":["w1","w2"]})");
  EXPECT_EQ((*hbs)[1].toJson(), WorkerPoolHeartbeat{.workerPoolId = "p2"}.toJson());

  auto obs = client.workerObservations();
  ASSERT_TRUE(obs.ok()) << obs.error().text();
  ASSERT_EQ(obs->size(), 2u);
  EXPECT_EQ((*obs)[0].toJson(),
            (WorkerObservation{.workerId = "w1", .isBusy = true, .checkin = "almost"}.toJson()));
  EXPECT_EQ((*obs)[1].toJson(), WorkerObservation{.workerId = "w2"}.toJson());
  EXPECT_TRUE(hooked().empty());

  // A status number that does not parse fails the observations only.
  cmd({"HSET", key("worker:w2"), "job_name", "a", "started_at", "soon"});
  auto bad = client.workerObservations();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(hookedKey("worker_observations.parse"));
  EXPECT_TRUE(client.workerPoolHeartbeats().ok());
  cmd({"DEL", key("worker:w2")});

  // A heartbeat number that does not parse fails both reads.
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"pid", "x"}, {"concurrency", "-1"}, {"heartbeat_at", "1.5"}, {"started_at", ""}}) {
    SCOPED_TRACE(field);
    hooked_.clear();
    cmd({"HSET", key("worker_pools:p1"), field, value});
    EXPECT_FALSE(client.workerPoolHeartbeats().ok());
    EXPECT_FALSE(client.workerObservations().ok());
    EXPECT_TRUE(hookedKey("worker_pool_statuses.parse"));
    EXPECT_TRUE(hookedKey("worker_observations.worker_pool_heartbeats"));
    cmd({"HSET", key("worker_pools:p1"), field, "1"});
  }
}

TEST_F(ClientTest, QueueLatencyComesFromTheNextJobAndSurvivesUnreadableOnes) {
  cmd({"SADD", key("known_jobs"), "c", "a", "b"});
  // "a" has no list. "b"'s next job (the tail) is not a job record. "c"'s next job is the oldest.
  cmd({"LPUSH", key("jobs:b"), "not json", text(makeJob("b", "b2", 1000))});
  cmd({"LPUSH", key("jobs:c"), text(makeJob("c", "c1", 940)), text(makeJob("c", "c2", 990))});
  Client client(ns_, *redis_, std::make_shared<timing::ManualClock>(1000));

  auto queues = client.queues();
  ASSERT_TRUE(queues.ok()) << queues.error().text();
  ASSERT_EQ(queues->size(), 3u);
  EXPECT_EQ((*queues)[0].toJson(), R"({"job_name":"a","count":0,"latency":0})");
  EXPECT_EQ((*queues)[1].toJson(), R"({"job_name":"b","count":2,"latency":0})");
  EXPECT_EQ((*queues)[2].toJson(), R"({"job_name":"c","count":2,"latency":60})");
  EXPECT_EQ(hooked().size(), 1u);
  EXPECT_TRUE(hookedKey("client.queues.new_job"));
}

TEST_F(ClientTest, UnreachableRedisFailsEveryCall) {
  cache::RedisOptions opts;
  opts.address = "127.0.0.1:1";
  opts.connectTimeout = 500ms;
  cache::RedisPool down(opts);
  Client client(ns_, down);
  // Reading the pool set or the known names fails without a report.
  EXPECT_FALSE(client.workerPoolHeartbeats().ok());
  EXPECT_FALSE(client.queues().ok());
  EXPECT_TRUE(hooked().empty());

  EXPECT_FALSE(client.workerObservations().ok());
  EXPECT_TRUE(hookedKey("worker_observations.worker_pool_heartbeats"));
  auto page = client.deadJobs(1);
  EXPECT_FALSE(page.ok());
  EXPECT_TRUE(hookedKey("client.get_zset_page.values"));
  EXPECT_TRUE(hookedKey("client.dead_jobs.get_zset_page"));
  auto del = client.deleteDeadJob(1, "x");
  ASSERT_FALSE(del.ok());
  EXPECT_FALSE(isErrNotDeleted(del.error()));
  EXPECT_TRUE(del.error().text().starts_with("need 2 elements back from redis command"));
  EXPECT_FALSE(client.retryDeadJob(1, "x").ok());
  EXPECT_FALSE(client.retryAllDeadJobs().ok());
  EXPECT_TRUE(hookedKey("client.retry_all_dead_jobs.queues"));
  EXPECT_FALSE(client.deleteAllDeadJobs().ok());
  EXPECT_TRUE(hookedKey("client.delete_all_dead_jobs"));
}

}  // namespace
}  // namespace corvik::work
