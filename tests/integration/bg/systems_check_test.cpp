#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "internal/bg/systems_check.h"
#include "tests/integration/bg/system_jobs_fixture.h"

namespace corvik::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SystemsCheckTest : public SystemJobsTest {
 protected:
  void check() { bg::SystemsCheck{db_, *daos_, enqueuer_, jobs_}.run(); }

  // A system at rest with a machine in `vmStatus`.
  std::string atRest(int status, int vmStatus, bool withCloudId = true) {
    std::string id = sys(status);
    exec("UPDATE systems SET vm_status = $1, cloud_id = $2 WHERE id = $3",
         {vmStatus, withCloudId ? std::optional<std::string>("i-0123") : std::nullopt, id});
    return id;
  }
  // A started, running system whose idle deadline passed an hour ago.
  std::string pastItsIdleDeadline() {
    std::string id = atRest(dao::SystemStatusStarted, dao::VMStatusRunning);
    exec(
        "UPDATE systems SET idle_timeout_interval = 30, "
        "idle_timeout = now_utc() - interval '1 hour' WHERE id = $1",
        {id});
    return id;
  }
  // Minutes from the database's now to the idle deadline.
  double deadlineInMinutes(const std::string& id) {
    return std::stod(
        one("SELECT extract(epoch FROM idle_timeout - now_utc()) / 60 FROM systems WHERE id = $1",
            {id}));
  }
  // Out of the way of later passes.
  void retire(const std::string& id) {
    exec("UPDATE systems SET status = -199, vm_status = -199 WHERE id = $1", {id});
  }
};

TEST_F(SystemsCheckTest, IdleDecisions) {
  struct Case {
    const char* name;
    int interval;
    int deadlineMinutes;  // from now
    bool idle;
    bool productFails;
    bool stopped;
    double deadlineAfter;  // expected minutes from now, roughly; NAN: unchanged
  };
  const Case cases[] = {
      {"idle past deadline", 30, -10, true, false, true, NAN},
      {"idle before deadline", 30, 10, true, false, false, NAN},
      {"idle stop disabled", -1, -10, true, false, false, NAN},
      {"busy past deadline", 30, -10, false, false, false, 30},
      {"busy with a later deadline", 30, 120, false, false, false, NAN},
      {"product cannot be asked", 30, -10, true, true, false, NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.failures.clear();
    product_.idle = c.idle;
    if (c.productFails) failWith("isIdle", "no answer");
    std::string id = atRest(dao::SystemStatusStarted, dao::VMStatusRunning);
    exec(
        "UPDATE systems SET idle_timeout_interval = $1, "
        "idle_timeout = now_utc() + make_interval(mins => $2) WHERE id = $3",
        {c.interval, c.deadlineMinutes, id});
    double before = deadlineInMinutes(id);
    LogCapture logs;
    check();
    Lifecycle l = lifecycle(id);
    EXPECT_EQ(l.status, c.stopped ? dao::SystemStatusStopping : dao::SystemStatusStarted);
    EXPECT_EQ(l.inTransition, c.stopped);
    EXPECT_EQ(queuedFor("stop_system", id), c.stopped ? 1 : 0);
    double after = deadlineInMinutes(id);
    if (std::isnan(c.deadlineAfter)) {
      EXPECT_NEAR(after, before, 0.5);
    } else {
      EXPECT_NEAR(after, c.deadlineAfter, 0.5);
    }
    if (c.interval > 0 && c.idle && !c.productFails && c.deadlineMinutes > 0) {
      EXPECT_TRUE(logs.contains("Timeout not yet reached"));
    }
    retire(id);
  }
}

TEST_F(SystemsCheckTest, AStartedSystemInTransitionIsCheckedForIdlenessButNotSynced) {
  std::string id = atRest(dao::SystemStatusStarted, dao::VMStatusRunning);
  exec(
      "UPDATE systems SET in_transition = true, idle_timeout_interval = 30, "
      "idle_timeout = now_utc() + interval '1 hour' WHERE id = $1",
      {id});
  check();
  EXPECT_FALSE(rec_.called("sync"));
  EXPECT_TRUE(rec_.called("isIdle"));
}

TEST_F(SystemsCheckTest, UnknownMachineStateRecordsAWarningAndAsksForTheMail) {
  failWith("sync", "describe failed");
  std::string id = atRest(dao::SystemStatusStopped, dao::VMStatusDeallocated);
  check();
  check();
  // An alert every pass; the mail job itself keeps to the offset between mails.
  EXPECT_THAT(alertMessages(id), ElementsAre("Unable to sync VM state.|100|describe failed",
                                             "Unable to sync VM state.|100|describe failed"));
  EXPECT_THAT(mails(id), ElementsAre(dao::NotificationTypeVMStatusUnknown,
                                     dao::NotificationTypeVMStatusUnknown));
  EXPECT_EQ(lifecycle(id).status, dao::SystemStatusStopped);
}

// A failed system is judged by the machine state just synced, else by the listed one.
TEST_F(SystemsCheckTest, FailedSystemsWithARunningMachineGetTheirMachineStopped) {
  struct Case {
    const char* name;
    int listed;
    int synced;
    bool syncFails;
    bool stops;
  };
  const Case cases[] = {
      {"running", dao::VMStatusRunning, dao::VMStatusRunning, false, true},
      {"deallocated", dao::VMStatusRunning, dao::VMStatusDeallocated, false, false},
      {"terminated", dao::VMStatusRunning, dao::VMStatusTerminated, false, false},
      {"sync fails, listed running", dao::VMStatusRunning, dao::VMStatusUnknown, true, true},
      {"sync fails, listed deallocated", dao::VMStatusDeallocated, dao::VMStatusUnknown, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.failures.clear();
    cloud_.syncedStatus = c.synced;
    if (c.syncFails) failWith("sync", "describe failed");
    std::string id = atRest(dao::SystemStatusFailed, c.listed);
    check();
    Lifecycle l = lifecycle(id);
    EXPECT_EQ(l.status, c.stops ? dao::SystemStatusStopping : dao::SystemStatusFailed);
    EXPECT_EQ(l.inTransition, c.stops);
    EXPECT_EQ(queuedFor("failed_system_deallocate_vm", id), c.stops ? 1 : 0);
    // A pass during the machine stop leaves the stopping system alone.
    check();
    EXPECT_EQ(queuedFor("failed_system_deallocate_vm", id), c.stops ? 1 : 0);
    retire(id);
  }
}

TEST_F(SystemsCheckTest, FailedSystemWithoutCloudIdStaysFailed) {
  cloud_.ensuredCloudId.reset();
  std::string id = atRest(dao::SystemStatusFailed, dao::VMStatusRunning, false);
  LogCapture logs;
  check();
  EXPECT_TRUE(logs.contains("Cannot stop VM"));
  EXPECT_TRUE(logs.contains("cannot obtain valid cloud id"));
  EXPECT_EQ(lifecycle(id).status, dao::SystemStatusFailed);
  EXPECT_EQ(queuedFor("failed_system_deallocate_vm", id), 0);

  // Once the cloud names the machine, the next pass stops it.
  cloud_.ensuredCloudId = "i-0456";
  check();
  EXPECT_EQ(lifecycle(id).status, dao::SystemStatusStopping);
  EXPECT_EQ(queuedFor("failed_system_deallocate_vm", id), 1);
}

TEST_F(SystemsCheckTest, OneSystemsFailureDoesNotEndThePass) {
  failWith("isIdle", "no answer");
  std::string busy = atRest(dao::SystemStatusStarted, dao::VMStatusRunning);
  std::string failed = atRest(dao::SystemStatusFailed, dao::VMStatusRunning);
  check();
  EXPECT_EQ(lifecycle(busy).status, dao::SystemStatusStarted);
  EXPECT_EQ(lifecycle(failed).status, dao::SystemStatusStopping);
}

// A session that cannot be read does not hold up the idle check: the product is asked without one.
TEST_F(SystemsCheckTest, UnreadableSessionLetsTheIdleCheckGoOnWithoutOne) {
  std::string id = pastItsIdleDeadline();
  std::string failed = atRest(dao::SystemStatusFailed, dao::VMStatusRunning);
  exec("ALTER TABLE sessions RENAME COLUMN created_at TO created_at_away");
  LogCapture logs;
  check();
  exec("ALTER TABLE sessions RENAME COLUMN created_at_away TO created_at");
  EXPECT_TRUE(logs.contains("Cannot read current session"));
  EXPECT_TRUE(rec_.called("isIdle"));
  EXPECT_EQ(lifecycle(id).status, dao::SystemStatusStopping);
  EXPECT_EQ(queuedFor("stop_system", id), 1);
  EXPECT_EQ(lifecycle(failed).status, dao::SystemStatusStopping);  // the pass went on
}

// A session read that cannot even begin its transaction says nothing about the session, and a
// product asked without one may answer idle for a busy machine: that system waits for the next
// pass, and the pass goes on with the others.
TEST_F(SystemsCheckTest, AFailedBeginSkipsThatSystemsIdleCheck) {
  std::string id = pastItsIdleDeadline();
  std::string failed = atRest(dao::SystemStatusFailed, dao::VMStatusRunning);
  // The transactions go to a database that cannot be reached; everything else to the real one.
  db::Database unreachable(tdb_->params().with("host", "/nonexistent/corvik-socket-dir"));
  LogCapture logs;
  bg::SystemsCheck{unreachable, *daos_, enqueuer_, jobs_}.run();
  EXPECT_FALSE(rec_.called("isIdle"));
  EXPECT_EQ(lifecycle(id).status, dao::SystemStatusStarted);
  EXPECT_EQ(queuedFor("stop_system", id), 0);
  std::string line;
  for (const auto& l : logs.lines()) {
    if (l.find("Cannot begin transaction, idle check skipped") != std::string::npos) line = l;
  }
  EXPECT_NE(line.find("\"systemId\":\"" + id + "\""), std::string::npos) << line;
  EXPECT_EQ(lifecycle(failed).status, dao::SystemStatusStopping);  // the pass went on
}

// The shutdown does not wait for a whole pass over many systems: the pass ends before the next
// system once it is asked to stop.
TEST_F(SystemsCheckTest, APassAskedToStopEndsBeforeTheNextSystem) {
  std::string first = atRest(dao::SystemStatusFailed, dao::VMStatusRunning);
  std::string second = atRest(dao::SystemStatusFailed, dao::VMStatusRunning);
  int asked = 0;
  LogCapture logs;
  bg::SystemsCheck{db_, *daos_, enqueuer_, jobs_}.run([&] { return ++asked > 1; });
  // One of the two, in list order, was handled; the other waits for the next start.
  int stopping = (lifecycle(first).status == dao::SystemStatusStopping) +
                 (lifecycle(second).status == dao::SystemStatusStopping);
  EXPECT_EQ(stopping, 1);
  EXPECT_TRUE(logs.contains("Periodic systems check ended early: shutting down"));
}

}  // namespace
}  // namespace corvik::testing
