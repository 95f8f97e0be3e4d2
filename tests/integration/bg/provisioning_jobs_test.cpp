#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/integration/bg/system_jobs_fixture.h"

namespace corvik::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Reads a whole file into a string; a file that cannot be opened yields an empty string.
std::string fileText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProvisioningJobsTest : public SystemJobsTest {};

TEST_F(ProvisioningJobsTest, CreateRunsEveryStepAndEndsStartedWithAnOpenSession) {
  std::string id = transitioning(dao::SystemStatusInitializing);
  ASSERT_TRUE(run(bg::createSystemHandler, "create_system", id).ok());

  // publicIp is absent because publicIpClouds_ starts empty, so no cloud gets the public-address
  // step.
  EXPECT_THAT(rec_.calls, ElementsAre("importKeyPair", "apply", "privateIp", "cloudId",
                                      "waitForSsh", "waitForReady"));
  Lifecycle l = lifecycle(id);
  EXPECT_EQ(l.status, dao::SystemStatusStarted);
  EXPECT_FALSE(l.inTransition);
  EXPECT_FALSE(l.canFail);
  EXPECT_EQ(column(id, "vm_status"), dao::VMStatusRunning);
  EXPECT_EQ(column(id, "product_status"), dao::ProductStatusReady);
  EXPECT_EQ(text(id, "cloud_id"), "i-0123");
  EXPECT_EQ(text(id, "private_ip"), "10.1.1.1");
  EXPECT_EQ(text(id, "public_ip"), "");  // public addresses off for both clouds
  EXPECT_EQ(openSessions(id), 1);
  // The session this job opened was not committed during the wait: the product, which stores
  // models over other connections, got none.
  EXPECT_THAT(product_.sessions, ElementsAre(""));
  // A key pair of its own, in the row and on disk, made before the AWS import.
  std::string publicKey = text(id, "public_key");
  EXPECT_THAT(publicKey, HasSubstr("ssh-rsa "));
  EXPECT_EQ(keyAtImport_, publicKey);
  // The path is relative to dir_ because SetUp made it the working directory.
  EXPECT_EQ(fileText(dir_.path() / "data/systems" / id / "id_rsa.pub"), publicKey);
  EXPECT_THAT(text(id, "private_key"), HasSubstr("BEGIN RSA PRIVATE KEY"));
  EXPECT_TRUE(alertMessages(id).empty());
  EXPECT_TRUE(mails(id).empty());
}

// Which systems get a key pair of their own and an AWS key-pair import.
TEST_F(ProvisioningJobsTest, KeyPairsByObjectVersionAndCloud) {
  struct Case {
    const char* name;
    int objectVersion;
    bool keysStored;
    const char* cloud;
    bool newKeys;
    bool imported;
  };
  // A version 2 system with no stored keys gets new ones, and stored keys are kept. Version 1 gets
  // none but is still imported on AWS, and Azure is never imported.
  const Case cases[] = {
      {"version 2 without keys", 2, false, "aws", true, true},
      {"version 2 with both keys", 2, true, "aws", false, true},
      {"version 1", 1, false, "aws", false, true},
      {"azure", 2, true, "azure", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // rec_ lives across cases, so an earlier case's calls would make called() true.
    rec_.calls.clear();
    std::string img = image("zul", c.cloud);
    std::string id = transitioning(dao::SystemStatusInitializing, img, c.objectVersion);
    if (c.keysStored) {
      // The placeholder key lets the check below tell a freshly generated key from a kept one.
      exec("UPDATE systems SET public_key = 'ssh-rsa OLD', private_key = 'OLD' WHERE id = $1",
           {id});
    }
    ASSERT_TRUE(run(bg::createSystemHandler, "create_system", id).ok());
    EXPECT_EQ(lifecycle(id).status, dao::SystemStatusStarted);
    std::string key = text(id, "public_key");
    // For example, a kept "ssh-rsa OLD" gives false, as does an empty column.
    EXPECT_EQ(key != "" && key != "ssh-rsa OLD", c.newKeys) << key;
    EXPECT_EQ(fs::exists(dir_.path() / "data/systems" / id / "id_rsa"), c.newKeys);
    EXPECT_EQ(rec_.called("importKeyPair"), c.imported);
  }
}

TEST_F(ProvisioningJobsTest, PublicAddressFollowsTheSystemsOwnCloud) {
  struct Case {
    const char* cloud;
    std::set<std::string> enabled;
    const char* publicIp;
  };
  // An address is set only when the system's own cloud is enabled; for example, azure with only
  // aws enabled reads "".
  const Case cases[] = {
      {"aws", {"aws"}, "52.9.9.9"},
      {"azure", {"aws"}, ""},
      {"azure", {"azure"}, "52.9.9.9"},
      {"aws", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cloud);
    // Read at call time by the publicIpEnabled lambda, so each case's set applies to its own run.
    publicIpClouds_ = c.enabled;
    std::string id = transitioning(dao::SystemStatusInitializing, image("zul", c.cloud));
    ASSERT_TRUE(run(bg::createSystemHandler, "create_system", id).ok());
    EXPECT_EQ(text(id, "public_ip"), c.publicIp);
    EXPECT_EQ(text(id, "private_ip"), "10.1.1.1");
  }
}

// Every failing step ends the system failed through the failure path, as done, with no open
// session left behind.
TEST_F(ProvisioningJobsTest, CreateStepFailuresFailTheSystem) {
  struct Case {
    const char* step;
    bool synced;        // Terraform failures read the machine state once
    int productStatus;  // where the product status stands afterwards
  };
  // Steps before the machine exists leave the product status at WaitingForVM, and later steps at
  // WaitingForProduct.
  const Case cases[] = {
      {"importKeyPair", false, dao::ProductStatusWaitingForVM},
      {"apply", true, dao::ProductStatusWaitingForVM},
      {"publicIp", false, dao::ProductStatusWaitingForProduct},
      {"privateIp", false, dao::ProductStatusWaitingForProduct},
      {"cloudId", false, dao::ProductStatusWaitingForProduct},
      {"waitForSsh", false, dao::ProductStatusWaitingForProduct},
      {"waitForReady", false, dao::ProductStatusWaitingForProduct},
  };
  // Enables the public address on the default image's cloud, so that the publicIp case has a step
  // to fail.
  publicIpClouds_ = {"aws"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    rec_.calls.clear();
    // failWith uses emplace, which keeps an existing entry, so stale failures must be cleared.
    rec_.failures.clear();
    failWith(c.step, std::string(c.step) + " broke");
    std::string id = transitioning(dao::SystemStatusInitializing);
    // The handler reports success even when a step fails: the failure is recorded on the system
    // and the job is not retried.
    ASSERT_TRUE(run(bg::createSystemHandler, "create_system", id).ok());
    Lifecycle l = lifecycle(id);
    EXPECT_EQ(l.status, dao::SystemStatusFailed);
    EXPECT_FALSE(l.inTransition);
    EXPECT_THAT(alertMessages(id),
                ElementsAre("System failure.|200|" + std::string(c.step) + " broke"));
    EXPECT_THAT(mails(id), ElementsAre(dao::NotificationTypeSystemFailed));
    EXPECT_EQ(openSessions(id), 0);
    EXPECT_EQ(rec_.called("sync"), c.synced);
    EXPECT_EQ(column(id, "product_status"), c.productStatus);
  }
}

TEST_F(ProvisioningJobsTest, InterruptedApplyGoesBackToTheQueueUntouched) {
  // An interrupted error is returned to the caller instead of taking the failure path, so the job
  // can go back to the queue.
  rec_.failures.emplace("apply", utils::interruptedError());
  std::string id = transitioning(dao::SystemStatusInitializing);
  Status st = run(bg::createSystemHandler, "create_system", id);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(utils::isInterrupted(st.error()));
  Lifecycle l = lifecycle(id);
  EXPECT_EQ(l.status, dao::SystemStatusInitializing);
  EXPECT_TRUE(l.inTransition);
  EXPECT_TRUE(alertMessages(id).empty());
  EXPECT_TRUE(mails(id).empty());
  EXPECT_FALSE(rec_.called("sync"));
}

TEST_F(ProvisioningJobsTest, AFailRequestDuringTheProductWaitIsNotOverwritten) {
  std::string id = transitioning(dao::SystemStatusInitializing);
  // The hook rewrites the row while waitForReady runs; the handler must then leave Failing in
  // place rather than write Started.
  failingAt("waitForReady");
  ASSERT_TRUE(run(bg::createSystemHandler, "create_system", id).ok());
  EXPECT_EQ(lifecycle(id).status, dao::SystemStatusFailing);
  EXPECT_EQ(column(id, "product_status"), dao::ProductStatusReady);
  EXPECT_EQ(openSessions(id), 1);  // committed; a later stop or destroy closes it
  EXPECT_TRUE(alertMessages(id).empty());
}

TEST_F(ProvisioningJobsTest, MissingSystemEndsAsDoneAndMissingArgumentIsRetried) {
  LogCapture logs;
  EXPECT_TRUE(
      run(bg::createSystemHandler, "create_system", "00000000-0000-0000-0000-000000000000").ok());
  EXPECT_TRUE(logs.contains("Cannot find system"));
  work::Job j;
  j.name = "create_system";
  j.id = "abc";
  j.args = work::Q{};
  EXPECT_FALSE(bg::createSystemHandler(ctx(), j).ok());
  EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(ProvisioningJobsTest, StartEndsStartedWithANewSession) {
  std::string id = transitioning(dao::SystemStatusStarting);
  ASSERT_TRUE(run(bg::startSystemHandler, "start_system", id).ok());
  // Unlike create, start neither imports keys nor runs apply.
  EXPECT_THAT(rec_.calls,
              ElementsAre("start", "privateIp", "cloudId", "waitForSsh", "waitForReady"));
  EXPECT_EQ(lifecycle(id).status, dao::SystemStatusStarted);
  EXPECT_EQ(openSessions(id), 1);
}

TEST_F(ProvisioningJobsTest, StartFailingInTheCloudLogsAndFailsTheSystem) {
  failWith("start", "instance refused");
  std::string id = transitioning(dao::SystemStatusStarting);
  LogCapture logs;
  // The handler returns ok here too; the failure shows in the row and the alert.
  ASSERT_TRUE(run(bg::startSystemHandler, "start_system", id).ok());
  EXPECT_EQ(lifecycle(id).status, dao::SystemStatusFailed);
  EXPECT_THAT(alertMessages(id), ElementsAre("System failure.|200|instance refused"));
  EXPECT_TRUE(logs.contains("instance refused"));
  // The failed start stops the sequence before the product wait.
  EXPECT_FALSE(rec_.called("waitForReady"));
  EXPECT_EQ(openSessions(id), 0);
}

}  // namespace
}  // namespace corvik::testing
