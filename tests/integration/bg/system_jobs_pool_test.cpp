// The system jobs through the real worker pool: each operation's first half enqueues, a worker
// runs the job with the stand-ins, and the row shows where the system ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/bg/systems_check.h"
#include "tests/integration/bg/system_jobs_fixture.h"
#include "tests/support/wait.h"

namespace corvik::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SystemJobsPoolTest : public SystemJobsTest {
 protected:
  void startPool() {
    work::WorkerPoolOptions options;
    options.timings.beatPeriod = 100ms;
    options.timings.sleepBackoffsMs = {0, 5, 10, 50, 100};  // idle workers that do not spin
    pool_ = bg::initWorkProcessor(db_, redis_, enqueuer_, *daos_, options, ns_, {}, jobs_);
  }
  void TearDown() override {
    if (pool_) pool_->stop();
    SystemJobsTest::TearDown();
  }
  // Waits (bounded, so that a hung job fails the test instead of the run) until the system rests
  // out of transition; its status then. A whole job runs child processes and several statements:
  // on two busy cores under the sanitizers one took over half a minute.
  int settled(const std::string& id) {
    EXPECT_TRUE(eventually([&] { return !lifecycle(id).inTransition; }, 60s, 10ms))
        << "system " << id << " still in transition";
    return lifecycle(id).status;
  }

  std::unique_ptr<work::WorkerPool> pool_;
};

TEST_F(SystemJobsPoolTest, CreateStopStartRebootScaleDestroyOnEachCloud) {
  startPool();
  const dao::SystemDao& systems = daos_->system;
  for (const char* cloud : {"aws", "azure"}) {
    SCOPED_TRACE(cloud);
    publicIpClouds_ = {cloud};
    std::string id = transitioning(dao::SystemStatusInitializing, image("zul", cloud));
    ASSERT_TRUE(enqueuer_.enqueueUnique("create_system", work::Q{{"systemId", id}}).ok());
    EXPECT_EQ(settled(id), dao::SystemStatusStarted);
    EXPECT_EQ(text(id, "public_ip"), "52.9.9.9");
    EXPECT_EQ(openSessions(id), 1);

    ASSERT_TRUE(systems.StopById(enqueuer_, id).ok());
    EXPECT_EQ(settled(id), dao::SystemStatusStopped);
    EXPECT_EQ(openSessions(id), 0);
    EXPECT_EQ(closedSessions(id), 1);

    ASSERT_TRUE(systems.StartById(enqueuer_, id).ok());
    EXPECT_EQ(settled(id), dao::SystemStatusStarted);
    std::string session = openSession(id);
    ASSERT_FALSE(session.empty());

    ASSERT_TRUE(systems.RebootById(enqueuer_, id).ok());
    EXPECT_EQ(settled(id), dao::SystemStatusStarted);
    EXPECT_EQ(openSession(id), session);

    ASSERT_TRUE(systems.StopById(enqueuer_, id).ok());
    EXPECT_EQ(settled(id), dao::SystemStatusStopped);
    ASSERT_TRUE(systems.Scaling(enqueuer_, id, large).ok());
    EXPECT_EQ(settled(id), dao::SystemStatusStopped);
    EXPECT_EQ(lifecycle(id).instanceType, large);

    ASSERT_TRUE(systems.TerminateById(enqueuer_, id).ok());
    EXPECT_EQ(settled(id), dao::SystemStatusTerminated);
    EXPECT_EQ(column(id, "vm_status"), dao::VMStatusTerminated);
    EXPECT_EQ(closedSessions(id), 2);
    EXPECT_FALSE(fs::exists(dir_.path() / "data/systems" / id));
    EXPECT_TRUE(alertMessages(id).empty());
  }
}

TEST_F(SystemJobsPoolTest, PeriodicCheckHasAFailedSystemsMachineStopped) {
  startPool();
  std::string id = transitioning(dao::SystemStatusFailed);
  exec(
      "UPDATE systems SET in_transition = false, cloud_id = 'i-0123', vm_status = 399 "
      "WHERE id = $1",
      {id});
  bg::SystemsCheck{db_, *daos_, enqueuer_, jobs_}.run();
  EXPECT_EQ(settled(id), dao::SystemStatusFailed);
  EXPECT_TRUE(rec_.called("stop"));
  EXPECT_TRUE(alertMessages(id).empty());
}

TEST_F(SystemJobsPoolTest, FailRequestedWhileAStopRunsWaitsForIt) {
  std::string id = transitioning(dao::SystemStatusStarted);
  exec("UPDATE systems SET in_transition = false WHERE id = $1", {id});
  jobs_.failRetrySeconds = 1;
  // The stop holds its worker until the fail job has looked at the workers once.
  std::atomic<bool> release{false};
  rec_.hooks["stop"] = [&](const dao::SystemDO&) {
    EXPECT_TRUE(eventually([&] { return release.load(); }, 10s, 10ms))
        << "the stop was held past its limit";
  };
  startPool();
  ASSERT_TRUE(daos_->system.StopById(enqueuer_, id).ok());
  // The stop's worker status is written once it runs.
  work::Client client(ns_, redis_);
  ASSERT_TRUE(eventually(
      [&] {
        auto seen = client.workerObservations();
        bool busy = false;
        for (const auto& o : seen.ok() ? *seen : std::vector<work::WorkerObservation>{}) {
          busy = busy || (o.isBusy && o.jobName == "stop_system");
        }
        return busy && lifecycle(id).canFail;
      },
      10s, 10ms))
      << "the stop's worker never showed busy";
  LogCapture logs;
  ASSERT_TRUE(daos_->system.Failing(enqueuer_, id).ok());
  EXPECT_TRUE(eventually([&] { return logs.contains("waiting for them to finish"); }, 10s, 10ms))
      << logs.text();
  EXPECT_EQ(lifecycle(id).status, dao::SystemStatusFailing);
  release = true;
  EXPECT_EQ(settled(id), dao::SystemStatusFailed);
  EXPECT_THAT(alertMessages(id),
              ::testing::ElementsAre("System failure.|200|User initiated FAIL operation"));
}

// A pool killed in the middle of a create: once its heartbeat is older than the dead-pool time,
// another pool takes the job over and the system ends started, not stuck in transition.
TEST_F(SystemJobsPoolTest, CreateOfAKilledPoolIsTakenOverByAnother) {
  std::string id = transitioning(dao::SystemStatusInitializing);
  ASSERT_TRUE(enqueuer_.enqueueUnique("create_system", work::Q{{"systemId", id}}).ok());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Connections of its own; its Terraform run never ends.
    db::Database db(tdb_->params());
    cache::RedisPool redis(cache::RedisOptions{.address = redisAddress()});
    work::RedisEnqueuer enqueuer(ns_, redis);
    dao::Daos daos(db, daos_->system.settings());
    Recorder r;
    r.hooks["apply"] = [](const dao::SystemDO&) {
      for (;;) pause();
    };
    FakeTerraform terraform(r);
    bg::SystemJobOptions jobs = jobs_;
    jobs.terraform = &terraform;
    work::WorkerPoolOptions options;
    options.timings.beatPeriod = 100ms;
    auto pool = bg::initWorkProcessor(db, redis, enqueuer, daos, options, ns_, {}, jobs);
    for (;;) pause();
  }
  // The child is inside the Terraform run once the machine status reads provisioning.
  const bool provisioning =
      eventually([&] { return column(id, "vm_status") == dao::VMStatusProvisioning; }, 10s, 10ms);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(provisioning) << column(id, "vm_status");

  work::WorkerPoolOptions options;
  options.timings.beatPeriod = 100ms;
  options.timings.deadTime = 500ms;
  options.timings.moverTick = 100ms;
  options.timings.sleepBackoffsMs = {0, 5, 10, 50, 100};  // idle workers that do not spin
  options.timings.reapJitterSecs = 1;
  pool_ = bg::initWorkProcessor(db_, redis_, enqueuer_, *daos_, options, ns_, {}, jobs_);
  EXPECT_EQ(settled(id), dao::SystemStatusStarted);
  EXPECT_EQ(openSessions(id), 1);
  EXPECT_TRUE(alertMessages(id).empty());
}

}  // namespace
}  // namespace corvik::testing
