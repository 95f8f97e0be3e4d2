/*
 * Integration tests that run SystemDao and SystemDO writes against a real database through the
 * LifecycleTest fixture, then read the rows back with raw SQL through one() and count queued jobs
 * on the fixture's enqueuer or a RecordingEnqueuer. Create is checked for the columns it stores,
 * tag values, rollback on a bad tag, the idle deadline, the choice of SSH method and a failed job
 * enqueue. Failure recording is checked for alerts and mail jobs, and the worker-side writes for
 * using the caller's transaction and for clearing the failure-mail mark. The last tests cover the
 * unchecked setters and the idle-deadline arithmetic.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tests/integration/dao/lifecycle_fixture.h"
#include "work/recording_enqueuer.h"

namespace corvik::testing {
namespace {

using namespace corvik::dao;
using namespace std::chrono_literals;

// Builds one tag value for Create; the value may be empty, which the first test uses to show an
// empty string is kept as text rather than turned into NULL.
TagDataProto tagValue(const std::string& tagId, const std::string& value) {
  TagDataProto t;
  t.set_tag_id(tagId);
  t.set_value(value);
  return t;
}

class SystemWritesTest : public LifecycleTest {
 protected:
  // Inserts a non-required text tag straight into the tags table and returns its generated id, so
  // tests can attach values to it without going through TagDao.
  std::string tag(const std::string& label) {
    return one(
        "INSERT INTO tags(label, input_type, required) VALUES ($1, 'text', false) "
        "RETURNING id",
        {label});
  }
  // Wraps SystemDao::Create with the values most tests share: name "alpha", the fixture's small
  // instance type, disk size 50 and the fixture enqueuer. An empty img falls back to zulImage, and
  // a null who falls back to an ldap-registered owner.
  Result<std::string> create(const SystemDao& d, int32_t idle, std::vector<TagDataProto> tags = {},
                             std::optional<std::string> storage = std::nullopt,
                             const std::string& img = "", const UserDO* who = nullptr) {
    // An ldap registration source gives custom-ssh-keys whatever the setting or image, as the
    // SSH-method cases below show.
    UserDO u{.Id = owner, .RegistrationSource = "ldap"};
    return d.Create("alpha", small, img.empty() ? zulImage : img, 50, idle, who ? *who : u, tags,
                    storage, enqueuer_);
  }
};

// ---- Create ------------------------------------------------------------------------------------

TEST_F(SystemWritesTest, CreateStoresTheSystemWithItsTagValuesAndQueuesTheJob) {
  auto d = lifecycleDao();
  std::string project = tag("project"), team = tag("team");
  // A started system on its own image serves as the storage system that the new row references.
  std::string storageSystem = sys(SystemStatusStarted, image("storage"));

  // The team value is empty on purpose; the tag_data check below expects it stored as "" next to
  // "apollo".
  auto id = create(d, 30, {tagValue(project, "apollo"), tagValue(team, "")}, storageSystem);
  ASSERT_TRUE(id.ok()) << id.error().text();
  // All the columns are concatenated into one string so a single query checks them: status 100, in
  // transition, cannot fail, not provisioned, object version 2, custom-ssh-keys, disk 50, interval
  // 30 and the storage system id.
  EXPECT_EQ(one("SELECT status || ' ' || in_transition || ' ' || can_fail || ' ' || provisioned "
                "|| ' ' || object_version || ' ' || ssh_auth_method || ' ' || disk_size_gb || "
                "' ' || idle_timeout_interval || ' ' || storage_system FROM systems WHERE id = $1",
                {*id}),
            "100 true false false 2 custom-ssh-keys 50 30 " + storageSystem);
  // An empty value stays an empty text.
  EXPECT_EQ(one("SELECT string_agg(coalesce(value, '<null>'), ',' ORDER BY value DESC) FROM "
                "tag_data WHERE system = $1",
                {*id}),
            "apollo,");
  // Exactly one create_system job is queued for the new id.
  EXPECT_EQ(queuedFor("create_system", *id), 1);

  // Without tags or a storage system, storage_system stays NULL and no tag_data rows are written.
  auto plain = create(d, 30);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(one("SELECT storage_system IS NULL FROM systems WHERE id = $1", {*plain}), "t");
  EXPECT_EQ(one("SELECT count(*) FROM tag_data WHERE system = $1", {*plain}), "0");
}

TEST_F(SystemWritesTest, CreateWithAFailingTagValueLeavesNothing) {
  auto d = lifecycleDao();
  std::string project = tag("project");
  const std::string noSuchTag = "00000000-0000-4000-8000-000000000001";
  // The second value names an id that no tag row has. The test expects the whole create to fail,
  // so even the valid project value and the system row are gone, and no job is queued.
  auto id = create(d, 30, {tagValue(project, "apollo"), tagValue(noSuchTag, "x")});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(one("SELECT count(*) FROM systems"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM tag_data"), "0");
  EXPECT_EQ(queuedTotal(), 0);
}

TEST_F(SystemWritesTest, CreateSetsTheIdleDeadlineFromTheServerClock) {
  auto d = lifecycleDao();
  // With the disabled interval, the deadline is the zero timestamp 0001-01-01 rather than now plus
  // an interval.
  auto disabled = create(d, IdleTimeoutDisabledInterval);
  ASSERT_TRUE(disabled.ok());
  EXPECT_EQ(one("SELECT idle_timeout::text FROM systems WHERE id = $1", {*disabled}),
            "0001-01-01 00:00:00");

  // The bounds come from the test process clock, taken just before and just after the call.
  auto before = std::chrono::system_clock::now();
  auto hour = create(d, 60);
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(hour.ok());
  auto found = d.FindById(*hour);
  ASSERT_TRUE(found.ok() && *found);
  auto deadline = (*found)->IdleTimeout;
  // before is floored to microseconds so that a deadline kept at microsecond precision still
  // compares as not earlier. For example, 12:00:00.123456789 becomes 12:00:00.123456.
  EXPECT_GE(deadline, std::chrono::floor<std::chrono::microseconds>(before) + 60min);
  EXPECT_LE(deadline, after + 60min);
}

TEST_F(SystemWritesTest, CreateChoosesTheSshMethodFromSettingSourceAndImageCloud) {
  std::string azureImage = image("zul", "azure"), awsImage = image("zul", "aws");
  // Only the combination of the setting on, an azure-ad source and an azure image yields
  // aad-login-extension; turning off any one of the three gives custom-ssh-keys.
  struct Case {
    bool setting;
    const char* source;
    std::string img;
    const char* method;
  } cases[] = {
      {true, "azure-ad", azureImage, "aad-login-extension"},
      {false, "azure-ad", azureImage, "custom-ssh-keys"},
      {true, "azure-ad", awsImage, "custom-ssh-keys"},
      {true, "ldap", azureImage, "custom-ssh-keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + (c.setting ? " on " : " off ") + c.method);
    SystemSettings settings;
    settings.useAADLoginExtension = c.setting;
    // Each case builds its own SystemDao because the settings are passed at construction.
    SystemDao d(db_, settings);
    UserDO u{.Id = owner, .RegistrationSource = c.source};
    auto id = create(d, 30, {}, std::nullopt, c.img, &u);
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_EQ(one("SELECT ssh_auth_method FROM systems WHERE id = $1", {*id}), c.method);
  }

  SystemSettings on;
  on.useAADLoginExtension = true;
  SystemDao d(db_, on);
  UserDO u{.Id = owner, .RegistrationSource = "azure-ad"};
  // With the setting on and an azure-ad user, an image id that has no row makes Create fail and
  // leaves no system named beta.
  auto missing = d.Create("beta", small, "00000000-0000-4000-8000-000000000002", 50, 30, u, {},
                          std::nullopt, enqueuer_);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(one("SELECT count(*) FROM systems WHERE name = 'beta'"), "0");
}

TEST_F(SystemWritesTest, CreateWhoseJobCannotBeQueuedLeavesAFailedSystem) {
  // Mailing is enabled so that the failure path also tries to queue a mail.
  auto d = lifecycleDao(/*mailingEnabled=*/true);
  work::RecordingEnqueuer rec;
  // The next enqueue fails. The test expects Create to return that error, the row to stay with
  // status -1000, one alert to carry the error text, and the recorder to list a single call, the
  // mail job.
  rec.failNext(Error("redis down"));
  LogCapture cap;
  UserDO u{.Id = owner, .RegistrationSource = "ldap"};
  auto id = d.Create("alpha", small, zulImage, 50, 30, u, {}, std::nullopt, rec);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().text(), "redis down");
  EXPECT_TRUE(cap.contains("Cannot enqueue job"));
  EXPECT_EQ(one("SELECT status FROM systems WHERE name = 'alpha'"), "-1000");
  auto a = alerts();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].error, "redis down");
  auto calls = rec.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].jobName, "send_email_notification");
}

// ---- Failure recording -------------------------------------------------------------------------

TEST_F(SystemWritesTest, FailAndNotifyQueuesOneMailPerCallUnlessMarkedOrDisabled) {
  std::string id = sys(SystemStatusStarting);
  // in_transition and can_fail are set first so the test can see FailAndNotifyById clear both.
  exec("UPDATE systems SET in_transition = true, can_fail = true WHERE id = $1", {id});

  // Mailing is enabled with two recipients, which each mail job receives joined by a comma.
  auto enabled = lifecycleDao(true, {"a@example.com", "b@example.com"});
  ASSERT_TRUE(enabled.FailAndNotifyById(enqueuer_, id, std::nullopt, "terraform failed").ok());
  // Two calls without a mark each add an alert and each queue a mail.
  ASSERT_TRUE(enabled.FailAndNotifyById(enqueuer_, id, std::nullopt, "again").ok());
  Lifecycle l = lifecycle(id);
  EXPECT_EQ(l.status, SystemStatusFailed);
  EXPECT_FALSE(l.inTransition);
  EXPECT_FALSE(l.canFail);
  auto a = alerts();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].system, id);
  EXPECT_EQ(a[0].user, owner);
  EXPECT_EQ(a[0].severity, 200);
  EXPECT_EQ(a[0].message, "System failure.");
  EXPECT_EQ(a[0].error, "terraform failed");

  // Not unique: the mail job decides which of them still sends.
  auto mails = queued("send_email_notification");
  ASSERT_EQ(mails.size(), 2u);
  for (auto& job : mails) {
    EXPECT_EQ(job.argString("systemId"), id);
    EXPECT_EQ(job.argString("rcpt"), "a@example.com,b@example.com");
    EXPECT_EQ(job.argInt64("notificationType"), 100);
    EXPECT_FALSE(job.argError().has_value());
  }

  // A mark timestamp still records an alert, but no further mail is queued; the count stays at 2.
  ASSERT_TRUE(enabled.FailAndNotifyById(enqueuer_, id, db::Timestamp(1700000000s), "marked").ok());
  EXPECT_EQ(alerts().size(), 3u);
  EXPECT_EQ(queued("send_email_notification").size(), 2u);

  LogCapture cap;
  // With mailing disabled, no mail is queued and a log line reports the skipped mail.
  auto disabled = lifecycleDao(false);
  ASSERT_TRUE(disabled.FailAndNotifyById(enqueuer_, id, std::nullopt, "quiet").ok());
  EXPECT_TRUE(cap.contains("Email notification should be sent, but mailing is disabled"));
  EXPECT_EQ(queued("send_email_notification").size(), 2u);
}

TEST_F(SystemWritesTest, FailAndNotifyOfAnUnknownSystemRecordsAnOrphanAlertAndMails) {
  auto d = lifecycleDao(true);
  const std::string nobody = "00000000-0000-4000-8000-000000000003";
  // An unknown id still succeeds: the alert is stored with empty system and user, and a mail is
  // still queued.
  ASSERT_TRUE(d.FailAndNotifyById(enqueuer_, nobody, std::nullopt, "gone").ok());
  auto a = alerts();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].system, "");
  EXPECT_EQ(a[0].user, "");
  EXPECT_EQ(queued("send_email_notification").size(), 1u);
}

// A mail that cannot be queued is the caller's failure; the alert and the failed status stay.
TEST_F(SystemWritesTest, FailAndNotifyReturnsAFailedMailEnqueue) {
  auto d = lifecycleDao(true);
  std::string id = sys(SystemStatusStarting);
  work::RecordingEnqueuer rec;
  rec.failNext(Error("redis down"));
  LogCapture cap;
  // The mail enqueue fails, and the error comes back as the returned status while the failed
  // status and the alert remain.
  Status st = d.FailAndNotifyById(rec, id, std::nullopt, "boom");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "redis down");
  EXPECT_TRUE(cap.contains("Cannot enqueue email send"));
  EXPECT_EQ(lifecycle(id).status, SystemStatusFailed);
  EXPECT_EQ(alerts().size(), 1u);
}

// ---- Worker-side writes ------------------------------------------------------------------------

TEST_F(SystemWritesTest, StartedWritesTheRecordInTheCallersTransaction) {
  auto d = lifecycleDao();
  std::string id = sys(SystemStatusStarting);
  // These columns are set so the test can see Started rewrite them: config_toml_status goes from
  // 300 to 100, the mail mark is cleared, and the deadline is recomputed from interval 30.
  exec(
      "UPDATE systems SET in_transition = true, can_fail = true, config_toml_status = 300, "
      "failed_notification_sent_at = now_utc(), idle_timeout_interval = 30 WHERE id = $1",
      {id});
  auto found = d.FindById(id);
  ASSERT_TRUE(found.ok() && *found);
  // s is a copy of the loaded row; Started writes its edited addresses and cloud id.
  SystemDO s = **found;
  s.PublicIp = "3.3.3.3";
  s.PrivateIp.reset();
  s.CloudId = "i-42";

  {
    // Running Started in a transaction that is then rolled back leaves the status at Starting,
    // which shows the write goes only through the given transaction.
    auto tx = db_.begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(s.Started(*tx).ok());
    ASSERT_TRUE(tx->rollback().ok());
  }
  EXPECT_EQ(lifecycle(id).status, SystemStatusStarting);

  auto tx = db_.begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(s.Started(*tx).ok());
  ASSERT_TRUE(tx->commit().ok());
  // Expected: status 299, both flags cleared, mark cleared, the new public IP, private IP NULL,
  // cloud id i-42, config status 100, provisioned, and a deadline between now+29 and now+30
  // minutes.
  EXPECT_EQ(one("SELECT status || ' ' || in_transition || ' ' || can_fail || ' ' || "
                "(failed_notification_sent_at IS NULL) || ' ' || public_ip || ' ' || "
                "(private_ip IS NULL) || ' ' || cloud_id || ' ' || config_toml_status || ' ' || "
                "provisioned || ' ' || (idle_timeout > now_utc() + interval '29 minutes') || ' ' "
                "|| (idle_timeout <= now_utc() + interval '30 minutes') FROM systems WHERE id = $1",
                {id}),
            "299 false false true 3.3.3.3 true i-42 100 true true true");
}

// Which finishing writes clear the failure-mail mark: a system that fails again after a
// successful transition mails again, a failure repeated on a failed one does not.
TEST_F(SystemWritesTest, FinishingWritesAndTheFailureMailMark) {
  auto d = lifecycleDao();
  struct Case {
    const char* name;
    // Each finishing write runs on the loaded row inside a transaction that the test commits.
    std::function<Status(db::Tx&, const SystemDO&)> write;
    int status;
    bool markCleared;
  } cases[] = {
      {"stopped", [](db::Tx& tx, const SystemDO& s) { return s.Stopped(tx); }, 399, true},
      {"terminated", [](db::Tx& tx, const SystemDO& s) { return s.Terminated(tx); }, -199, true},
      {"failed", [](db::Tx& tx, const SystemDO& s) { return s.Failed(tx, "why"); }, -1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a Stopping row that is in transition, may fail and already carries
    // the mail mark.
    std::string id = sys(SystemStatusStopping);
    exec(
        "UPDATE systems SET in_transition = true, can_fail = true, "
        "failed_notification_sent_at = now_utc() WHERE id = $1",
        {id});
    auto found = d.FindById(id);
    ASSERT_TRUE(found.ok() && *found);
    auto tx = db_.begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.write(*tx, **found).ok());
    ASSERT_TRUE(tx->commit().ok());
    Lifecycle l = lifecycle(id);
    EXPECT_EQ(l.status, c.status);
    EXPECT_FALSE(l.inTransition);
    EXPECT_FALSE(l.canFail);
    // Stopped and Terminated clear the mark; Failed keeps it.
    EXPECT_EQ(one("SELECT failed_notification_sent_at IS NULL FROM systems WHERE id = $1", {id}),
              c.markCleared ? "t" : "f");
  }

  std::string id = sys(SystemStatusStarting);
  exec("UPDATE systems SET failed_notification_sent_at = now_utc() WHERE id = $1", {id});
  // Fail by id on a marked Starting row gives -1000 and keeps the mark, like Failed.
  ASSERT_TRUE(d.Fail(id, "why").ok());
  EXPECT_EQ(one("SELECT status || ' ' || (failed_notification_sent_at IS NULL) FROM systems "
                "WHERE id = $1",
                {id}),
            "-1000 false");
}

TEST_F(SystemWritesTest, UncheckedWritesAndTheirGuards) {
  auto d = lifecycleDao();
  std::string failed = sys(SystemStatusFailed);
  // StoppingById does not refuse a failed system: it sets Stopping and in transition, and clears
  // the addresses.
  ASSERT_TRUE(d.StoppingById(failed).ok());
  Lifecycle l = lifecycle(failed);
  EXPECT_EQ(l.status, SystemStatusStopping);
  EXPECT_TRUE(l.inTransition);
  EXPECT_TRUE(l.addressesCleared);

  std::string started = sys(SystemStatusStarted);
  // MarkSystemTerminating sets Terminating and clears the addresses of a started system.
  ASSERT_TRUE(d.MarkSystemTerminating(started).ok());
  l = lifecycle(started);
  EXPECT_EQ(l.status, SystemStatusTerminating);
  EXPECT_TRUE(l.addressesCleared);

  // A terminated machine keeps its status whatever a late query reports.
  std::string gone = sys(SystemStatusTerminated);
  exec("UPDATE systems SET vm_status = -199 WHERE id = $1", {gone});
  ASSERT_TRUE(d.SetVMStatusById(gone, VMStatusRunning).ok());
  EXPECT_EQ(one("SELECT vm_status FROM systems WHERE id = $1", {gone}), "-199");
  // A started system takes the running value, stored as 399.
  ASSERT_TRUE(d.SetVMStatusById(started, VMStatusRunning).ok());
  EXPECT_EQ(one("SELECT vm_status FROM systems WHERE id = $1", {started}), "399");

  // Scaling without a recorded target must not leave the system without an instance type.
  auto found = d.FindById(started);
  ASSERT_TRUE(found.ok() && *found);
  // The row was created without a scaling target, so Scaled returns an error.
  EXPECT_FALSE(d.Scaled(**found).ok());
  EXPECT_EQ(lifecycle(started).instanceType, small);

  // EnableManualFail sets can_fail on its own.
  ASSERT_TRUE(d.EnableManualFail(started).ok());
  EXPECT_TRUE(lifecycle(started).canFail);
  ASSERT_TRUE(d.SetProductStatusById(started, ProductStatusReady).ok());
  ASSERT_TRUE(d.SetCloudIdById(started, "vm-7").ok());
  ASSERT_TRUE(d.UpdateConfigTomlStatus(started, ConfigTomlStatusRebootRequired).ok());
  EXPECT_EQ(one("SELECT product_status || ' ' || cloud_id || ' ' || config_toml_status FROM "
                "systems WHERE id = $1",
                {started}),
            "300 vm-7 300");

  LogCapture cap;
  // The config text is stored verbatim, but the log line carries [FILTERED] in place of the
  // password value.
  ASSERT_TRUE(d.UpdateConfigTomlInDb(started, "[auth]\npassword = \"s3cr3t-value\"").ok());
  EXPECT_EQ(one("SELECT config_toml FROM systems WHERE id = $1", {started}),
            "[auth]\npassword = \"s3cr3t-value\"");
  EXPECT_TRUE(cap.contains("[FILTERED]"));
  EXPECT_FALSE(cap.contains("s3cr3t-value"));

  // An id that matches no row changes nothing and is no failure.
  const std::string nobody = "00000000-0000-4000-8000-000000000004";
  EXPECT_TRUE(d.StoppingById(nobody).ok());
  EXPECT_TRUE(d.Fail(nobody, "x").ok());
  EXPECT_TRUE(d.SetProductStatusById(nobody, 300).ok());
}

// ---- Idle deadline -----------------------------------------------------------------------------

TEST_F(SystemWritesTest, IdleDeadlineArithmetic) {
  auto d = lifecycleDao();
  // Each case: interval, deadline before (SQL), operation, and the deadline after as an offset
  // from the database clock at the call (nothing: unchanged).
  struct Case {
    const char* name;
    int interval;
    const char* deadline;
    std::function<Status(const std::string&)> op;
    // A null offset means the deadline must stay exactly as it was.
    const char* offset;
  } cases[] = {
      {"update keeps a later deadline", 60, "now_utc() + interval '3 hours'",
       [&](auto& id) { return d.UpdateIdleTimeout(id); }, nullptr},
      {"update pushes a passed deadline", 60, "now_utc() - interval '1 hour'",
       [&](auto& id) { return d.UpdateIdleTimeout(id); }, "60 minutes"},
      {"reset moves a later deadline back", 60, "now_utc() + interval '3 hours'",
       [&](auto& id) { return d.ResetIdleTimeout(id); }, "60 minutes"},
      {"reset with -1 gives a minute ago", -1, "'0001-01-01'",
       [&](auto& id) { return d.ResetIdleTimeout(id); }, "-1 minute"},
      {"update with -1 from the zero time", -1, "'0001-01-01'",
       [&](auto& id) { return d.UpdateIdleTimeout(id); }, "-1 minute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = sys(SystemStatusStarted);
    exec(std::string("UPDATE systems SET idle_timeout_interval = $1, idle_timeout = ") +
             c.deadline + " WHERE id = $2",
         {c.interval, id});
    // The database clock read before the call gives the lower bound; now_utc() at the check gives
    // the upper.
    std::string before = one("SELECT now_utc()::text");
    std::string deadlineBefore = one("SELECT idle_timeout::text FROM systems WHERE id = $1", {id});
    ASSERT_TRUE(c.op(id).ok());
    if (!c.offset) {
      EXPECT_EQ(one("SELECT idle_timeout::text FROM systems WHERE id = $1", {id}), deadlineBefore);
      continue;
    }
    // The check is before+offset <= deadline <= now+offset; with "60 minutes" the deadline must
    // fall within that hour-shifted window.
    EXPECT_EQ(one("SELECT idle_timeout >= $1::timestamp + $2::interval AND idle_timeout <= "
                  "now_utc() + $2::interval FROM systems WHERE id = $3",
                  {before, c.offset, id}),
              "t");
  }

  std::string id = sys(SystemStatusStarted);
  struct Add {
    double minutes;
    const char* result;
  } adds[] = {
      {90, "2030-01-01 01:30:00"}, {0.5, "2030-01-01 00:00:30"}, {-15, "2029-12-31 23:45:00"}};
  for (const auto& a : adds) {
    // The deadline is reset before each add, because each add builds on the stored value.
    exec("UPDATE systems SET idle_timeout = '2030-01-01 00:00:00' WHERE id = $1", {id});
    ASSERT_TRUE(d.AddToIdleTimeout(id, a.minutes).ok());
    EXPECT_EQ(one("SELECT idle_timeout::text FROM systems WHERE id = $1", {id}), a.result)
        << a.minutes;
  }

  // Editing the interval to 120 leaves the deadline at the last stored value, 23:45 from the -15
  // add.
  ASSERT_TRUE(d.EditIdleTimeoutInterval(id, 120).ok());
  EXPECT_EQ(
      one("SELECT idle_timeout_interval || ' ' || idle_timeout FROM systems WHERE id = $1", {id}),
      "120 2029-12-31 23:45:00");
}

TEST_F(SystemWritesTest, IdleTimeoutReachedOnlyOncePassed) {
  // IdleTimeoutReached works on an in-memory SystemDO, with no database, and logs the remaining
  // time along with the systemId.
  SystemDO s;
  s.Id = "sys-1";
  auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  LogCapture cap;
  // One millisecond under five minutes, so the logged remainder starts with 4m59. and the timeout
  // is not reached.
  s.IdleTimeout = now + 5min - 1ms;
  EXPECT_FALSE(s.IdleTimeoutReached());
  EXPECT_TRUE(cap.contains("Timeout in 4m59."));
  EXPECT_TRUE(cap.contains("\"systemId\":\"sys-1\""));
  // Two seconds past, the timeout is reached and the log shows a negative remainder.
  s.IdleTimeout = now - 2s;
  EXPECT_TRUE(s.IdleTimeoutReached());
  EXPECT_TRUE(cap.contains("Timeout in -2."));
}

}  // namespace
}  // namespace corvik::testing
