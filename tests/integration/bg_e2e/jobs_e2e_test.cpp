#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/integration/bg_e2e/e2e_fixture.h"

namespace corvik::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One cloud's view of the machines for the shared scenarios.
struct CloudView {
  std::string cloud;
  std::string small, large;  // instance type ids
  std::string largeName;     // the large type's cloud identifier
  std::string image;
};

using V = std::vector<std::string>;

class JobsE2eTest : public BgE2eTest {
 protected:
  CloudView aws() { return {"aws", small, large, "large-id", zulImage}; }
  CloudView azure() {
    return {"azure", instanceType("az-small", 1.0, 2, "azure"),
            instanceType("az-large", 4.0, 8, "azure"), "az-large-id", image("zul", "azure")};
  }
  // The machine's power state as the cloud holds it: "running" or "stopped".
  std::string power(const Machine& m) {
    if (m.cloud == "aws") return ec2_.instance(m.cloudId).state;
    std::string p = azure_.machine(m.cloudId).power;
    return p == "deallocated" ? "stopped" : p;
  }
  std::string size(const Machine& m) {
    return m.cloud == "aws" ? ec2_.instance(m.cloudId).type : azure_.machine(m.cloudId).size;
  }
  std::vector<std::string> cloudCalls(const std::string& cloud) {
    return cloud == "aws" ? ec2_.calls() : azure_.calls();
  }
  void clearCalls() {
    ec2_.clearCalls();
    azure_.clearCalls();
    clearLog("terraform.log");
    clearLog("ssh.log");
  }
  // The Terraform runs that change something, "<template dir> <apply|destroy>".
  std::vector<std::string> terraformChanges(const std::string& id) {
    std::vector<std::string> out;
    for (auto& c : terraformCalls(id))
      if (c.find(" apply") != std::string::npos || c.find(" destroy") != std::string::npos)
        out.push_back(c);
    return out;
  }
  // A started system through the create job; the checks of the create itself are the chain's.
  std::string started(const Machine& m, const CloudView& v, const std::string& who = "") {
    std::string id = requestCreate(m, v.small, v.image, who);
    EXPECT_EQ(settled(id), dao::SystemStatusStarted);
    return id;
  }
  std::vector<fs::path> localFiles(const std::string& id) {
    return {dir_.path() / "data/systems" / id, dir_.path() / "terraform/states" / id,
            dir_.path() / "logs/systems" / id, dir_.path() / "tmp/systems" / id};
  }
};

// ---- A system's whole life, on each cloud ------------------------------------------------------

TEST_F(JobsE2eTest, CreateStopStartRebootReconfigureScaleDestroyOnEachCloud) {
  int n = 0;
  for (const CloudView& v : {aws(), azure()}) {
    SCOPED_TRACE(v.cloud);
    ++n;
    const std::string name = "life" + std::to_string(n);
    const Machine m{v.cloud, name, "127.0.91." + std::to_string(n),
                    "203.0.113." + std::to_string(n),
                    v.cloud == "aws" ? "i-0e2e" + std::to_string(n) : "corvik-" + name};
    const bool onAws = v.cloud == "aws";
    clearCalls();

    // Create: Terraform makes the machine, SSH and the product answer, the system is started.
    std::string id = requestCreate(m, v.small, v.image);
    ASSERT_EQ(settled(id), dao::SystemStatusStarted);
    std::string keyPair = "corvik-keypair-" + name + "-" + id;
    EXPECT_EQ(text(id, "vm_status"), std::to_string(dao::VMStatusRunning));
    EXPECT_EQ(text(id, "product_status"), std::to_string(dao::ProductStatusReady));
    EXPECT_EQ(text(id, "private_ip"), m.address);
    EXPECT_EQ(text(id, "public_ip"), m.publicIp);
    EXPECT_EQ(text(id, "cloud_id"), m.cloudId);
    EXPECT_EQ(text(id, "config_toml"), kRemoteConfig);  // read back from the machine
    EXPECT_EQ(one("SELECT count(*) FROM zul_models WHERE system = $1 AND key = 'm1'", {id}), "1");
    EXPECT_EQ(sessions(id, true), 1);
    EXPECT_EQ(terraformChanges(id),
              (onAws ? V{"aws apply", "zul apply"}
                     : V{"azure/public_ip apply", "azure apply", "zul apply"}));
    EXPECT_EQ(cloudCalls(v.cloud),
              (onAws ? V{"ImportKeyPair " + keyPair, "DescribeKeyPairs " + keyPair} : V{}));
    if (onAws) {
      EXPECT_TRUE(ec2_.hasKeyPair(keyPair));
    }
    const std::string user = onAws ? "ubuntu@" : "corvik@";
    EXPECT_THAT(remoteCalls(),
                ElementsAre("ssh " + user + m.address, "scp " + user + m.address + ":/home/" +
                                                           user.substr(0, user.size() - 1) +
                                                           "/zul-config/config.toml"));
    // The system's own key, its host-key record, its state and run logs; no secrets file left.
    fs::path keys = dir_.path() / "data/systems" / id;
    EXPECT_EQ(fileMode(keys / "id_rsa"), 0600);
    EXPECT_TRUE(fs::exists(keys / "id_rsa.pub"));
    fs::path tmp = dir_.path() / "tmp/systems" / id;
    EXPECT_EQ(readFile(tmp / "known_hosts"), m.address + " key-1\n");
    for (const auto& e : fs::directory_iterator(tmp))
      EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("tf-"))) << e.path();
    EXPECT_FALSE(fs::exists(tmp / "provisioning"));
    EXPECT_TRUE(fs::exists(dir_.path() / "terraform/states" / id / "provision.tfstate"));
    EXPECT_TRUE(fs::exists(dir_.path() / "logs/systems" / id / "apply-provision-out.log"));
    // Secrets went to Terraform in private variable files, never on its command line.
    int varFiles = 0;
    for (const auto& l : textLines(readFile(path("terraform.log.varfiles")))) {
      if (l.rfind("== ", 0) == 0) {
        ++varFiles;
        EXPECT_THAT(l, EndsWith(" 600"));
      }
    }
    EXPECT_GT(varFiles, 0);
    EXPECT_THAT(readFile(path("terraform.log.cmdline")), Not(HasSubstr(FakeAzure::kSecret)));
    if (!onAws) {
      EXPECT_THAT(readFile(path("terraform.log.varfiles")), HasSubstr(FakeAzure::kSecret));
    }
    // The product's configuration went up from a private file.
    EXPECT_THAT(readFile(path("terraform.log.uploads")),
                HasSubstr((tmp / "provisioning/config.toml").string() + " 600"));
    EXPECT_EQ(power(m), "running");
    expectRedisClean();

    // Stop: the machine stops, the session ends.
    clearCalls();
    ASSERT_TRUE(daos_->system.StopById(enqueuer_, id).ok());
    EXPECT_EQ(settled(id), dao::SystemStatusStopped);
    EXPECT_EQ(text(id, "vm_status"), std::to_string(dao::VMStatusDeallocated));
    EXPECT_EQ(text(id, "product_status"), std::to_string(dao::ProductStatusVMUnavailable));
    EXPECT_EQ(power(m), "stopped");
    EXPECT_EQ(sessions(id, true), 0);
    EXPECT_EQ(sessions(id, false), 1);
    EXPECT_EQ(cloudCalls(v.cloud),
              (onAws ? V{"StopInstances " + m.cloudId, "DescribeInstances " + m.cloudId,
                         "DescribeInstances " + m.cloudId}
                     : V{"POST virtualMachines/" + m.cloudId + "/deallocate"}));
    EXPECT_THAT(terraformChanges(id), IsEmpty());
    expectRedisClean();

    // Start: the machine runs again, a new session, the readiness checks again.
    clearCalls();
    ASSERT_TRUE(daos_->system.StartById(enqueuer_, id).ok());
    EXPECT_EQ(settled(id), dao::SystemStatusStarted);
    EXPECT_EQ(power(m), "running");
    EXPECT_EQ(sessions(id, true), 1);
    std::string session = one("SELECT id FROM sessions WHERE system = $1 AND stop IS NULL", {id});
    EXPECT_EQ(cloudCalls(v.cloud),
              (onAws ? V{"StartInstances " + m.cloudId, "DescribeInstances " + m.cloudId,
                         "DescribeInstances " + m.cloudId}
                     : V{"POST virtualMachines/" + m.cloudId + "/start"}));
    EXPECT_THAT(remoteCalls(), Contains("ssh " + user + m.address));
    EXPECT_THAT(terraformChanges(id), IsEmpty());
    expectRedisClean();

    // Reboot: stop and start, the session goes on.
    clearCalls();
    ASSERT_TRUE(daos_->system.RebootById(enqueuer_, id).ok());
    EXPECT_EQ(settled(id), dao::SystemStatusStarted);
    EXPECT_EQ(power(m), "running");
    EXPECT_EQ(one("SELECT id FROM sessions WHERE system = $1 AND stop IS NULL", {id}), session);
    EXPECT_EQ(cloudCalls(v.cloud),
              (onAws ? V{"StopInstances " + m.cloudId, "DescribeInstances " + m.cloudId,
                         "DescribeInstances " + m.cloudId, "StartInstances " + m.cloudId,
                         "DescribeInstances " + m.cloudId, "DescribeInstances " + m.cloudId}
                     : V{"POST virtualMachines/" + m.cloudId + "/deallocate",
                         "POST virtualMachines/" + m.cloudId + "/start"}));
    expectRedisClean();

    // A new configuration, as the system service stores it: it goes up to the machine, then a
    // product restart is required.
    clearCalls();
    const std::string edited = "authentication_method = \"ldap\"\n";
    ASSERT_TRUE(daos_->system.UpdateConfigTomlInDb(id, edited).ok());
    ASSERT_TRUE(daos_->system.UpdateConfigTomlStatus(id, dao::ConfigTomlStatusUploading).ok());
    ASSERT_TRUE(enqueuer_.enqueue("upload_config_toml", work::Q{{"systemId", id}}).ok());
    EXPECT_TRUE(eventually([&] {
      return text(id, "config_toml_status") ==
                 std::to_string(dao::ConfigTomlStatusRebootRequired) &&
             queueIdle();
    }));
    const fs::path remoteFile = dir_.path() / "remote" / m.address / "home" /
                                user.substr(0, user.size() - 1) / "zul-config/config.toml";
    EXPECT_EQ(readFile(remoteFile), edited);
    EXPECT_THAT(remoteCalls(),
                ElementsAre("scp " + user + m.address + ":" +
                            remoteFile.string().substr(
                                (dir_.path() / "remote" / m.address).string().size())));
    EXPECT_FALSE(fs::exists(tmp / "edit-config"));  // the private copy is gone
    expectRedisClean();

    // Product restart: the restart command, then the readiness checks; the machine's file is
    // read back.
    clearCalls();
    ASSERT_TRUE(daos_->system.RestartZulById(enqueuer_, id).ok());
    EXPECT_EQ(settled(id), dao::SystemStatusStarted);
    EXPECT_THAT(readFile(path("ssh.log")), HasSubstr("sudo systemctl restart zul"));
    EXPECT_EQ(text(id, "config_toml"), edited);
    EXPECT_THAT(cloudCalls(v.cloud), IsEmpty());
    EXPECT_EQ(one("SELECT id FROM sessions WHERE system = $1 AND stop IS NULL", {id}), session);
    expectRedisClean();

    // Scale, from stopped: the cloud holds the new size, the row the new type.
    ASSERT_TRUE(daos_->system.StopById(enqueuer_, id).ok());
    ASSERT_EQ(settled(id), dao::SystemStatusStopped);
    clearCalls();
    ASSERT_TRUE(daos_->system.Scaling(enqueuer_, id, v.large).ok());
    EXPECT_EQ(settled(id), dao::SystemStatusStopped);
    EXPECT_EQ(lifecycle(id).instanceType, v.large);
    EXPECT_EQ(lifecycle(id).newInstanceType, "");
    EXPECT_EQ(size(m), v.largeName);
    EXPECT_EQ(cloudCalls(v.cloud), (onAws ? V{"ModifyInstanceAttribute " + m.cloudId}
                                          : V{"PUT virtualMachines/" + m.cloudId}));
    expectRedisClean();

    // Destroy: Terraform removes the machine, the cloud's leftovers go, the local files too.
    clearCalls();
    ASSERT_TRUE(daos_->system.TerminateById(enqueuer_, id).ok());
    EXPECT_EQ(settled(id), dao::SystemStatusTerminated);
    EXPECT_EQ(text(id, "vm_status"), std::to_string(dao::VMStatusTerminated));
    EXPECT_EQ(sessions(id, true), 0);
    EXPECT_EQ(sessions(id, false), 2);
    EXPECT_EQ(terraformChanges(id),
              (onAws ? V{"aws destroy"} : V{"azure destroy", "azure/public_ip destroy"}));
    if (onAws) {
      EXPECT_THAT(cloudCalls(v.cloud), ElementsAre("DeleteKeyPair " + keyPair));
      EXPECT_FALSE(ec2_.hasKeyPair(keyPair));
    } else {
      EXPECT_THAT(cloudCalls(v.cloud), ElementsAre("GET networkInterfaces/" + m.cloudId + "-nic",
                                                   "PUT networkInterfaces/" + m.cloudId + "-nic",
                                                   "DELETE disks/" + m.cloudId + "-osdisk1"));
      EXPECT_FALSE(azure_.nic(m.cloudId + "-nic")["properties"]["ipConfigurations"][0]["properties"]
                       .contains("publicIPAddress"));
    }
    for (const auto& p : localFiles(id)) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_THAT(alertTexts(id), IsEmpty());
    expectRedisClean();
  }
  EXPECT_THAT(mails(), IsEmpty());
}

// ---- The periodic check ------------------------------------------------------------------------

// A system that failed once its machine ran keeps the machine running until the check stops it; a
// cloud that refuses the stop leaves the system failed with a warning and its mail.
TEST_F(JobsE2eTest, PeriodicCheckDeallocatesAFailedSystemsMachine) {
  struct Case {
    CloudView view;
    bool cloudRefuses;
  };
  const Case cases[] = {{aws(), false}, {azure(), true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view.cloud);
    ++n;
    const std::string name = "failed" + std::to_string(n);
    const Machine m{c.view.cloud, name, "127.0.93." + std::to_string(n), "203.0.113.9",
                    c.view.cloud == "aws" ? "i-0fa1" + std::to_string(n) : "corvik-" + name};
    size_t mailsBefore = mails().size();

    // The product never answers: the create fails once the machine runs.
    std::string id = requestCreate(m, c.view.small, c.view.image, "", false);
    EXPECT_EQ(settled(id), dao::SystemStatusFailed);
    EXPECT_THAT(alertTexts(id),
                ElementsAre("System failure.|" + std::to_string(dao::SeverityError)));
    EXPECT_EQ(power(m), "running");
    EXPECT_EQ(text(id, "vm_status"), std::to_string(dao::VMStatusRunning));
    EXPECT_EQ(sessions(id, true), 0);  // rolled back with the failed wait
    ASSERT_EQ(mails().size(), mailsBefore + 1);
    EXPECT_EQ(mails().back(), "System failure -> ops@example.com");
    EXPECT_THAT(mailText(static_cast<int>(mails().size())),
                HasSubstr("https://corvik.example.com/systems/" + id));
    EXPECT_NE(text(id, "failed_notification_sent_at"), "");

    if (c.cloudRefuses) {
      c.view.cloud == "aws" ? ec2_.refuse("StopInstances") : azure_.refuse("deallocate");
    }
    runSystemsCheck();
    EXPECT_EQ(settled(id), dao::SystemStatusFailed);
    if (!c.cloudRefuses) {
      EXPECT_EQ(power(m), "stopped");
      EXPECT_EQ(text(id, "vm_status"), std::to_string(dao::VMStatusDeallocated));
      EXPECT_EQ(sessions(id, true), 0);
      EXPECT_EQ(alertTexts(id).size(), 1u);
      EXPECT_EQ(mails().size(), mailsBefore + 1);
      // A deallocated machine is left alone by the next pass.
      c.view.cloud == "aws" ? ec2_.clearCalls() : azure_.clearCalls();
      runSystemsCheck();
      EXPECT_TRUE(eventually([&] { return queueIdle(); }));
      EXPECT_EQ(lifecycle(id).status, dao::SystemStatusFailed);
      EXPECT_THAT(cloudCalls(c.view.cloud), Not(Contains(HasSubstr("Stop"))));
      EXPECT_THAT(cloudCalls(c.view.cloud), Not(Contains(HasSubstr("deallocate"))));
    } else {
      EXPECT_EQ(power(m), "running");
      EXPECT_EQ(text(id, "vm_status"), std::to_string(dao::VMStatusRunning));
      EXPECT_THAT(alertTexts(id),
                  Contains("Unable to stop failed VM.|" + std::to_string(dao::SeverityWarning)));
      ASSERT_EQ(mails().size(), mailsBefore + 2);
      EXPECT_EQ(mails().back(), "Failed to deallocate VM -> ops@example.com");
    }
    ec2_.allowAll();
    azure_.allowAll();
    expectRedisClean();
  }
}

TEST_F(JobsE2eTest, PeriodicCheckStopsAnIdleSystemAndExtendsABusyOne) {
  const CloudView v = aws();
  const Machine idle{"aws", "idle", "127.0.94.1", "203.0.113.41", "i-0id1e"};
  const Machine busy{"aws", "busy", "127.0.94.2", "203.0.113.42", "i-0b05y"};
  std::string idleId = started(idle, v);
  std::string busyId = started(busy, v);
  zuls_[busy.address]->busy = true;
  exec("UPDATE systems SET idle_timeout = now_utc() - interval '5 minutes'");
  ec2_.clearCalls();
  // The models seen while the creates waited came before their sessions were committed.
  EXPECT_EQ(one("SELECT count(*) FROM zul_models WHERE session IS NULL"), "2");

  runSystemsCheck();
  EXPECT_EQ(settled(idleId), dao::SystemStatusStopped);
  EXPECT_EQ(settled(busyId), dao::SystemStatusStarted);
  EXPECT_EQ(power(idle), "stopped");
  EXPECT_EQ(power(busy), "running");
  EXPECT_EQ(sessions(idleId, false), 1);
  EXPECT_EQ(sessions(busyId, true), 1);
  // The busy system got its interval (60 minutes) from now; the idle one asked its product too.
  EXPECT_EQ(one("SELECT idle_timeout > now_utc() + interval '55 minutes' FROM systems "
                "WHERE id = $1",
                {busyId}),
            "t");
  // The check's model refresh gave them their sessions.
  EXPECT_EQ(one("SELECT count(*) FROM zul_models JOIN sessions ON sessions.id = zul_models.session "
                "WHERE sessions.system = zul_models.system"),
            "2");
  EXPECT_GE(zuls_[idle.address]->rpcCalls("api_list_interpretations"), 1u);
  EXPECT_GE(zuls_[busy.address]->rpcCalls("api_list_interpretations"), 1u);
  // Both machine states were read before the decisions.
  EXPECT_THAT(ec2_.calls(), Contains("DescribeInstances " + busy.cloudId));
  EXPECT_THAT(ec2_.calls(), Contains("StopInstances " + idle.cloudId));
  EXPECT_THAT(ec2_.calls(), Not(Contains("StopInstances " + busy.cloudId)));
  EXPECT_THAT(alerts(), IsEmpty());
  expectRedisClean();
}

// A machine the cloud no longer knows: a warning at every pass, the mail once a day.
TEST_F(JobsE2eTest, PeriodicCheckReportsAMachineGoneFromTheCloud) {
  const Machine m{"aws", "vanished", "127.0.97.1", "203.0.113.71", "i-0601e"};
  std::string id = started(m, aws());
  ASSERT_TRUE(daos_->system.StopById(enqueuer_, id).ok());
  ASSERT_EQ(settled(id), dao::SystemStatusStopped);
  ec2_.removeInstance(m.cloudId);

  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    runSystemsCheck();
    EXPECT_TRUE(eventually([&] { return queueIdle(); }));
    EXPECT_EQ(lifecycle(id).status, dao::SystemStatusStopped);
    EXPECT_EQ(text(id, "vm_status"), std::to_string(dao::VMStatusUnknown));
    EXPECT_EQ(alertTexts(id),
              V(pass, "Unable to sync VM state.|" + std::to_string(dao::SeverityWarning)));
    EXPECT_THAT(mails(), ElementsAre("Unknown VM status -> ops@example.com"));
  }
  expectRedisClean();
}

// ---- Maintenance jobs --------------------------------------------------------------------------

TEST_F(JobsE2eTest, DeletedUsersSystemsAreDestroyed) {
  std::string leaver = user("leaver");
  const CloudView a = aws(), z = azure();
  const Machine onAws{"aws", "leaver1", "127.0.95.1", "203.0.113.51", "i-0dead1"};
  const Machine onAzure{"azure", "leaver2", "127.0.95.2", "203.0.113.52", "corvik-leaver2"};
  std::string first = started(onAws, a, leaver);
  std::string second = started(onAzure, z, leaver);
  ASSERT_TRUE(daos_->system.StopById(enqueuer_, second).ok());
  ASSERT_EQ(settled(second), dao::SystemStatusStopped);
  clearCalls();

  ASSERT_TRUE(daos_->user.Lock(leaver).ok());
  ASSERT_TRUE(daos_->user.Deleting(enqueuer_, leaver).ok());
  EXPECT_EQ(settled(first), dao::SystemStatusTerminated);
  EXPECT_EQ(settled(second), dao::SystemStatusTerminated);
  EXPECT_THAT(ec2_.calls(), ElementsAre("DeleteKeyPair corvik-keypair-leaver1-" + first));
  EXPECT_THAT(azure_.deleted(), Contains("disks/corvik-leaver2-osdisk1"));
  for (const auto& id : {first, second})
    for (const auto& p : localFiles(id)) EXPECT_FALSE(fs::exists(p)) << p;
  // The user goes once its systems are gone, at the check's next run, a minute later.
  EXPECT_EQ(one("SELECT status FROM users WHERE id = $1", {leaver}),
            std::to_string(dao::UserStatusDeleting));
  auto scheduled =
      redis_.get()->command({"ZRANGE", work::redisKeyScheduled(ns_), "0", "-1", "WITHSCORES"});
  ASSERT_TRUE(scheduled.ok());
  ASSERT_EQ(scheduled->elements.size(), 2u);
  EXPECT_THAT(scheduled->elements[0].str, HasSubstr(leaver));
  EXPECT_GT(std::stoll(scheduled->elements[1].str), time(nullptr) + 50);
  // That run, now instead of in a minute.
  ASSERT_TRUE(
      enqueuer_.enqueue(dao::kJobCheckDestroyTransitioningSystems, work::Q{{"userId", leaver}})
          .ok());
  EXPECT_TRUE(eventually([&] {
    return one("SELECT status FROM users WHERE id = $1", {leaver}) ==
           std::to_string(dao::UserStatusDeleted);
  }));
  EXPECT_THAT(alerts(), IsEmpty());
  EXPECT_TRUE(keys("unique:").empty());
}

TEST_F(JobsE2eTest, ImageIsBuiltAndDeletedOnEachCloud) {
  struct Case {
    std::string cloud, artifact, cloudId;
  };
  const std::string azureImage = std::string("/subscriptions/") + FakeAzure::kSubscription +
                                 "/resourceGroups/" + FakeAzure::kGroup +
                                 "/providers/Microsoft.Compute/images/zul-e2e";
  const Case cases[] = {{"aws", "eu-west-1:ami-0e2e", "ami-0e2e"},
                        {"azure", azureImage, azureImage}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cloud);
    std::string id = image("zul", c.cloud, "zul e2e " + c.cloud);
    exec("UPDATE images SET status = $1, cloud_identifier = NULL, locked = true WHERE id = $2",
         {dao::ImageStatusNotYetBuilt, id});
    setenv("FAKE_PACKER_ID", c.artifact.c_str(), 1);
    auto status = [&] { return std::stoi(one("SELECT status FROM images WHERE id = $1", {id})); };

    auto img = daos_->image.FindById(id);
    ASSERT_TRUE(img.ok() && *img);
    ASSERT_TRUE((*img)->Build(daos_->image, enqueuer_).ok());
    EXPECT_TRUE(eventually([&] { return status() != dao::ImageStatusBuilding && queueIdle(); }));
    EXPECT_EQ(status(), dao::ImageStatusAvailable);
    EXPECT_EQ(one("SELECT cloud_identifier FROM images WHERE id = $1", {id}), c.cloudId);
    std::vector<std::string> args = textLines(readFile(path("packer.log")));
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], "build");
    EXPECT_THAT(args, Contains("zul.json"));

    if (c.cloud == "aws") ec2_.addImage(c.cloudId, "snap-0e2e");
    ec2_.clearCalls();
    azure_.clearCalls();
    img = daos_->image.FindById(id);
    ASSERT_TRUE(img.ok() && *img);
    ASSERT_TRUE((*img)->Delete(daos_->image, enqueuer_).ok());
    EXPECT_TRUE(eventually([&] { return status() != dao::ImageStatusDeleting && queueIdle(); }));
    EXPECT_EQ(status(), dao::ImageStatusDeleted);
    if (c.cloud == "aws") {
      EXPECT_THAT(ec2_.calls(), ElementsAre("DescribeImages ami-0e2e", "DeregisterImage ami-0e2e",
                                            "DeleteSnapshot snap-0e2e"));
      EXPECT_THAT(ec2_.deletedSnapshots(), ElementsAre("snap-0e2e"));
    } else {
      EXPECT_THAT(azure_.calls(), ElementsAre("DELETE images/zul-e2e"));
    }
    expectRedisClean();
  }
}

// ---- The failure path ------------------------------------------------------------------------

// A Terraform run that fails outright: the machine state is read once more, then the failure
// path (alert, failed status, the failure mail); the run's log stays for the operator.
TEST_F(JobsE2eTest, FailedTerraformRunFailsTheSystem) {
  struct Case {
    CloudView view;
    int vmStatus;        // as the cloud tells it afterwards
    std::string runLog;  // of the first run, the one that failed
  };
  // Without a state AWS cannot name the instance; Azure finds no machine of that name.
  const Case cases[] = {{aws(), dao::VMStatusUnknown, "apply-provision-out.log"},
                        {azure(), dao::VMStatusTerminated, "apply-pip-out.log"}};
  setenv("FAKE_TERRAFORM_FAIL", "apply", 1);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view.cloud);
    ++n;
    const std::string name = "broken" + std::to_string(n);
    const Machine m{c.view.cloud, name, "127.0.96." + std::to_string(n), "203.0.113.61",
                    c.view.cloud == "aws" ? "i-0bad" + std::to_string(n) : "corvik-gone"};
    size_t mailsBefore = mails().size();
    std::string id = requestCreate(m, c.view.small, c.view.image);
    EXPECT_EQ(settled(id), dao::SystemStatusFailed);
    EXPECT_EQ(text(id, "vm_status"), std::to_string(c.vmStatus));
    EXPECT_THAT(alertTexts(id),
                ElementsAre("System failure.|" + std::to_string(dao::SeverityError)));
    EXPECT_EQ(sessions(id, true), 0);
    ASSERT_EQ(mails().size(), mailsBefore + 1);
    EXPECT_EQ(mails().back(), "System failure -> ops@example.com");
    std::string runLog = readFile(dir_.path() / "logs/systems" / id / c.runLog);
    EXPECT_THAT(runLog, HasSubstr("fake terraform was told to fail apply"));
    expectRedisClean();
  }
}

}  // namespace
}  // namespace corvik::testing
