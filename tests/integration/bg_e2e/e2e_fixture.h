#pragma once
// The background jobs end to end: the real worker pool on the real PostgreSQL and Redis, the real
// Terraform driver running the stand-in terraform, the real AWS and Azure operations against the
// loopback clouds, the real readiness wait and product shell through the stand-in ssh and scp, the
// real product adapters against loopback Zul interfaces, Packer's stand-in, and the real mailer
// against aiosmtpd. Work is requested as the services request it and the tests wait until the
// pool has done it.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/bg/job_services.h"
#include "internal/bg/processor.h"
#include "internal/bg/systems_check.h"
#include "internal/db/dao/daos.h"
#include "internal/mailing/templates.h"
#include "internal/product/templates.h"
#include "internal/providers/packer/templates.h"
#include "internal/providers/terraform/templates.h"
#include "tests/integration/bg_e2e/fake_clouds.h"
#include "tests/integration/dao/lifecycle_fixture.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/smtp_sink.h"
#include "tests/support/wait.h"

namespace corvik::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::vector<std::string> textLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}
inline int fileMode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A Zul interface at one address: the sign-in sets the cookie the RPC calls need; `busy` makes an
// interpretation run.
class FakeZul {
 public:
  explicit FakeZul(const std::string& address)
      : http_(address, product::kZulPort, [this](const FakeRequest& r) { return handle(r); }) {}
  std::atomic<bool> busy{false};
  size_t rpcCalls(const std::string& method) const {
    size_t n = 0;
    for (const auto& r : http_.requests()) n += r.body.find(method) != std::string::npos;
    return n;
  }

 private:
  FakeResponse handle(const FakeRequest& r) {
    if (r.target.rfind("/login?", 0) == 0)
      return FakeResponse{200, "", {{"Set-Cookie", "session=zul; Path=/"}}};
    if (r.target != "/rpc" || r.header("Cookie") != "session=zul") return FakeResponse{401, ""};
    if (r.body.find("api_list_interpretations") != std::string::npos)
      return FakeResponse{200, busy ? R"({"id": 1, "result": [{"status": -1}]})"
                                    : R"({"id": 1, "result": [{"status": 1}]})"};
    return FakeResponse{200, R"({"id": 1, "result": {"models": [{"key": "m1", "status": 1}]}})"};
  }
  FakeHttp http_;
};

class BgE2eTest : public LifecycleTest {
 protected:
  static constexpr const char* kRemoteConfig = "authentication_method = \"local\"\n";

  void SetUp() override {
    LifecycleTest::SetUp();
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    ASSERT_TRUE(terraform::restoreTemplatesFromAssets().ok());
    ASSERT_TRUE(product::restoreAssets(product::kZulAssetsDir, product::kZulConfigTemplate).ok());
    ASSERT_TRUE(packer::restoreTemplatesFromAssets().ok());
    ASSERT_TRUE(mailing::restoreAssets().ok());

    const std::string fakes = std::string(CORVIK_SOURCE_DIR) + "/tests/fakes";
    oldPath_ = getenv("PATH");
    setenv("PATH", (fakes + ":" + oldPath_).c_str(), 1);
    setenv("FAKE_TERRAFORM_LOG", path("terraform.log").c_str(), 1);
    setenv("FAKE_TERRAFORM_OUTPUTS", path("outputs").c_str(), 1);
    setenv("FAKE_SSH_LOG", path("ssh.log").c_str(), 1);
    setenv("FAKE_SCP_REMOTE_ROOT", path("remote").c_str(), 1);
    setenv("FAKE_PACKER_LOG", path("packer.log").c_str(), 1);
    for (const char* v : {"FAKE_TERRAFORM_FAIL", "FAKE_TERRAFORM_SLEEP", "FAKE_SSH_FAIL",
                          "FAKE_SSH_HOST_KEY", "FAKE_PACKER_MODE", "FAKE_PACKER_ID"})
      unsetenv(v);
    ASSERT_TRUE(sink_.start(dir_.path()));

    dao::SystemSettings settings;
    settings.logsDir = path("logs");
    settings.mailing = {true, {"ops@example.com"}};
    settings.mailingOffsetHours = 24;
    daos_ = std::make_unique<dao::Daos>(db_, settings);

    services_ = std::make_unique<bg::JobServices>(*daos_, serviceOptions(settings));
    jobs_ = services_->systemJobs();
    bg::MaintenanceOptions maintenance = services_->maintenance();
    maintenance.fromName = "Corvik";
    maintenance.fromAddress = "corvik@example.com";
    maintenance.baseURL = "https://corvik.example.com/";
    maintenance.smtp = {.server = "127.0.0.1:" + std::to_string(sink_.port())};
    work::WorkerPoolOptions pool;
    // Quick hand-overs between jobs, but idle workers that do not spin: ten workers polling every
    // 20 ms cost these tests more than a core each under the sanitizers.
    pool.timings.beatPeriod = 100ms;
    pool.timings.moverTick = 50ms;
    pool.timings.observerWritePeriod = 100ms;
    pool.timings.sleepBackoffsMs = {0, 5, 10, 50, 100};
    pool_ = bg::initWorkProcessor(db_, redis_, enqueuer_, *daos_, pool, ns_, std::move(maintenance),
                                  jobs_);
  }

  void TearDown() override {
    if (pool_) pool_->stop();
    sink_.stop(SIGTERM);
    setenv("PATH", oldPath_.c_str(), 1);
    fs::current_path(old_);
  }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  // The stand-ins' settings, as wiring builds them from the service's settings, with the waits
  // shortened.
  bg::JobServiceOptions serviceOptions(const dao::SystemSettings& settings) {
    timing::CloudTimings cloud;
    cloud.awsInstanceWaitDelay = 1ms;
    cloud.awsKeyPairWaitDelay = 1ms;
    cloud.azurePollDefault = 1ms;
    cloud.azurePollRetry = {1ms, 2ms, 3ms};
    cloud.ec2RetryDelay = 1ms;
    cloud.cloudRequest = 5000ms;
    cloud.sshRetryDelay = 1ms;
    cloud.sshAttempts = 3;
    timing::ProductTimings product;
    product.readyTries = 3;
    product.readyDelay = 10ms;
    product.zulJobsRequestTimeout = 5000ms;

    bg::JobServiceOptions o;
    terraform::DriverOptions tf;
    tf.terraformPath = std::string(CORVIK_SOURCE_DIR) + "/tests/fakes/terraform";
    tf.system = settings;
    tf.awsOwner = "123456789012";
    tf.awsSgId = "sg-1";
    tf.awsSubnetId = "subnet-1";
    tf.awsPublicIpEnabled = true;
    tf.azureSubscriptionId = FakeAzure::kSubscription;
    tf.azureTenantId = FakeAzure::kTenant;
    tf.azureClientId = FakeAzure::kClient;
    tf.azureClientSecret = FakeAzure::kSecret;
    tf.azureRg = FakeAzure::kGroup;
    tf.azureLocation = "westeurope";
    tf.azureSubnet = "/subnets/sn";
    tf.azureSg = "/nsg/sg";
    tf.azurePublicIpEnabled = true;
    o.terraform = [tf] { return tf; };

    aws::AwsOptions a;
    a.ec2 = {.endpoint = ec2_.url(),
             .region = "eu-west-1",
             .credentials = {kAccessKey, "e2e/secret", ""},
             .requestTimeout = cloud.cloudRequest,
             .attempts = 2,
             .retryDelay = 1ms};
    a.owner = "123456789012";
    a.timings = cloud;
    o.aws = [a] { return a; };

    azure::AzureOptions z;
    z.arm.authorityHost = azure_.authorityUrl();
    z.arm.resourceManager = azure_.armUrl();
    z.arm.tenantId = FakeAzure::kTenant;
    z.arm.clientId = FakeAzure::kClient;
    z.arm.clientSecret = FakeAzure::kSecret;
    z.arm.subscriptionId = FakeAzure::kSubscription;
    z.arm.timings = cloud;
    z.resourceGroup = FakeAzure::kGroup;
    z.location = "westeurope";
    o.azure = [z] { return z; };

    packer::BuildOptions p;
    p.packerPath = std::string(CORVIK_SOURCE_DIR) + "/tests/fakes/packer";
    p.logsDir = path("logs");
    p.awsPackerInstanceType = "t3.large";
    p.azurePackerInstanceType = "Standard_D2s_v3";
    o.packer = [p] { return p; };

    o.ssh = {.retryDelay = cloud.sshRetryDelay, .attempts = cloud.sshAttempts};
    o.products.timings = product;
    o.zulConfigSetting = "products.zul.config_toml_template_path";
    o.zulConfigPath = std::string(product::kZulAssetsDir) + "/" + product::kZulConfigTemplate;
    o.publicIpEnabled = [](const std::string&) { return true; };
    return o;
  }

  // ---- Waiting -------------------------------------------------------------------------------

  // Polls (bounded, so that a hung job fails the test instead of the run). A whole job chain runs
  // the stand-in programs one after another, which on a machine loaded several times over takes
  // well past 20 s; polling costs nothing while the chain is on time.
  static bool eventually(const std::function<bool()>& done) {
    return corvik::testing::eventually(done, 60s, 10ms);
  }

  // Every queued job done: none waiting in a list or in the retry set, none in progress. One
  // atomic look, so that a job moving from its list to a worker is not missed in between.
  bool queueIdle() {
    static const std::string script = R"lua(
for _, k in ipairs(redis.call('keys', ARGV[1] .. ':jobs:*')) do
  if redis.call('type', k).ok == 'list' then return 0 end
end
return redis.call('zcard', ARGV[1] .. ':retry') == 0 and 1 or 0
)lua";
    auto reply = redis_.get()->command({"EVAL", script, "0", ns_});
    return reply.ok() && reply->integer == 1;
  }
  // The system out of transition and the pool idle; its status then.
  int settled(const std::string& id) {
    EXPECT_TRUE(eventually([&] { return !lifecycle(id).inTransition && queueIdle(); }))
        << "system " << id << " still in transition or jobs still running";
    return lifecycle(id).status;
  }

  // ---- Redis ---------------------------------------------------------------------------------

  int64_t zcard(const std::string& key) {
    auto reply = redis_.get()->command({"ZCARD", key});
    return reply.ok() ? reply->integer : -1;
  }
  // The namespace's keys under a prefix, such as "unique:".
  std::vector<std::string> keys(const std::string& prefix) {
    auto reply = redis_.get()->command({"KEYS", ns_ + ":" + prefix + "*"});
    std::vector<std::string> out;
    if (reply.ok())
      for (const auto& e : reply->elements) out.push_back(e.str);
    return out;
  }
  // Nothing left behind in Redis by finished jobs: no unique marker, no retry, no dead job.
  void expectRedisClean() {
    EXPECT_TRUE(keys("unique:").empty());
    EXPECT_EQ(zcard(work::redisKeyRetry(ns_)), 0);
    EXPECT_EQ(zcard(work::redisKeyDead(ns_)), 0);
  }

  // ---- Files and logs ------------------------------------------------------------------------

  // The stand-in terraform's calls for one system: "<template dir> <subcommand>", in order.
  std::vector<std::string> terraformCalls(const std::string& systemId) {
    std::vector<std::string> out;
    const std::string templates = (dir_.path() / "assets/terraform_assets/templates/").string();
    for (const auto& line : textLines(readFile(path("terraform.log")))) {
      if (line.find(systemId) == std::string::npos) continue;
      size_t colon = line.find(':');
      std::string dir = line.substr(0, colon);
      if (dir.rfind(templates, 0) == 0) dir = dir.substr(templates.size());
      std::istringstream args(line.substr(colon + 1));
      std::string sub;
      args >> sub;
      out.push_back(dir + " " + sub);
    }
    return out;
  }
  void clearLog(const std::string& name) { std::ofstream(path(name), std::ios::trunc); }
  // ssh and scp calls, program and the target operand only: "ssh ubuntu@127.0.90.1".
  std::vector<std::string> remoteCalls() {
    std::vector<std::string> out;
    for (const auto& line : textLines(readFile(path("ssh.log")))) {
      std::istringstream fields(line);
      std::string prog, f, target;
      std::getline(fields, prog, '\t');
      while (std::getline(fields, f, '\t'))
        if (f.find('@') != std::string::npos) target = f;
      out.push_back(prog + " " + target);
    }
    return out;
  }

  // What terraform apply records for a machine of that cloud: its addresses and its id.
  void machineOutputs(const std::string& cloud, const std::string& privateIp,
                      const std::string& publicIp, const std::string& cloudId) {
    std::ofstream out(path("outputs"), std::ios::trunc);
    out << "provision private_ip_address " << privateIp << "\n";
    if (cloud == "aws") {
      out << "provision public_ip_address " << publicIp << "\nprovision cloud_id " << cloudId
          << "\n";
    } else {
      out << "provision cloud_id /subscriptions/" << FakeAzure::kSubscription << "/resourceGroups/"
          << FakeAzure::kGroup << "/providers/Microsoft.Compute/virtualMachines/" << cloudId
          << "\npip pip_id /publicIPAddresses/" << cloudId << "-ip\npip public_ip_address "
          << publicIp << "\n";
    }
  }
  // The Zul configuration the machine at that address holds.
  void remoteConfig(const std::string& cloud, const std::string& address) {
    std::string user = cloud == "aws" ? "ubuntu" : "corvik";
    fs::path p = dir_.path() / "remote" / address / "home" / user / "zul-config/config.toml";
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << kRemoteConfig;
  }

  // ---- Mails ---------------------------------------------------------------------------------

  // The subjects of the mails the sink got, with their recipients.
  std::vector<std::string> mails() {
    std::vector<std::string> out;
    for (const auto& m : sink_.mails()) {
      std::string to;
      for (const auto& r : m["to"]) to += (to.empty() ? "" : ",") + r.get<std::string>();
      out.push_back(m["parsed"]["subject"].get<std::string>() + " -> " + to);
    }
    return out;
  }

  // The text parts of the mail the sink got n-th (from 1).
  std::string mailText(int n) {
    auto m = nlohmann::json::parse(readFile(sink_.dir() / (std::to_string(n) + ".json")));
    std::string out;
    for (const auto& part : m["parsed"]["parts"])
      if (part.contains("text")) out += part["text"].get<std::string>();
    return out;
  }

  // ---- Systems -------------------------------------------------------------------------------

  struct Machine {
    std::string cloud, name, address, publicIp, cloudId;
  };
  // A new Zul system as the system service creates one: the row, then the create job, with its
  // machine known to the cloud and its product answering (unless told not to) once Terraform
  // made it.
  std::string requestCreate(const Machine& m, const std::string& type, const std::string& img,
                            const std::string& who = "", bool productAnswers = true) {
    machineOutputs(m.cloud, m.address, m.publicIp, m.cloudId);
    remoteConfig(m.cloud, m.address);
    if (m.cloud == "aws") {
      ec2_.addInstance(m.cloudId, "");
    } else {
      azure_.addMachine(m.cloudId, "");
    }
    if (productAnswers) zuls_[m.address] = std::make_unique<FakeZul>(m.address);
    auto owner = daos_->user.FindById(who.empty() ? this->owner : who);
    if (!owner.ok() || !*owner) throw std::runtime_error("no owner");
    auto id =
        daos_->system.Create(m.name, type, img, 100, 60, **owner, {}, std::nullopt, enqueuer_);
    if (!id.ok()) throw std::runtime_error(id.error().text());
    return *id;
  }

  std::string text(const std::string& id, const std::string& column) {
    return one("SELECT coalesce(" + column + "::text, '') FROM systems WHERE id = $1", {id});
  }
  int sessions(const std::string& id, bool open) {
    return std::stoi(one(open ? "SELECT count(*) FROM sessions WHERE system = $1 AND stop IS NULL"
                              : "SELECT count(*) FROM sessions WHERE system = $1 AND stop IS NOT "
                                "NULL",
                         {id}));
  }
  std::vector<std::string> alertTexts(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& a : alerts())
      if (a.system == id) out.push_back(a.message + "|" + std::to_string(a.severity));
    return out;
  }
  void runSystemsCheck() { bg::SystemsCheck{db_, *daos_, enqueuer_, jobs_}.run(); }

  TempDir dir_;
  fs::path old_;
  std::string oldPath_;
  SmtpSink sink_;
  FakeEc2 ec2_;
  FakeAzure azure_;
  std::map<std::string, std::unique_ptr<FakeZul>> zuls_;
  std::unique_ptr<dao::Daos> daos_;
  std::unique_ptr<bg::JobServices> services_;
  bg::SystemJobOptions jobs_;
  std::unique_ptr<work::WorkerPool> pool_;
};

}  // namespace corvik::testing
