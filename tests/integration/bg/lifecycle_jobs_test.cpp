/*
 * Integration tests for the system lifecycle job handlers: stop, destroy, reboot, Zul restart,
 * scale, config upload, failed-VM deallocation and fail. They run against the database and Redis
 * of the SystemJobsTest fixture. Each test puts a system into a transition status with an open
 * session through running(), may make a recorded cloud step fail with failWith, runs one handler,
 * then checks the resulting status, sessions, alerts, mails and recorded cloud calls. busyWorker
 * and scheduledFails work directly on the namespace's Redis keys: one stages another worker's job,
 * the other counts fail_system jobs put back on the scheduled set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/integration/bg/system_jobs_fixture.h"
#include "work/queue.h"

namespace corvik::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Adds helpers that stage what the handlers read: a started system with a session, a busy worker
// in Redis, and a count of re-scheduled fail jobs.
class LifecycleJobsTest : public SystemJobsTest {
 protected:
  // A started system with its open session, moved to `status` in transition by a first half.
  std::string running(int status, const std::string& img = "", int objectVersion = 2) {
    // The fixture's transitioning() gives the system in `status`; the update then sets its cloud
    // id and vm_status before the session is opened.
    std::string id = transitioning(status, img, objectVersion);
    exec("UPDATE systems SET cloud_id = 'i-0123', vm_status = 399 WHERE id = $1", {id});
    // The system is read and the session started and committed in one transaction. Each failure
    // throws instead of asserting, because ASSERT_* can only be used in functions returning void.
    auto tx = db_.begin();
    auto s = daos_->system.FindById(id);
    if (!tx.ok() || !s.ok() || !s->has_value()) throw std::runtime_error("cannot load " + id);
    // `**s` unwraps both the Result and the optional. Without a committed session, the tests that
    // count open and closed sessions would see none.
    if (!dao::StartSession(**s, *tx, daos_->session).ok() || !tx->commit().ok()) {
      throw std::runtime_error("cannot open session");
    }
    return id;
  }

  // Another worker of some pool of the namespace, busy with a job whose arguments are `args`.
  void busyWorker(const std::string& workerId, const std::string& jobId, const std::string& args) {
    auto conn = redis_.get();
    // The pool name comes from the worker id, e.g. worker "a1b2" sits in pool "poola1b2", so each
    // busy worker gets a pool of its own.
    std::string pool = "pool" + workerId;
    // Three writes stage the worker: its pool joins the namespace's pool set, the pool's heartbeat
    // lists the worker id, and the worker's observation names the job it runs.
    ASSERT_TRUE(conn->command({"SADD", work::redisKeyWorkerPools(ns_), pool}).ok());
    ASSERT_TRUE(conn->command({"HSET", work::redisKeyHeartbeat(ns_, pool), "worker_ids", workerId,
                               "heartbeat_at", "1", "started_at", "1"})
                    .ok());
    // The observation always names stop_system; only the job id and `args` vary, and those are
    // what the fail tests vary.
    ASSERT_TRUE(conn->command({"HSET", work::redisKeyWorkerObservation(ns_, workerId), "job_name",
                               "stop_system", "job_id", jobId, "args", args, "started_at", "1"})
                    .ok());
  }
  // ZRANGE 0 -1 returns the whole scheduled set. Entries that do not parse, other job names and
  // other systems' jobs are not counted.
  int scheduledFails(const std::string& id) {
    auto conn = redis_.get();
    auto reply = conn->command({"ZRANGE", work::redisKeyScheduled(ns_), "0", "-1"});
    if (!reply.ok()) throw std::runtime_error(reply.error().text());
    int n = 0;
    for (const auto& e : reply->elements) {
      auto j = work::Job::parse(e.str);
      if (j.ok() && j->name == "fail_system" && j->argString("systemId") == id) ++n;
    }
    return n;
  }
};

TEST_F(LifecycleJobsTest, StopEndsStoppedWithItsSessionClosed) {
  std::string id = running(dao::SystemStatusStopping);
  ASSERT_TRUE(run(bg::stopSystemHandler, "stop_system", id).ok());
  Lifecycle l = lifecycle(id);
  EXPECT_EQ(l.status, dao::SystemStatusStopped);
  EXPECT_FALSE(l.inTransition);
  // After a normal stop the system is no longer failable, unlike the failure-path tests below.
  EXPECT_FALSE(l.canFail);
  EXPECT_EQ(openSessions(id), 0);
  EXPECT_EQ(closedSessions(id), 1);
  EXPECT_THAT(alertMessages(id), IsEmpty());
}

// A system failed (or failing) while its machine stopped keeps that status and its session.
TEST_F(LifecycleJobsTest, StopAndDestroyLeaveASystemFailedMeanwhileAlone) {
  // `meanwhile` is the status the system is given through failingAt while `step` runs; `before` is
  // the transition status the job starts from.
  struct Case {
    Status (*handler)(const bg::Context&, work::Job&);
    const char* job;
    int before;
    const char* step;
    int meanwhile;
  };
  const Case cases[] = {
      {bg::stopSystemHandler, "stop_system", dao::SystemStatusStopping, "stop",
       dao::SystemStatusFailed},
      {bg::stopSystemHandler, "stop_system", dao::SystemStatusStopping, "stop",
       dao::SystemStatusFailing},
      {bg::destroySystemHandler, "destroy_system", dao::SystemStatusTerminating, "destroy",
       dao::SystemStatusFailed},
      {bg::destroySystemHandler, "destroy_system", dao::SystemStatusTerminating, "destroy",
       dao::SystemStatusFailing},
  };
  for (const Case& c : cases) {
    // Four cases share one test, so each failure is labelled with the job name and the numeric
    // status it set meanwhile.
    SCOPED_TRACE(std::string(c.job) + " " + std::to_string(c.meanwhile));
    std::string id = running(c.before);
    failingAt(c.step, c.meanwhile);
    ASSERT_TRUE(run(c.handler, c.job, id).ok());
    // The handler still reports success, yet keeps the status set meanwhile and leaves the one
    // session open instead of closing it.
    EXPECT_EQ(lifecycle(id).status, c.meanwhile);
    EXPECT_EQ(openSessions(id), 1);
    EXPECT_THAT(alertMessages(id), IsEmpty());
  }
}

TEST_F(LifecycleJobsTest, StopFailingInTheCloudFailsTheSystem) {
  // failWith is set before the system is made, so the stop step fails with this text. The text
  // reappears as the last '|'-separated part of the alert.
  failWith("stop", "deallocate refused");
  std::string id = running(dao::SystemStatusStopping);
  LogCapture logs;
  // A cloud failure becomes the Failed status, an alert, a mail and a log line, not a job error,
  // so the handler still returns ok.
  ASSERT_TRUE(run(bg::stopSystemHandler, "stop_system", id).ok());
  EXPECT_EQ(lifecycle(id).status, dao::SystemStatusFailed);
  EXPECT_THAT(alertMessages(id), ElementsAre("System failure.|200|deallocate refused"));
  EXPECT_THAT(mails(id), ElementsAre(dao::NotificationTypeSystemFailed));
  EXPECT_TRUE(logs.contains("Cannot stop system"));
}

TEST_F(LifecycleJobsTest, FailedSystemDeallocation) {
  {
    SCOPED_TRACE("machine stopped");
    std::string id = running(dao::SystemStatusStopping);
    // With the stop succeeding, deallocation keeps the system Failed and closes its session.
    // Unlike the failed-stop case below, it raises neither alert nor mail.
    ASSERT_TRUE(run(bg::failedSystemDeallocateVMHandler, "failed_system_deallocate_vm", id).ok());
    Lifecycle l = lifecycle(id);
    EXPECT_EQ(l.status, dao::SystemStatusFailed);
    EXPECT_FALSE(l.inTransition);
    EXPECT_EQ(openSessions(id), 0);
    EXPECT_EQ(closedSessions(id), 1);
    EXPECT_THAT(alertMessages(id), IsEmpty());
    EXPECT_THAT(mails(id), IsEmpty());
  }
  {
    SCOPED_TRACE("machine stop failed");
    failWith("stop", "still running");
    std::string id = running(dao::SystemStatusStopping);
    ASSERT_TRUE(run(bg::failedSystemDeallocateVMHandler, "failed_system_deallocate_vm", id).ok());
    Lifecycle l = lifecycle(id);
    EXPECT_EQ(l.status, dao::SystemStatusFailed);
    EXPECT_FALSE(l.inTransition);
    // A warning, never "System failure.", and the stop-failed mail.
    EXPECT_THAT(alertMessages(id), ElementsAre("Unable to stop failed VM.|100|still running"));
    EXPECT_THAT(mails(id), ElementsAre(dao::NotificationTypeFailedStop));
  }
}

TEST_F(LifecycleJobsTest, RebootKeepsTheSessionAcrossStopAndStart) {
  std::string id = running(dao::SystemStatusRebooting);
  // openSession returns the id of the system's open session, so it can be compared after the
  // reboot.
  std::string session = openSession(id);
  ASSERT_TRUE(run(bg::rebootSystemHandler, "reboot_system", id).ok());
  // The exact order matters: stop, then start, then the address and cloud id reads, then the two
  // waits.
  EXPECT_THAT(rec_.calls,
              ElementsAre("stop", "start", "privateIp", "cloudId", "waitForSsh", "waitForReady"));
  EXPECT_EQ(lifecycle(id).status, dao::SystemStatusStarted);
  // The same session stays open, and the product side recorded exactly that one session.
  EXPECT_EQ(openSession(id), session);
  EXPECT_THAT(product_.sessions, ElementsAre(session));
}

// Each step failure of the jobs that end in post-provisioning or a status write.
TEST_F(LifecycleJobsTest, StepFailuresTakeTheFailurePath) {
  // `step` is the recorded cloud call made to fail; each case expects the same failure path
  // whatever the job.
  struct Case {
    Status (*handler)(const bg::Context&, work::Job&);
    const char* job;
    int before;
    const char* step;
  };
  const Case cases[] = {
      {bg::rebootSystemHandler, "reboot_system", dao::SystemStatusRebooting, "stop"},
      {bg::rebootSystemHandler, "reboot_system", dao::SystemStatusRebooting, "start"},
      {bg::rebootSystemHandler, "reboot_system", dao::SystemStatusRebooting, "waitForReady"},
      {bg::restartZulHandler, "restart_zul", dao::SystemStatusRestartingZul, "restartZul"},
      {bg::restartZulHandler, "restart_zul", dao::SystemStatusRestartingZul, "waitForSsh"},
      {bg::scaleSystemHandler, "scale_system", dao::SystemStatusScaling, "scale"},
      {bg::destroySystemHandler, "destroy_system", dao::SystemStatusTerminating, "deleteKeyPair"},
      {bg::uploadConfigTomlHandler, "upload_config_toml", dao::SystemStatusStarted, "uploadConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.job) + " " + c.step);
    // Failures are cleared on each pass, so that only this case's step fails; otherwise a step
    // failed by an earlier case would break this job sooner.
    rec_.failures.clear();
    failWith(c.step, std::string(c.step) + " broke");
    std::string id = running(c.before);
    // Every one of these step failures is absorbed by the handler, which returns ok after failing
    // the system.
    ASSERT_TRUE(run(c.handler, c.job, id).ok());
    Lifecycle l = lifecycle(id);
    EXPECT_EQ(l.status, dao::SystemStatusFailed);
    EXPECT_FALSE(l.inTransition);
    // The alert's detail is the injected text, e.g. "stop broke" for the first case.
    EXPECT_THAT(alertMessages(id),
                ElementsAre("System failure.|200|" + std::string(c.step) + " broke"));
    EXPECT_THAT(mails(id), ElementsAre(dao::NotificationTypeSystemFailed));
  }
}

TEST_F(LifecycleJobsTest, RestartZulEndsStartedThroughPostProvisioning) {
  std::string id = running(dao::SystemStatusRestartingZul);
  ASSERT_TRUE(run(bg::restartZulHandler, "restart_zul", id).ok());
  // The Zul restart is the first cloud call, before the waits of post-provisioning.
  EXPECT_EQ(rec_.calls.front(), "restartZul");
  EXPECT_EQ(lifecycle(id).status, dao::SystemStatusStarted);
  // The product status reaching ready shows post-provisioning ran. The session is still the one
  // opened by running().
  EXPECT_EQ(column(id, "product_status"), dao::ProductStatusReady);
  EXPECT_EQ(openSessions(id), 1);
}

TEST_F(LifecycleJobsTest, ScaleStopsWithTheNewInstanceType) {
  std::string id = running(dao::SystemStatusScaling);
  // `large` comes from the fixture; scaling is expected to move it from new_instance_type into
  // instance_type.
  exec("UPDATE systems SET new_instance_type = $1 WHERE id = $2", {large, id});
  ASSERT_TRUE(run(bg::scaleSystemHandler, "scale_system", id).ok());
  Lifecycle l = lifecycle(id);
  EXPECT_EQ(l.status, dao::SystemStatusStopped);
  EXPECT_FALSE(l.inTransition);
  EXPECT_EQ(l.instanceType, large);
  // The pending type is cleared once applied, so a later scale does not reuse it.
  EXPECT_EQ(l.newInstanceType, "");
}

TEST_F(LifecycleJobsTest, UploadConfigToml) {
  std::string id = running(dao::SystemStatusStarted);
  // Both systems start from config_toml_status 200. A successful upload moves it to
  // RebootRequired; a failed one leaves it at Uploading and fails the system.
  exec("UPDATE systems SET config_toml_status = 200 WHERE id = $1", {id});
  ASSERT_TRUE(run(bg::uploadConfigTomlHandler, "upload_config_toml", id).ok());
  EXPECT_EQ(column(id, "config_toml_status"), dao::ConfigTomlStatusRebootRequired);

  // failWith only affects the second system, since the first job has already run.
  failWith("uploadConfig", "scp failed");
  std::string other = running(dao::SystemStatusStarted);
  exec("UPDATE systems SET config_toml_status = 200 WHERE id = $1", {other});
  ASSERT_TRUE(run(bg::uploadConfigTomlHandler, "upload_config_toml", other).ok());
  EXPECT_EQ(column(other, "config_toml_status"), dao::ConfigTomlStatusUploading);
  EXPECT_EQ(lifecycle(other).status, dao::SystemStatusFailed);
}

TEST_F(LifecycleJobsTest, DestroyByCloudAndObjectVersion) {
  struct Case {
    const char* name;
    const char* cloud;
    int objectVersion;
    // The clouds for which publicIpClouds_ reports a public address.
    std::set<std::string> publicIp;
    std::vector<std::string> calls;
  };
  // Only Azure with a public address adds "disassociate" before "destroy". Azure deletes a disk,
  // AWS v2 deletes a key pair, and AWS v1 does neither.
  const Case cases[] = {
      {"aws v2", "aws", 2, {}, {"destroy", "deleteKeyPair"}},
      {"aws v1", "aws", 1, {}, {"destroy"}},
      {"azure", "azure", 2, {}, {"destroy", "deleteDisk"}},
      {"azure public", "azure", 2, {"azure"}, {"disassociate", "destroy", "deleteDisk"}},
      {"aws public", "aws", 2, {"aws"}, {"destroy", "deleteKeyPair"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // rec_.calls accumulates across cases, so it is cleared before each comparison of the full
    // call list.
    rec_.calls.clear();
    publicIpClouds_ = c.publicIp;
    std::string id = running(dao::SystemStatusTerminating, image("zul", c.cloud), c.objectVersion);
    // The directories exist beforehand so the test can check which destroys remove them.
    fs::create_directories(dir_.path() / "data/systems" / id);
    fs::create_directories(dir_.path() / "logs/systems" / id);
    ASSERT_TRUE(run(bg::destroySystemHandler, "destroy_system", id).ok());
    EXPECT_EQ(rec_.calls, c.calls);
    Lifecycle l = lifecycle(id);
    EXPECT_EQ(l.status, dao::SystemStatusTerminated);
    EXPECT_FALSE(l.inTransition);
    EXPECT_EQ(column(id, "vm_status"), dao::VMStatusTerminated);
    EXPECT_EQ(column(id, "product_status"), dao::ProductStatusVMUnavailable);
    EXPECT_EQ(openSessions(id), 0);
    EXPECT_EQ(closedSessions(id), 1);
    // The data directory survives only for object version 1: "aws v1" keeps it, and every
    // version-2 case removes it.
    EXPECT_EQ(fs::exists(dir_.path() / "data/systems" / id), c.objectVersion == 1);
  }
}

TEST_F(LifecycleJobsTest, DestroyCloudStepFailuresFailTheSystemAndKeepItsFiles) {
  struct Case {
    const char* cloud;
    std::set<std::string> publicIp;
    const char* step;
    bool destroyed;  // whether Terraform ran before the failure
  };
  // A failing disassociate happens before Terraform, so destroy is never called; the other two
  // steps fail after it.
  const Case cases[] = {
      {"azure", {"azure"}, "disassociate", false},
      {"azure", {}, "deleteDisk", true},
      {"aws", {}, "deleteKeyPair", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    rec_.calls.clear();
    rec_.failures.clear();
    publicIpClouds_ = c.publicIp;
    failWith(c.step, "cloud said no");
    std::string id = running(dao::SystemStatusTerminating, image("zul", c.cloud));
    fs::create_directories(dir_.path() / "data/systems" / id);
    ASSERT_TRUE(run(bg::destroySystemHandler, "destroy_system", id).ok());
    EXPECT_EQ(rec_.called("destroy"), c.destroyed);
    EXPECT_EQ(lifecycle(id).status, dao::SystemStatusFailed);
    EXPECT_THAT(alertMessages(id), ElementsAre("System failure.|200|cloud said no"));
    // vm_status stays Terminating and the data directory stays, so nothing is removed for a system
    // whose destroy did not finish.
    EXPECT_EQ(column(id, "vm_status"), dao::VMStatusTerminating);
    EXPECT_TRUE(fs::exists(dir_.path() / "data/systems" / id));
  }
}

TEST_F(LifecycleJobsTest, DestroyTerraformFailures) {
  {
    SCOPED_TRACE("interrupted");
    // The failure is placed directly, not through failWith, so that destroy returns the
    // interrupted error itself.
    rec_.failures.emplace("destroy", utils::interruptedError());
    std::string id = running(dao::SystemStatusTerminating);
    Status st = run(bg::destroySystemHandler, "destroy_system", id);
    // Interruption is the one failure handed back as a job error. The system stays Terminating in
    // transition, with its session and no alert.
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(utils::isInterrupted(st.error()));
    Lifecycle l = lifecycle(id);
    EXPECT_EQ(l.status, dao::SystemStatusTerminating);
    EXPECT_TRUE(l.inTransition);
    EXPECT_THAT(alertMessages(id), IsEmpty());
    EXPECT_EQ(openSessions(id), 1);
  }
  {
    SCOPED_TRACE("failed");
    // Both lists are cleared because the interrupted case left its failure and calls behind.
    rec_.failures.clear();
    rec_.calls.clear();
    failWith("destroy", "resource locked");
    std::string id = running(dao::SystemStatusTerminating);
    ASSERT_TRUE(run(bg::destroySystemHandler, "destroy_system", id).ok());
    // After a failed Terraform destroy, sync still runs and the key pair deletion is skipped.
    EXPECT_TRUE(rec_.called("sync"));
    EXPECT_FALSE(rec_.called("deleteKeyPair"));
    EXPECT_EQ(lifecycle(id).status, dao::SystemStatusFailed);
    EXPECT_THAT(alertMessages(id), ElementsAre("System failure.|200|resource locked"));
  }
}

TEST_F(LifecycleJobsTest, FailWithNoOtherJobFailsTheSystem) {
  std::string id = running(dao::SystemStatusFailing);
  ASSERT_TRUE(run(bg::failSystemHandler, "fail_system", id).ok());
  EXPECT_EQ(lifecycle(id).status, dao::SystemStatusFailed);
  // With no other job busy, the fail is applied at once, with the fixed user-initiated detail.
  EXPECT_THAT(alertMessages(id), ElementsAre("System failure.|200|User initiated FAIL operation"));
  EXPECT_THAT(mails(id), ElementsAre(dao::NotificationTypeSystemFailed));
  // Nothing is put back on the scheduled set when the fail is not held back.
  EXPECT_EQ(scheduledFails(id), 0);

  // A second run, once the system is failed, adds nothing.
  ASSERT_TRUE(run(bg::failSystemHandler, "fail_system", id).ok());
  // The second run finds the system already Failed, so the alert count stays at one.
  EXPECT_EQ(alertMessages(id).size(), 1u);
}

// What other busy workers hold the fail job back.
TEST_F(LifecycleJobsTest, FailWaitsOnlyForOtherJobsOfTheSameSystem) {
  struct Case {
    const char* name;
    std::string args;  // "{id}" stands for the system's id
    bool waits;
  };
  // Only arguments naming this system hold the fail back. Another system, an image job, text that
  // is not JSON and a JSON list do not.
  const Case cases[] = {
      {"same system", R"({"systemId":"{id}"})", true},
      {"other system", R"({"systemId":"00000000-0000-0000-0000-000000000001"})", false},
      {"image job", R"({"imageId":"x"})", false},
      {"not json", "{not json", false},
      {"json list", "[1,2]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = running(dao::SystemStatusFailing);
    std::string args = c.args;
    // "{id}" is four characters long, so the replace swaps exactly the placeholder for the system
    // id.
    if (auto at = args.find("{id}"); at != std::string::npos) args.replace(at, 4, id);
    // Random worker and job ids keep the busy job apart from the fail job being run.
    busyWorker(randomHex(6), randomHex(12), args);
    ASSERT_TRUE(run(bg::failSystemHandler, "fail_system", id).ok());
    // Holding back means one fail_system job for the system is scheduled again and the status
    // stays Failing.
    EXPECT_EQ(scheduledFails(id), c.waits ? 1 : 0);
    EXPECT_EQ(lifecycle(id).status, c.waits ? dao::SystemStatusFailing : dao::SystemStatusFailed);
  }
}

TEST_F(LifecycleJobsTest, FailIgnoresItsOwnWorker) {
  std::string id = running(dao::SystemStatusFailing);
  // The job is built first, so the busy worker can be given that same job id.
  work::Job j = job("fail_system", id);
  busyWorker(randomHex(6), j.id, nlohmann::json{{"systemId", id}}.dump());
  // The handler is called with the very job the worker claims to run, so the only busy job is the
  // fail job itself.
  ASSERT_TRUE(bg::failSystemHandler(ctx(), j).ok());
  EXPECT_EQ(lifecycle(id).status, dao::SystemStatusFailed);
}

}  // namespace
}  // namespace corvik::testing
