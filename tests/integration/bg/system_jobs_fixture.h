#pragma once
// The system jobs against the real database and queue, with stand-ins for Terraform, the clouds,
// SSH and the products that record their calls and fail on request.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/bg/processor.h"
#include "internal/bg/system_jobs.h"
#include "internal/db/dao/daos.h"
#include "internal/product/adapters.h"
#include "internal/providers/terraform/driver.h"
#include "internal/utils/exec.h"
#include "tests/integration/dao/lifecycle_fixture.h"

namespace corvik::testing {

// The calls of every stand-in, in order, and the steps told to fail ("apply", "stop", ...).
struct Recorder {
  std::vector<std::string> calls;
  // One entry per step name; a step absent here succeeds.
  std::map<std::string, Error> failures;
  std::map<std::string, std::function<void(const dao::SystemDO&)>> hooks;  // run at the call

  // The name is recorded first and the hook runs before the failure check. A failing step
  // therefore still shows in calls, and its hook can change the database before the error is
  // returned.
  Status step(const std::string& name, const dao::SystemDO& s) {
    calls.push_back(name);
    if (auto h = hooks.find(name); h != hooks.end()) h->second(s);
    if (auto f = failures.find(name); f != failures.end()) return f->second;
    return {};
  }
  // Linear scan of the trace; order and repeats do not matter here.
  bool called(const std::string& name) const {
    for (const auto& c : calls) {
      if (c == name) return true;
    }
    return false;
  }
};

class FakeTerraform final : public terraform::Driver {
 public:
  explicit FakeTerraform(Recorder& r) : r_(r) {}
  Status Apply(const std::string&, dao::SystemDO& s) override { return r_.step("apply", s); }
  Status Refresh(const std::string&, const dao::SystemDO& s) override {
    return r_.step("refresh", s);
  }
  Status Destroy(const std::string&, const dao::SystemDO& s) override {
    return r_.step("destroy", s);
  }
  Result<std::string> PublicIP(const std::string&, const dao::SystemDO& s) override {
    // A failure set for the step is returned as the error, and otherwise the fixed value is
    // returned.
    if (Status st = r_.step("publicIp", s); !st.ok()) return st.error();
    return std::string("52.9.9.9");
  }
  Result<std::string> PrivateIP(const std::string&, const dao::SystemDO& s) override {
    if (Status st = r_.step("privateIp", s); !st.ok()) return st.error();
    return std::string("10.1.1.1");
  }
  Result<std::string> CloudId(const std::string&, const dao::SystemDO& s) override {
    if (Status st = r_.step("cloudId", s); !st.ok()) return st.error();
    return std::string("i-0123");
  }

 private:
  Recorder& r_;
};

class FakeCloud final : public cloud::CloudOperations {
 public:
  explicit FakeCloud(Recorder& r) : r_(r) {}
  Status StartSystem(const cloud::Deadline&, dao::SystemDO& s) override {
    return r_.step("start", s);
  }
  Status StopSystem(const cloud::Deadline&, dao::SystemDO& s) override {
    return r_.step("stop", s);
  }
  Status ScaleSystem(const cloud::Deadline&, dao::SystemDO& s) override {
    return r_.step("scale", s);
  }
  VmStatus SyncVMStatus(const cloud::Deadline&, dao::SystemDO& s) override {
    Status st = r_.step("sync", s);
    VmStatus out;
    // A failed sync reports Unknown with the error, and only a successful read writes s.VMStatus.
    out.status = st.ok() ? syncedStatus : dao::VMStatusUnknown;
    if (!st.ok()) out.error = st.error();
    if (st.ok()) s.VMStatus = out.status;  // as the clouds do: only a read state is stored
    return out;
  }
  Result<std::optional<std::string>> EnsureCloudId(dao::SystemDO& s) override {
    if (Status st = r_.step("ensureCloudId", s); !st.ok()) return st.error();
    // ensuredCloudId starts empty, so by default the system is left unchanged and an empty
    // optional is returned.
    if (ensuredCloudId) s.CloudId = ensuredCloudId;
    return ensuredCloudId;
  }
  Status DeleteImage(const cloud::Deadline&, const dao::ImageDO&) override { return {}; }

  // Tests may set this to control the state a successful sync reports.
  int32_t syncedStatus = dao::VMStatusRunning;
  std::optional<std::string> ensuredCloudId;

 private:
  Recorder& r_;
};

class FakeProduct final : public product::ProductAdapter {
 public:
  explicit FakeProduct(Recorder& r) : r_(r) {}
  Status WaitForReady(dao::SystemDO& s, const std::string& sessionId) override {
    // The session id is recorded before the step, so a failing wait still records it.
    sessions.push_back(sessionId);
    return r_.step("waitForReady", s);
  }
  Result<bool> IsIdle(dao::SystemDO& s, const std::string&) override {
    if (Status st = r_.step("isIdle", s); !st.ok()) return st.error();
    return idle;
  }
  Result<std::optional<std::vector<dao::ZULModelJSON>>> RefreshZULModels(
      dao::SystemDO&, const std::string&) override {
    // Not recorded: this call never appears in rec_.calls and cannot be made to fail.
    return std::optional<std::vector<dao::ZULModelJSON>>();
  }
  Status UploadConfigToml(dao::SystemDO& s) override { return r_.step("uploadConfig", s); }
  Status RestartZUL(dao::SystemDO& s) override { return r_.step("restartZul", s); }

  bool idle = true;
  std::vector<std::string> sessions;  // the session ids WaitForReady got

 private:
  Recorder& r_;
};

class SystemJobsTest : public LifecycleTest {
 protected:
  SystemJobsTest() : terraform_(rec_), cloud_(rec_), product_(rec_) {}

  void SetUp() override {
    LifecycleTest::SetUp();
    // The working directory is saved so that TearDown can restore it; afterwards, relative paths
    // such as data/systems resolve inside dir_.
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    dao::SystemSettings settings;
    settings.logsDir = (dir_.path() / "logs").string();
    // Mailing is enabled so that failure notifications are queued, which mails() inspects.
    settings.mailing = {true, {"ops@example.com"}};
    // Replaces the fixture's Daos with one carrying these settings; ctx() uses this one.
    daos_ = std::make_unique<dao::Daos>(db_, settings);

    jobs_.terraform = &terraform_;
    jobs_.cloud = &cloud_;
    jobs_.product = &product_;
    jobs_.importKeyPair = [this](const dao::SystemDO& s) {
      // Captures the key the system holds at import time for the tests to compare with the stored
      // key.
      keyAtImport_ = s.PublicKey.value_or("");
      return rec_.step("importKeyPair", s);
    };
    jobs_.deleteKeyPair = [this](const dao::SystemDO& s) { return rec_.step("deleteKeyPair", s); };
    jobs_.deleteDisk = [this](const cloud::Deadline&, const dao::SystemDO& s) {
      return rec_.step("deleteDisk", s);
    };
    jobs_.disassociateNetworkInterface = [this](const cloud::Deadline&, const dao::SystemDO& s) {
      return rec_.step("disassociate", s);
    };
    jobs_.waitForSshReady = [this](const dao::SystemDO& s) { return rec_.step("waitForSsh", s); };
    // publicIpClouds_ is read on each call, so by default no cloud gets a public address.
    jobs_.publicIpEnabled = [this](const std::string& cloud) {
      return publicIpClouds_.count(cloud) > 0;
    };
  }
  void TearDown() override { std::filesystem::current_path(old_); }

  // A new Context on each call, built over the current jobs_, so changes made to jobs_ before a
  // run are seen.
  bg::Context ctx() { return bg::Context{enqueuer_, db_, redis_, ns_, *daos_, {}, jobs_}; }

  work::Job job(const std::string& name, const std::string& systemId) {
    work::Job j;
    j.name = name;
    // A random id gives each job built in one test a different id.
    j.id = randomHex(12);
    j.args = work::Q{{"systemId", systemId}};
    return j;
  }
  Status run(Status (*handler)(const bg::Context&, work::Job&), const std::string& name,
             const std::string& systemId) {
    work::Job j = job(name, systemId);
    return handler(ctx(), j);
  }

  // A system in transition towards `status`, as the first half leaves it.
  std::string transitioning(int status, const std::string& img = "", int objectVersion = 2) {
    std::string id = system({.owner = owner,
                             .instanceType = small,
                             .image = img.empty() ? zulImage : img,
                             .name = "s" + randomHex(4),
                             .status = status,
                             .objectVersion = objectVersion});
    // Set by a separate statement after the row is created, so the system appears mid-operation.
    exec("UPDATE systems SET in_transition = true WHERE id = $1", {id});
    return id;
  }

  int column(const std::string& id, const std::string& name) {
    // The column name is pasted into the SQL; NULL reads 0 and the result is parsed with stoi.
    return std::stoi(one("SELECT coalesce(" + name + ", 0) FROM systems WHERE id = $1", {id}));
  }
  std::string text(const std::string& id, const std::string& name) {
    // The ::text cast lets any column type be compared as a string; NULL reads "".
    return one("SELECT coalesce(" + name + "::text, '') FROM systems WHERE id = $1", {id});
  }
  int openSessions(const std::string& id) {
    return std::stoi(one("SELECT count(*) FROM sessions WHERE system = $1 AND status = 100", {id}));
  }
  int closedSessions(const std::string& id) {
    // Same filter as openSessions but on status 200, and it also requires a stop time.
    return std::stoi(
        one("SELECT count(*) FROM sessions WHERE system = $1 AND status = 200 AND stop IS NOT NULL",
            {id}));
  }
  std::string openSession(const std::string& id) {
    return one(
        "SELECT coalesce(max(id::text), '') FROM sessions WHERE system = $1 AND status = 100",
        {id});
  }
  std::vector<std::string> alertMessages(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& a : alerts()) {
      if (a.system == id)
        out.push_back(a.message + "|" + std::to_string(a.severity) + "|" + a.error);
    }
    return out;
  }
  // The notification types of the mails queued for the system.
  std::vector<int64_t> mails(const std::string& id) {
    std::vector<int64_t> out;
    for (auto& j : queued("send_email_notification")) {
      // Only mail jobs whose systemId argument matches are kept, in queue order.
      if (j.argString("systemId") == id) out.push_back(j.argInt64("notificationType"));
    }
    return out;
  }
  void failWith(const std::string& step, const std::string& text) {
    // emplace leaves an earlier failure for the same step in place.
    rec_.failures.emplace(step, Error(text));
  }
  // Marks the system in the database as a user's fail request would, when `step` runs.
  void failingAt(const std::string& step, int status = dao::SystemStatusFailing) {
    rec_.hooks[step] = [this, status](const dao::SystemDO& s) {
      // The hook writes through the fixture's own connection, so the handler sees the change only
      // when it rereads the row.
      exec("UPDATE systems SET status = $1, in_transition = true WHERE id = $2", {status, s.Id});
    };
  }

  TempDir dir_;
  std::filesystem::path old_;
  std::unique_ptr<dao::Daos> daos_;
  Recorder rec_;
  FakeTerraform terraform_;
  FakeCloud cloud_;
  FakeProduct product_;
  std::set<std::string> publicIpClouds_;
  std::string keyAtImport_;
  bg::SystemJobOptions jobs_;
};

}  // namespace corvik::testing
