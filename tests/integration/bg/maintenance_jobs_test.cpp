/*
 * Integration tests for the maintenance job handlers: image builds and deletes, notification
 * mails, user clean-up and Packer image builds. They run on the LifecycleTest database with a Daos
 * whose mailing is switched on. Each handler gets a bg::Context made from the fixture's queue,
 * database, Redis and namespace together with the Daos and MaintenanceOptions, and the tests
 * change the options' image operations, SMTP server and URLs per case. An SMTP sink captures sent
 * mail, and a fake packer executable, steered by FAKE_PACKER_MODE, plays each build outcome.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/bg/job_services.h"
#include "internal/bg/maintenance_jobs.h"
#include "internal/bg/processor.h"
#include "internal/db/dao/daos.h"
#include "internal/mailing/templates.h"
#include "internal/providers/packer/build.h"
#include "internal/providers/packer/templates.h"
#include "tests/integration/dao/lifecycle_fixture.h"
#include "tests/support/process.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/wait.h"

namespace corvik::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class MaintenanceJobsTest : public LifecycleTest {
 protected:
  // Mailing is enabled with one ops recipient, and the Daos is rebuilt over the fixture's database
  // with those settings.
  void SetUp() override {
    LifecycleTest::SetUp();
    dao::SystemSettings settings;
    settings.mailing = {true, {"ops@example.com"}};
    daos_ = std::make_unique<dao::Daos>(db_, settings);
  }
  // Built on each call, so every handler run gets the options_ as set just before it.
  bg::Context context() { return bg::Context{enqueuer_, db_, redis_, ns_, *daos_, options_}; }
  work::Job job(const std::string& name, work::Q args) {
    work::Job j;
    j.name = name;
    // A random 12-hex-digit id for each job.
    j.id = randomHex(12);
    j.args = std::move(args);
    return j;
  }
  std::string imageWithStatus(int status) {
    std::string id = image("zul");
    exec("UPDATE images SET status = $1 WHERE id = $2", {status, id});
    return id;
  }
  int imageStatus(const std::string& id) {
    return std::stoi(one("SELECT status FROM images WHERE id = $1", {id}));
  }

  bg::MaintenanceOptions options_;
  std::unique_ptr<dao::Daos> daos_;
  TempDir dir_;
  SmtpSink sink_;
};

TEST_F(MaintenanceJobsTest, ImageJobsTurnOperationFailuresIntoTheImageStatus) {
  struct Case {
    const char* job;
    int before;
    bool operationOk;
    int after;
    bool called;
  };
  // delete_image moves an image from -100 to -199 on success; any failed operation gives Failed. A
  // build of an already available image is skipped without calling the operation.
  const Case cases[] = {
      {"build_image", dao::ImageStatusBuilding, true, dao::ImageStatusBuilding, true},
      {"build_image", dao::ImageStatusBuilding, false, dao::ImageStatusFailed, true},
      {"build_image", dao::ImageStatusAvailable, true, dao::ImageStatusAvailable, false},
      {"delete_image", -100, true, -199, true},
      {"delete_image", -100, false, dao::ImageStatusFailed, true},
  };
  for (const Case& c : cases) {
    bool called = false;
    // One lambda serves as both build and delete operation; it records that it ran and fails on
    // demand.
    auto op = [&](const dao::ImageDO&) -> Status {
      called = true;
      return c.operationOk ? Status{} : Status(fail("cloud said no"));
    };
    options_.buildImage = op;
    options_.deleteImage = op;
    std::string id = imageWithStatus(c.before);
    LogCapture logs;
    auto j = job(c.job, {{"imageId", id}});
    Status st = std::string(c.job) == "build_image" ? bg::buildImageHandler(context(), j)
                                                    : bg::deleteImageHandler(context(), j);
    EXPECT_TRUE(st.ok()) << c.job << " " << c.before;  // only a failed status write is retried
    EXPECT_EQ(imageStatus(id), c.after) << c.job << " " << c.before;
    EXPECT_EQ(called, c.called);
    if (!c.called) {
      // The skipped build logs the image's current status rather than failing.
      EXPECT_TRUE(logs.contains("Image has status 299."));
    }
  }
  // A vanished image ends the job as done.
  auto gone = job("build_image", {{"imageId", "00000000-0000-4000-8000-000000000009"}});
  EXPECT_TRUE(bg::buildImageHandler(context(), gone).ok());
}

TEST_F(MaintenanceJobsTest, MailJobSendsOneMessageToEveryRecipientAndRecordsIt) {
  // The working directory moves into the temp dir before the assets are restored and is put back
  // at the end of the test.
  ASSERT_TRUE(std::filesystem::create_directories(dir_.path() / "work"));
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path() / "work");
  ASSERT_TRUE(mailing::restoreAssets().ok());
  ASSERT_TRUE(sink_.start(dir_.path()));
  options_.fromName = "Corvik";
  options_.fromAddress = "corvik@example.com";
  options_.baseURL = "https://corvik.example.com/";
  // Mail goes to the local sink's port, so sent messages can be read back with sink_.mails().
  options_.smtp = {.server = "127.0.0.1:" + std::to_string(sink_.port())};
  std::string id = sys(dao::SystemStatusFailed);

  auto send = [&](int64_t type) {
    auto j = job(
        "send_email_notification",
        {{"systemId", id}, {"notificationType", type}, {"rcpt", "a@example.com,b@example.com"}});
    return bg::emailNotificationHandler(context(), j);
  };
  ASSERT_TRUE(send(dao::NotificationTypeVMStatusUnknown).ok());
  auto mails = sink_.mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& mail = mails[0];
  EXPECT_EQ(mail["to"], nlohmann::json({"a@example.com", "b@example.com"}));
  // The body is quoted-printable: undo the soft line breaks before looking for the link.
  std::string body = mail["data"];
  // Each pass removes one "=\r\n" soft break, e.g. "syst=\r\nems" becomes "systems".
  for (size_t p; (p = body.find("=\r\n")) != std::string::npos;) body.erase(p, 3);
  // The closing quote checks that the link ends right after the id, with one slash between the
  // base URL and "systems".
  EXPECT_THAT(body, HasSubstr("https://corvik.example.com/systems/" + id + "\""));
  // Sending records the time on the system; that time is what the next send checks against the
  // offset.
  EXPECT_EQ(
      one("SELECT unknown_vm_status_notification_sent_at IS NOT NULL FROM systems WHERE id = $1",
          {id}),
      "t");

  // A second mail of that kind within the offset is discarded.
  LogCapture logs;
  ASSERT_TRUE(send(dao::NotificationTypeVMStatusUnknown).ok());
  EXPECT_TRUE(logs.contains("Offset between mail transmissions not reached"));
  EXPECT_EQ(sink_.mails().size(), 1u);

  // A notification kind of 999 and a job without rcpt both fail the handler instead of being
  // discarded.
  EXPECT_FALSE(send(999).ok());  // an unknown kind fails at once
  auto noRcpt =
      job("send_email_notification", {{"systemId", id}, {"notificationType", int64_t{100}}});
  EXPECT_FALSE(bg::emailNotificationHandler(context(), noRcpt).ok());
  std::filesystem::current_path(old);
}

TEST_F(MaintenanceJobsTest, UserCleanUpTerminatesSystemsThenMarksTheUserDeleted) {
  // A user with status -999 and no systems goes straight to -1000 on the first run.
  std::string lonely = user("lonely", -999);
  auto run = [&](const std::string& userId) {
    auto j = job("check_destroy_transitioning_systems", {{"userId", userId}});
    return bg::checkDestroyTransitioningHandler(context(), j);
  };
  ASSERT_TRUE(run(lonely).ok());
  EXPECT_EQ(one("SELECT status FROM users WHERE id = $1", {lonely}), "-1000");

  std::string leaving = user("leaving", -999);
  std::string started = sys(dao::SystemStatusStarted, "", leaving);
  std::string failed = sys(dao::SystemStatusFailed, "", leaving);
  std::string gone = sys(dao::SystemStatusTerminated, "", leaving);
  ASSERT_TRUE(run(leaving).ok());
  EXPECT_EQ(lifecycle(started).status, dao::SystemStatusTerminating);
  EXPECT_TRUE(lifecycle(started).inTransition);
  EXPECT_EQ(lifecycle(failed).status, dao::SystemStatusTerminating);
  EXPECT_EQ(lifecycle(gone).status, dao::SystemStatusTerminated);
  // Only systems that are not already terminated get a destroy job and move to Terminating in
  // transition.
  EXPECT_EQ(queuedFor("destroy_system", started), 1);
  EXPECT_EQ(queuedFor("destroy_system", failed), 1);
  EXPECT_EQ(queuedFor("destroy_system", gone), 0);
  // While any of its systems remain, the user keeps status -999.
  EXPECT_EQ(one("SELECT status FROM users WHERE id = $1", {leaving}), "-999");
  auto conn = redis_.get();
  auto scheduled = conn->command({"ZCARD", work::redisKeyScheduled(ns_)});
  ASSERT_TRUE(scheduled.ok());
  // Exactly one job sits on the scheduled set after this run.
  EXPECT_EQ(scheduled->integer, 1);

  // While the destroys run the user stays; once every system is terminated it goes.
  ASSERT_TRUE(run(leaving).ok());
  // Systems already in transition get no further destroy job.
  EXPECT_EQ(queuedFor("destroy_system", started), 1);  // no second destroy while in transition
  // The systems are moved straight to -199, out of transition, in place of running their destroy
  // jobs.
  exec("UPDATE systems SET status = -199, in_transition = false WHERE owner = $1", {leaving});
  ASSERT_TRUE(run(leaving).ok());
  EXPECT_EQ(one("SELECT status FROM users WHERE id = $1", {leaving}), "-1000");
}

TEST_F(MaintenanceJobsTest, PackerBuildsRecordStatusAndCloudIdentifier) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  ASSERT_TRUE(packer::restoreTemplatesFromAssets().ok());
  // The builder writes image statuses through the image data-access object, so the database shows
  // each outcome.
  bg::ImageStatuses statuses(daos_->image);
  packer::BuildOptions opts;
  opts.packerPath = std::string(CORVIK_SOURCE_DIR) + "/tests/fakes/packer";
  opts.logsDir = (dir_.path() / "logs").string();
  opts.awsPackerInstanceType = "t3.large";
  // The builder gets its options through a callable that copies opts when called, not through a
  // copy made here.
  packer::ImageBuilder builder([&] { return opts; }, statuses);
  options_.buildImage = [&](const dao::ImageDO& i) {
    return builder.build(
        {.id = i.Id, .cloud = i.Cloud, .product = i.Product, .version = i.Version});
  };
  struct Case {
    const char* mode;
    int status;
    const char* cloudId;  // empty: none stored
  };
  // Only "artifact" ends Available with a cloud identifier. A failing run, a run without artifact
  // and one cut off by the time limit all end Failed with none stored.
  const Case cases[] = {{"artifact", dao::ImageStatusAvailable, "ami-0abc"},
                        {"fail", dao::ImageStatusFailed, ""},
                        {"noartifact", dao::ImageStatusFailed, ""},
                        {"sleep", dao::ImageStatusFailed, ""}};
  for (const Case& c : cases) {
    // The fake packer reads its mode from the environment; the final argument overwrites the
    // previous case's value.
    setenv("FAKE_PACKER_MODE", c.mode, 1);
    // A short time limit only for the build that never ends: the others are to end on their own,
    // however long a busy machine takes to run the stand-in.
    opts.buildTimeoutUnit = c.mode == std::string("sleep") ? std::chrono::nanoseconds(500ms)
                                                           : std::chrono::nanoseconds(1h);
    std::string id = imageWithStatus(dao::ImageStatusBuilding);
    // The identifier is cleared, so any value read afterwards was stored by this build.
    exec("UPDATE images SET cloud_identifier = NULL WHERE id = $1", {id});
    auto j = job("build_image", {{"imageId", id}});
    // Build failures end up in the image status, so the handler itself returns ok in every mode.
    EXPECT_TRUE(bg::buildImageHandler(context(), j).ok()) << c.mode;
    EXPECT_EQ(imageStatus(id), c.status) << c.mode;
    EXPECT_EQ(one("SELECT coalesce(cloud_identifier, '') FROM images WHERE id = $1", {id}),
              c.cloudId)
        << c.mode;
  }
  // The mode variable and the working directory are reset so later tests see neither.
  unsetenv("FAKE_PACKER_MODE");
  std::filesystem::current_path(old);
}

TEST(MaintenanceJobs, SystemLinkHasOneSlashBeforeSystems) {
  // Any number of trailing slashes on the base URL, including none, gives one slash before
  // "systems".
  EXPECT_EQ(bg::systemUrl("https://c.example.com///", "42"), "https://c.example.com/systems/42");
  EXPECT_EQ(bg::systemUrl("https://c.example.com", "42"), "https://c.example.com/systems/42");
}

}  // namespace
}  // namespace corvik::testing
