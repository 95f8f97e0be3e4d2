/*
 * Tests the SystemDao operations that move a system to a new status and queue a background job. A
 * table of operations is run against every status code. Each entry has the statuses it accepts,
 * the status it writes, whether it clears addresses, its job, its refusal text and its
 * enqueue-failure log. Further tests cover scaling's two steps, owner and product checks, unknown
 * ids, repeated and concurrent requests, enqueue failure and force-terminate. Systems and their
 * resulting state come from the LifecycleTest helpers sys and lifecycle; queued jobs are counted
 * through the fixture's enqueuer_ or a RecordingEnqueuer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "tests/integration/dao/lifecycle_fixture.h"
#include "work/recording_enqueuer.h"

namespace corvik::testing {
namespace {

using namespace corvik::dao;

// Every status code the table runs against, whether or not an operation accepts it.
constexpr int kAllStatuses[] = {100, 200, 299, 300, 399, 400, 410, 500, -100, -199, -1000, -1099};

// One requested operation and what the tests expect of it; from holds the stored statuses it
// accepts, and to is the status written on acceptance.
struct Op {
  const char* name;
  std::function<Status(const SystemDao&, work::Enqueuer&, const std::string&)> run;
  std::set<int> from;
  int to;
  // Whether acceptance also clears the system's addresses.
  bool clearsAddresses;
  const char* job;
  // Message of the precondition_failed error when the stored status is not in from.
  const char* refusal;
  // Text logged when the job cannot be queued after the status was written.
  const char* enqueueFailureLog;
};

// newType is captured by value for scaling, the only operation taking a third argument. failing
// accepts every code but -1099, the status it writes itself, in line with its refusal about an
// already failing system.
std::vector<Op> requestedOps(const std::string& newType) {
  return {
      {"start",
       [](auto& d, auto& q, auto& id) { return d.StartById(q, id); },
       {399},
       200,
       false,
       "start_system",
       "Trying to start system which is not stopped",
       "Cannot enqueue system start"},
      {"stop",
       [](auto& d, auto& q, auto& id) { return d.StopById(q, id); },
       {299, -1000},
       300,
       true,
       "stop_system",
       "Trying to stop system which is nor started nor failed",
       "Cannot schedule stop job"},
      {"reboot",
       [](auto& d, auto& q, auto& id) { return d.RebootById(q, id); },
       {299},
       400,
       true,
       "reboot_system",
       "Trying to reboot system which is not started",
       "Cannot schedule reboot job"},
      {"restart_zul",
       [](auto& d, auto& q, auto& id) { return d.RestartZulById(q, id); },
       {299},
       410,
       false,
       "restart_zul",
       "Trying to restart Zulcraft on a system that is not yet started",
       "Cannot schedule restart ZUL job"},
      {"terminate",
       [](auto& d, auto& q, auto& id) { return d.TerminateById(q, id); },
       {299, 399, -1000},
       -100,
       true,
       "destroy_system",
       "Trying to terminate system which is nor started nor stopped nor failed",
       "Cannot schedule destroy job"},
      {"failing",
       [](auto& d, auto& q, auto& id) { return d.Failing(q, id); },
       {100, 200, 299, 300, 399, 400, 410, 500, -100, -199, -1000},
       -1099,
       false,
       "fail_system",
       "Trying to fail system which cannot be marked as failed or it is already failing",
       "Cannot enqueue system fail job"},
      {"scaling",
       [newType](auto& d, auto& q, auto& id) { return d.Scaling(q, id, newType); },
       {399},
       500,
       false,
       "scale_system",
       "Trying to scale system which is not stopped.",
       "Cannot enqueue system scale job"},
  };
}

// A refusal is a base error of type precondition_failed whose message and text are both the given
// string.
void expectRefusal(const Status& st, const std::string& text) {
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().isBase());
  EXPECT_EQ(st.error().type(), "precondition_failed");
  EXPECT_EQ(st.error().message(), text);
  EXPECT_EQ(st.error().text(), text);
}

class TransitionsTest : public LifecycleTest {};

// Every requested operation against every stored status: the accepted ones write the new status
// with the in-transition flag and queue exactly one job; the refused ones change nothing.
TEST_F(TransitionsTest, StatusByOperationTable) {
  auto d = lifecycleDao();
  for (const Op& op : requestedOps(large)) {
    for (int status : kAllStatuses) {
      SCOPED_TRACE(std::string(op.name) + " from " + std::to_string(status));
      std::string id = sys(status);
      // can_fail is set so failing's own flag cannot refuse, leaving the status alone to decide.
      exec("UPDATE systems SET can_fail = true WHERE id = $1", {id});

      Status st = op.run(d, enqueuer_, id);
      Lifecycle after = lifecycle(id);
      // Accepted means the new status with in_transition and exactly one job named op.job for this
      // system; refused means no write and no job.
      if (op.from.count(status)) {
        ASSERT_TRUE(st.ok()) << st.error().text();
        EXPECT_EQ(after.status, op.to);
        EXPECT_TRUE(after.inTransition);
        EXPECT_EQ(after.addressesCleared, op.clearsAddresses);
        EXPECT_EQ(queuedFor(op.job, id), 1);
      } else {
        expectRefusal(st, op.refusal);
        EXPECT_EQ(after.status, status);
        EXPECT_FALSE(after.inTransition);
        EXPECT_FALSE(after.addressesCleared);
        EXPECT_EQ(queuedFor(op.job, id), 0);
      }
    }
  }
}

TEST_F(TransitionsTest, ScalingRecordsTheNewTypeAndKeepsTheOldOneInPlace) {
  std::string id = sys(SystemStatusStopped);
  exec("UPDATE systems SET can_fail = true WHERE id = $1", {id});
  auto d = lifecycleDao();
  // Scaling leaves instance_type in place, records large as the pending type and clears can_fail.
  ASSERT_TRUE(d.Scaling(enqueuer_, id, large).ok());
  Lifecycle l = lifecycle(id);
  EXPECT_FALSE(l.canFail);
  EXPECT_EQ(l.instanceType, small);
  EXPECT_EQ(l.newInstanceType, large);

  auto found = d.FindById(id);
  ASSERT_TRUE(found.ok() && *found);
  // Scaled takes the record read back, moves the pending type into instance_type, empties the
  // pending one and returns the system to stopped, out of transition.
  ASSERT_TRUE(d.Scaled(**found).ok());
  l = lifecycle(id);
  EXPECT_EQ(l.status, SystemStatusStopped);
  EXPECT_FALSE(l.inTransition);
  EXPECT_EQ(l.instanceType, large);
  EXPECT_EQ(l.newInstanceType, "");
}

TEST_F(TransitionsTest, FailingNeedsTheFlagAndRestartNeedsTheZulProduct) {
  auto d = lifecycleDao();
  const char* failRefusal =
      "Trying to fail system which cannot be marked as failed or it is already failing";
  // sys leaves can_fail false, so failing is refused although the status would allow it.
  std::string started = sys(SystemStatusStarted);  // can_fail false
  expectRefusal(d.Failing(enqueuer_, started), failRefusal);

  std::string brisel = image("brisel-3");
  std::string storage = image("storage");
  for (const auto& img : {brisel, storage}) {
    for (int status : {SystemStatusStarted, SystemStatusStopped}) {
      std::string id = sys(status, img);
      // The product check is answered before the status check: a stopped non-zul system gets the
      // product message, not the not-started one.
      expectRefusal(d.RestartZulById(enqueuer_, id), "This is not a Zulcraft system");
      EXPECT_EQ(lifecycle(id).status, status);
    }
  }
  EXPECT_EQ(queuedTotal(), 0);
}

// Start, stop, reboot, product restart and terminate refuse for an owner who is not OK; the
// refusal reaches the caller instead of a silent success.
TEST_F(TransitionsTest, OwnerNotOkRefusesTheOwnerCheckedOperations) {
  auto d = lifecycleDao();
  for (int ownerStatus : {UserStatusLocked, UserStatusDeleting}) {
    std::string who = user("u" + randomHex(3), ownerStatus);
    for (const Op& op : requestedOps(large)) {
      // failing and scaling have no owner check, so they are left out.
      if (std::string(op.name) == "failing" || std::string(op.name) == "scaling") continue;
      SCOPED_TRACE(std::string(op.name) + " owner " + std::to_string(ownerStatus));
      int from = *op.from.rbegin();  // 299 or 399: accepted for an OK owner
      std::string id = sys(from, "", who);
      LogCapture cap;
      expectRefusal(op.run(d, enqueuer_, id), "user status not OK");
      // The same log line is written for every owner-checked operation, not only start.
      EXPECT_TRUE(cap.contains("Trying to start system which owner is not in OK state"));
      // Nothing is written: the status stays at from and the addresses are kept.
      EXPECT_EQ(lifecycle(id).status, from);
      EXPECT_FALSE(lifecycle(id).addressesCleared);
    }
  }
  EXPECT_EQ(queuedTotal(), 0);
}

TEST_F(TransitionsTest, UnknownSystemIsAFailureThatIsNoRefusal) {
  auto d = lifecycleDao();
  const std::string nobody = "00000000-0000-4000-8000-000000000000";
  for (const Op& op : requestedOps(large)) {
    // An unknown id is a not-found error that is not a base refusal, so callers can tell it from a
    // precondition failure.
    Status st = op.run(d, enqueuer_, nobody);
    ASSERT_FALSE(st.ok()) << op.name;
    EXPECT_FALSE(st.error().isBase()) << op.name;
    EXPECT_EQ(st.error().code(), ErrorCode::kNotFound) << op.name;
  }
  EXPECT_FALSE(d.ForceTerminateById(nobody).ok());
  EXPECT_FALSE(d.SetVMStatusById(nobody, VMStatusRunning).ok());
  EXPECT_EQ(queuedTotal(), 0);
}

// The unique enqueue: a request accepted again while its job still waits adds no second job.
TEST_F(TransitionsTest, AnEqualPendingJobIsNotQueuedTwice) {
  auto d = lifecycleDao();
  std::string id = sys(SystemStatusStopped);
  // The first start is accepted and writes its new status, so the second is refused. The status is
  // then set back to 399 by hand while the job still waits, and the third start is accepted
  // without a second job.
  ASSERT_TRUE(d.StartById(enqueuer_, id).ok());
  expectRefusal(d.StartById(enqueuer_, id), "Trying to start system which is not stopped");
  exec("UPDATE systems SET status = 399 WHERE id = $1", {id});
  ASSERT_TRUE(d.StartById(enqueuer_, id).ok());
  EXPECT_EQ(queuedFor("start_system", id), 1);
}

// Many requests at once for one system: the check and the write are one step, so exactly one
// is accepted and queues its job.
TEST_F(TransitionsTest, ConcurrentRequestsAcceptExactlyOne) {
  auto d = lifecycleDao();
  struct Case {
    int from;
    std::function<Status(const std::string&)> run;
    const char* job;
    const char* refusal;
  };
  std::vector<Case> cases = {
      {SystemStatusStopped, [&](const std::string& id) { return d.StartById(enqueuer_, id); },
       "start_system", "Trying to start system which is not stopped"},
      {SystemStatusFailed, [&](const std::string& id) { return d.TerminateById(enqueuer_, id); },
       "destroy_system", "Trying to terminate system which is nor started nor stopped nor failed"},
      {SystemStatusFailed, [&](const std::string& id) { return d.ForceTerminateById(id); }, "",
       "Trying to force-terminate system which is not failed"},
  };
  // 16 threads per round and 4 rounds per case, each round on a fresh system.
  constexpr int kThreads = 16;
  for (const auto& c : cases) {
    for (int round = 0; round < 4; ++round) {
      std::string id = sys(c.from);
      std::atomic<int> accepted{0}, refused{0}, other{0};
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
          while (!go.load()) std::this_thread::yield();
          Status st = c.run(id);
          if (st.ok()) {
            ++accepted;
          } else if (st.error().isBase() && st.error().message() == c.refusal) {
            ++refused;
          } else {
            ++other;
          }
        });
      }
      go = true;
      for (auto& t : threads) t.join();
      EXPECT_EQ(accepted.load(), 1) << c.refusal;
      EXPECT_EQ(refused.load(), kThreads - 1) << c.refusal;
      EXPECT_EQ(other.load(), 0);
      // force-terminate queues no job; its empty job name makes *c.job false and skips this check.
      if (*c.job) {
        EXPECT_EQ(queuedFor(c.job, id), 1);
      }
    }
  }
}

// When the job cannot be queued after the write, the system ends failed with an error alert
// carrying the queue's failure, and the failure mail is queued unless one was already sent.
TEST_F(TransitionsTest, EnqueueFailureFailsTheSystem) {
  // Mailing is enabled so that a failure mail can be queued.
  auto d = lifecycleDao(/*mailingEnabled=*/true);
  for (const Op& op : requestedOps(large)) {
    for (bool markSent : {false, true}) {
      SCOPED_TRACE(std::string(op.name) + (markSent ? " with mark" : " without mark"));
      // Alerts are cleared per case, so the single alert counted below belongs to this system.
      exec("DELETE FROM alerts");
      // The largest accepted status, so the request passes its checks and reaches the enqueue; for
      // failing that is 500.
      int from = *op.from.rbegin();
      std::string id = sys(from);
      exec("UPDATE systems SET can_fail = true WHERE id = $1", {id});
      if (markSent) {
        exec("UPDATE systems SET failed_notification_sent_at = now_utc() WHERE id = $1", {id});
      }
      work::RecordingEnqueuer rec;
      // Only the next enqueue fails, so the mail job queued afterwards goes through and is
      // recorded.
      rec.failNext(Error("redis: connection refused"));
      LogCapture cap;

      Status st = op.run(d, rec, id);
      ASSERT_FALSE(st.ok());
      // The queue's error comes back unchanged, not as a refusal.
      EXPECT_EQ(st.error().text(), "redis: connection refused");
      EXPECT_FALSE(st.error().isBase());
      EXPECT_TRUE(cap.contains(op.enqueueFailureLog));
      Lifecycle l = lifecycle(id);
      EXPECT_EQ(l.status, SystemStatusFailed);
      EXPECT_FALSE(l.inTransition);

      auto a = alerts();
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0].system, id);
      EXPECT_EQ(a[0].user, owner);
      EXPECT_EQ(a[0].severity, 200);
      EXPECT_EQ(a[0].message, "System failure.");
      EXPECT_EQ(a[0].error, "redis: connection refused");

      auto calls = rec.calls();
      // The failed enqueue is not among the recorded calls, so an empty list means no mail was
      // queued; a set failed_notification_sent_at suppresses it.
      if (markSent) {
        EXPECT_TRUE(calls.empty());
      } else {
        ASSERT_EQ(calls.size(), 1u);
        // Unlike the operation jobs, the mail is queued without the unique flag.
        EXPECT_EQ(calls[0].jobName, "send_email_notification");
        EXPECT_FALSE(calls[0].unique);
      }
    }
  }
}

TEST_F(TransitionsTest, ForceTerminateOnlyFromFailedAndTouchesNothingElse) {
  auto d = lifecycleDao();
  std::string stopped = sys(SystemStatusStopped);
  expectRefusal(d.ForceTerminateById(stopped),
                "Trying to force-terminate system which is not failed");
  EXPECT_EQ(lifecycle(stopped).status, SystemStatusStopped);

  std::string failed = sys(SystemStatusFailed);
  // A failed system with every field force-terminate might touch set: cloud id, in_transition,
  // can_fail and the notification mark.
  exec(
      "UPDATE systems SET cloud_id = 'i-123', in_transition = true, can_fail = true, "
      "failed_notification_sent_at = now_utc() WHERE id = $1",
      {failed});
  // An open session (no stop time) that force-terminate must leave open.
  exec(
      "INSERT INTO sessions(system, instance_type, price_per_hour, "
      "instance_type_cloud_identifier, compute_units, gpu) VALUES ($1, $2, 1.0, 'small-id', 2, "
      "false)",
      {failed, small});
  ASSERT_TRUE(d.ForceTerminateById(failed).ok());
  // In SQL, || with a NULL operand yields NULL, so this string also shows neither address nor
  // cloud_id was cleared. Force-terminate writes -199, clears in_transition, can_fail and the
  // notification mark, and leaves the rest.
  EXPECT_EQ(one("SELECT status || ' ' || in_transition || ' ' || can_fail || ' ' || "
                "(failed_notification_sent_at IS NULL) || ' ' || public_ip || ' ' || "
                "private_ip || ' ' || cloud_id FROM systems WHERE id = $1",
                {failed}),
            "-199 false false true 52.1.2.3 10.0.0.5 i-123");
  // The session keeps its NULL stop, and no job is queued.
  EXPECT_EQ(one("SELECT count(*) FROM sessions WHERE system = $1 AND stop IS NULL", {failed}), "1");
  EXPECT_EQ(queuedTotal(), 0);
}

}  // namespace
}  // namespace corvik::testing
