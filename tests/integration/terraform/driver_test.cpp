// The driver against the stand-in terraform (tests/fakes/terraform) over the real template tree:
// the stand-in fails a run when a variable that the directory declares got no value.
#include "internal/providers/terraform/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/providers/terraform/templates.h"
#include "internal/utils/exec.h"
#include "internal/utils/interrupt.h"
#include "tests/support/test_env.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace corvik::terraform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using corvik::testing::readFile;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

int modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

struct FakeProducts : ProductConfigSource {
  std::map<std::string, dao::SystemDO> systems;
  Result<std::string> configTomlTemplateContent() override { return std::string("[zul]\n"); }
  Result<std::string> withStorageParams(const std::string& content,
                                        const dao::SystemDO& storage) override {
    return content + "storage = \"" + storage.Id + "\"\n";
  }
  Result<std::optional<dao::SystemDO>> findSystem(const std::string& id) override {
    auto it = systems.find(id);
    if (it == systems.end()) return std::optional<dao::SystemDO>();
    return std::optional<dao::SystemDO>(it->second);
  }
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    ASSERT_TRUE(restoreTemplatesFromAssets().ok());
    std::ofstream("id.pub") << "ssh-rsa AAAA";
    std::ofstream("id") << "private";
    log_ = dir_.path() / "calls.log";
    setenv("FAKE_TERRAFORM_LOG", log_.c_str(), 1);
    setenv("FAKE_TERRAFORM_OUTPUTS", (dir_.path() / "outputs").c_str(), 1);
    unsetenv("FAKE_TERRAFORM_FAIL");
    unsetenv("FAKE_TERRAFORM_SLEEP");
    std::ofstream(dir_.path() / "outputs")
        << "provision public_ip_address 203.0.113.7\n"
           "provision private_ip_address 10.0.0.7\n"
           "provision cloud_id /subscriptions/s/resourceGroups/rg/providers/"
           "Microsoft.Compute/virtualMachines/corvik-alpha\n"
           "pip pip_id /subscriptions/s/publicIPAddresses/corvik-alpha-ip\n"
           "pip public_ip_address 198.51.100.9\n";

    options_.terraformPath = std::string(CORVIK_SOURCE_DIR) + "/tests/fakes/terraform";
    options_.system.logsDir = (dir_.path() / "logs").string();
    options_.system.sshPrivateKey = (dir_.path() / "id").string();
    options_.system.sshPublicKey = (dir_.path() / "id.pub").string();
    options_.awsOwner = "owner-1";
    options_.awsSgId = "sg-1";
    options_.awsSubnetId = "subnet-1";
    options_.azureSubscriptionId = "sub-1";
    options_.azureTenantId = "tenant-1";
    options_.azureClientId = "client-1";
    options_.azureClientSecret = "azure-client-secret-value";
    options_.azureRg = "rg-1";
    options_.azureLocation = "westeurope";
    options_.azureSubnet = "/subnets/sn";
    options_.azureSg = "/nsg/sg";

    system_.Id = "5b7c0d6e-0000-4000-8000-000000000001";
    system_.Name = "alpha";
    system_.Cloud = "aws";
    system_.Product = "zul";
    system_.InstanceTypeCloudIdentifier = "m5.large";
    system_.ImageCloudIdentifier = std::string("ami-1");
    system_.DiskSizeGB = 100;
    system_.Username = std::string("admin");
    system_.Password = std::string("'; touch /tmp/x; '");
    system_.ObjectVersion = dao::SystemObjectVersionOldNoSSHKeys;
  }
  void TearDown() override { fs::current_path(old_); }

  TerraformDriver driver() {
    return TerraformDriver([this] { return options_; }, products_);
  }
  // "<template dir relative to the tree> <arguments>" per call.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (auto& line : lines(readFile(log_))) {
      size_t at = line.find("/templates/");
      size_t colon = line.find(": ");
      std::string dir =
          at == std::string::npos || at > colon ? "." : line.substr(at + 11, colon - at - 11);
      out.push_back(dir + " " + line.substr(colon + 2));
    }
    return out;
  }
  // The subcommand and state of each call: "aws apply provision".
  std::vector<std::string> sequence() {
    std::vector<std::string> out;
    for (auto& c : calls()) {
      std::istringstream in(c);
      std::string dir, op, word, state, name;
      in >> dir >> op;
      while (in >> word) {
        if (word.rfind("-state=", 0) == 0)
          state = fs::path(word.substr(7)).stem().string();
        else if (op == "output" && word[0] != '-')
          name = word;
      }
      out.push_back(dir + " " + op + " " + state + (name.empty() ? "" : " " + name));
    }
    return out;
  }
  std::string state(const std::string& suffix) {
    return (dir_.path() / "terraform/states" / system_.Id / (suffix + ".tfstate")).string();
  }

  corvik::testing::TempDir dir_;
  fs::path old_;
  fs::path log_;
  DriverOptions options_;
  FakeProducts products_;
  dao::SystemDO system_;
};

TEST_F(DriverTest, AwsApplyRunsInOrderWithTheExactArguments) {
  options_.awsPublicIpEnabled = true;
  options_.proxyEnabled = true;
  options_.noProxy = "localhost, 10.0.0.0/8";
  options_.httpProxy = "http://proxy.internal:3128";
  system_.Tags = {dao::TagDataDO{.Label = "team", .Value = std::string("ml")},
                  dao::TagDataDO{.Label = "empty", .Value = std::string("")}};
  auto d = driver();
  ASSERT_TRUE(d.Apply("", system_).ok());

  EXPECT_THAT(
      sequence(),
      ElementsAre("aws apply provision", "aws refresh provision", "aws refresh provision",
                  ". output provision public_ip_address", "aws refresh provision",
                  ". output provision private_ip_address", "proxy apply proxy", "zul apply zul"));
  EXPECT_EQ(system_.PublicIp, "203.0.113.7");
  EXPECT_EQ(system_.PrivateIp, "10.0.0.7");

  auto all = lines(readFile(log_));
  std::string tmp = (dir_.path() / "tmp/systems" / system_.Id).string();
  std::string first = all.front().substr(all.front().find(": ") + 2);
  std::string secrets = first.substr(first.find("-var-file="));
  secrets = secrets.substr(0, secrets.find(' '));
  EXPECT_THAT(secrets, HasSubstr("-var-file=" + tmp + "/"));
  const std::vector<std::string> machineApply = {
      "apply",
      "-no-color",
      "-state=" + state("provision"),
      "-var",
      "hostname=corvik-alpha",
      "-var",
      "vm_size=m5.large",
      "-var",
      "product=zul",
      "-var",
      "image_id=ami-1",
      "-var",
      "disk_size=100",
      "-var",
      "host=",
      "-var",
      "config_toml_path=" + tmp + "/provisioning/config.toml",
      "-var",
      "ssh_private_key_path=" + options_.system.sshPrivateKey,
      "-var",
      "user_name=ubuntu",
      "-var",
      "zul_username=admin",
      "-var",
      "tags={\"team\"=\"ml\",\"Name\"=\"corvik-alpha\"}",
      "-var",
      "no_proxy=localhost, 10.0.0.0/8",
      "-var",
      "http_proxy=http://proxy.internal:3128",
      "-var",
      "https_proxy=",
      "-var",
      "proxy_java_opts=-Dhttp.nonProxyHosts=localhost|10.0.0.0/8 "
      "-Dhttp.proxyHost=proxy.internal -Dhttp.proxyPort=3128 ",
      "-var",
      "owner=owner-1",
      "-var",
      "sg_name=sg-1",
      "-var",
      "subnet_name=subnet-1",
      "-var",
      "keypair_name=corvik-keypair-alpha-" + system_.Id,
      "-var",
      "public_ip_enabled=true",
      secrets,
      "-auto-approve"};
  std::string expected;
  for (const auto& a : machineApply) expected += " " + a;
  EXPECT_EQ(" " + first, expected);
  // The later runs address the machine by its chosen address.
  EXPECT_THAT(all.back(), HasSubstr(" -var host=10.0.0.7 "));
  // Refresh passes no -auto-approve; output runs pass no variables.
  EXPECT_THAT(all[1], Not(HasSubstr("-auto-approve")));
  EXPECT_EQ(calls()[3], ". output -no-color -state=" + state("provision") + " public_ip_address");
}

TEST_F(DriverTest, AzureApplyWithPublicAddressAndSignInExtension) {
  system_.Cloud = "azure";
  system_.Product = "brisel-3";
  system_.SSHAuthMethod = "aad-login-extension";
  options_.azurePublicIpEnabled = true;
  options_.awsPublicIpEnabled = false;
  auto d = driver();
  ASSERT_TRUE(d.Apply("aad-object-1", system_).ok());
  EXPECT_THAT(
      sequence(),
      ElementsAreArray(
          {"azure/public_ip apply pip", "azure/public_ip refresh pip", "azure refresh provision",
           ". output pip pip_id", "azure apply provision", "azure/public_ip refresh pip",
           "azure refresh provision", "azure/public_ip refresh pip", "azure refresh provision",
           ". output pip public_ip_address", "azure/public_ip refresh pip",
           "azure refresh provision", ". output provision private_ip_address",
           "brisel-3 apply brisel-3", "azure/aad_login_extension apply aad_login_extension"}));
  EXPECT_EQ(system_.PublicIp, "198.51.100.9");
  auto all = calls();
  EXPECT_THAT(all[4],
              HasSubstr(" -var public_ip_id=/subscriptions/s/publicIPAddresses/corvik-alpha-ip "));
  EXPECT_THAT(all[4], HasSubstr(" -var principal_id=aad-object-1 "));
  EXPECT_THAT(all[4], HasSubstr(" -var user_name=corvik "));
  EXPECT_THAT(all[4], HasSubstr(" -var ssh_public_key_path=" + options_.system.sshPublicKey + " "));
  EXPECT_THAT(all[4], HasSubstr(" -var tags={} "));
  EXPECT_THAT(all[4], HasSubstr(" -var rg_name=rg-1 -var subnet_id=/subnets/sn -var nsg_id=/nsg/sg "
                                "-var location=westeurope -var-file="));
  EXPECT_THAT(all[0], HasSubstr(" -var public_ip_id= "));
  // Secrets travel only in the var-file, never as arguments.
  std::string cmdlines = readFile(log_.string() + ".cmdline");
  EXPECT_THAT(cmdlines, Not(HasSubstr("azure-client-secret-value")));
  EXPECT_THAT(cmdlines, Not(HasSubstr("touch /tmp/x")));
  std::string varfiles = readFile(log_.string() + ".varfiles");
  EXPECT_THAT(varfiles, HasSubstr("\"client_secret\":\"azure-client-secret-value\""));
  EXPECT_THAT(varfiles, HasSubstr("\"zul_password\":\"'; touch /tmp/x; '\""));
  for (const auto& line : lines(varfiles)) {
    if (line.rfind("== ", 0) == 0) {
      EXPECT_THAT(line, ::testing::EndsWith(" 600"));
    }
  }
}

TEST_F(DriverTest, ProxyPasswordStaysInTheVarFile) {
  options_.proxyEnabled = true;
  options_.httpsProxy = "http://bob:s3cr%21t@proxy.internal:8080";
  corvik::testing::LogCapture cap;
  auto d = driver();
  ASSERT_TRUE(d.Apply("", system_).ok());
  std::string tmp = (dir_.path() / "tmp/systems" / system_.Id).string();
  EXPECT_EQ(modeOf(tmp), 0700);
  EXPECT_EQ(modeOf(dir_.path() / "terraform/states" / system_.Id), 0700);
  // The secrets files are gone once their runs ended.
  for (const auto& e : fs::directory_iterator(tmp)) {
    EXPECT_NE(e.path().extension(), ".json") << e.path();
  }
  EXPECT_THAT(readFile(log_.string() + ".varfiles"),
              HasSubstr("\"https_proxy\":\"http://bob:s3cr%21t@proxy.internal:8080\""));
  for (const std::string& where :
       {cap.text(), readFile(log_), readFile(log_.string() + ".cmdline")}) {
    EXPECT_THAT(where, Not(HasSubstr("s3cr%21t")));
  }
  // Nowhere on disk but in the journal of the var-files (the run logs included).
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    if (!e.is_regular_file() || e.path().string().find("calls.log.varfiles") != std::string::npos) {
      continue;
    }
    EXPECT_THAT(readFile(e.path()), Not(HasSubstr("s3cr%21t"))) << e.path();
  }
  // Host and port only in the Java options.
  EXPECT_THAT(readFile(log_), HasSubstr("-Dhttps.proxyHost=proxy.internal -Dhttps.proxyPort=8080"));
}

TEST_F(DriverTest, ZulConfigurationIsUploadedFromAPrivateCopyThatIsRemovedAfterwards) {
  system_.StorageSystem = std::string("storage-1");
  auto d = driver();
  {
    products_.systems["storage-1"] = dao::SystemDO{.Id = "storage-1"};
    ASSERT_TRUE(d.Apply("", system_).ok());
    std::string uploads = readFile(log_.string() + ".uploads");
    EXPECT_THAT(uploads,
                HasSubstr("/provisioning/config.toml 600\n[zul]\nstorage = \"storage-1\""));
    EXPECT_FALSE(fs::exists(dir_.path() / "tmp/systems" / system_.Id / "provisioning"));
  }
  {
    // A vanished storage system: provisioned without storage parameters, with a warning.
    products_.systems.clear();
    fs::remove(log_.string() + ".uploads");
    corvik::testing::LogCapture cap;
    ASSERT_TRUE(d.Apply("", system_).ok());
    std::string uploads = readFile(log_.string() + ".uploads");
    EXPECT_THAT(uploads, HasSubstr("config.toml 600\n[zul]\n"));
    EXPECT_THAT(uploads, Not(HasSubstr("storage =")));
    EXPECT_TRUE(cap.contains("Linked storage system not found"));
  }
  {
    // Other products upload nothing though the path is still passed.
    system_.Product = "storage";
    fs::remove(log_.string() + ".uploads");
    ASSERT_TRUE(d.Apply("", system_).ok());
    EXPECT_FALSE(fs::exists(log_.string() + ".uploads"));
    EXPECT_THAT(calls().back(), HasSubstr("storage apply"));
    EXPECT_THAT(calls().back(), HasSubstr("/provisioning/config.toml "));
  }
}

TEST_F(DriverTest, FailureTimeoutAndInterruptComeBackAsTheirKinds) {
  auto d = driver();
  {
    setenv("FAKE_TERRAFORM_FAIL", "apply", 1);
    Status st = d.Apply("", system_);
    unsetenv("FAKE_TERRAFORM_FAIL");
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().text(), HasSubstr("exit status 1"));
    EXPECT_THAT(sequence(), ElementsAre("aws apply provision"));
    fs::path runLog = dir_.path() / "logs/systems" / system_.Id / "apply-provision-out.log";
    EXPECT_THAT(readFile(runLog), HasSubstr("fake terraform was told to fail apply"));
  }
  {
    options_.operationTimeout = 1s;
    setenv("FAKE_TERRAFORM_SLEEP", "30", 1);
    Status st = d.Apply("", system_);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(ErrorCode::kTimeout)) << st.error().text();
    options_.operationTimeout = kOperationTimeout;
  }
  {
    fs::remove(log_);
    setenv("FAKE_TERRAFORM_SLEEP", "2", 1);
    std::thread interrupter([&] {
      corvik::testing::eventually([&] { return !readFile(log_).empty(); }, 10s, 10ms);
      utils::simulateInterruptForTest();
    });
    Status st = d.Apply("", system_);
    interrupter.join();
    unsetenv("FAKE_TERRAFORM_SLEEP");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(utils::isInterrupted(st.error())) << st.error().text();
    // Terraform was left to finish its apply; nothing ran after it.
    EXPECT_THAT(sequence(), ElementsAre("aws apply provision"));
  }
}

TEST_F(DriverTest, OutputsAndCloudIdentifiers) {
  auto d = driver();
  ASSERT_TRUE(d.Apply("", system_).ok());
  EXPECT_EQ(fs::path(state("provision")).parent_path(),
            dir_.path() / "terraform" / "states" / system_.Id);
  auto aws = d.CloudId("", system_);
  ASSERT_TRUE(aws.ok()) << aws.error().text();
  EXPECT_EQ(*aws,
            "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Compute/"
            "virtualMachines/corvik-alpha");
  EXPECT_THAT(calls().back(),
              HasSubstr("output -no-color -state=" + state("provision") + " -json"));
  system_.Cloud = "azure";
  auto azure = d.CloudId("", system_);
  ASSERT_TRUE(azure.ok());
  EXPECT_EQ(*azure, "corvik-alpha");

  // A state without the output gives an empty id; a missing output read fails.
  std::ofstream(state("provision"), std::ios::trunc) << "private_ip_address\t10.0.0.8\n";
  auto none = d.CloudId("", system_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  auto priv = d.PrivateIP("", system_);
  ASSERT_TRUE(priv.ok());
  EXPECT_EQ(*priv, "10.0.0.8");
  EXPECT_FALSE(d.PublicIP("", system_).ok());  // no "pip" state was ever written
}

TEST_F(DriverTest, DestroyRemovesTheExtensionFromAnExistingStateOnly) {
  system_.Cloud = "azure";
  system_.SSHAuthMethod = "aad-login-extension";
  options_.azurePublicIpEnabled = true;
  auto d = driver();
  {
    corvik::testing::LogCapture cap;
    ASSERT_TRUE(d.Destroy("p", system_).ok());
    EXPECT_TRUE(cap.contains("No state file was found"));
    EXPECT_THAT(sequence(), ElementsAre("azure destroy provision", "azure/public_ip destroy pip"));
  }
  fs::remove(log_);
  std::ofstream(state("provision")) << "cloud_id\tx\n";
  ASSERT_TRUE(d.Destroy("p", system_).ok());
  EXPECT_EQ(calls().front(), ". state rm -state=" + state("provision") +
                                 " azurerm_virtual_machine_extension.AADLoginForLinux");
  EXPECT_THAT(calls()[1], HasSubstr("-auto-approve"));
}

TEST_F(DriverTest, UnknownCloudOrProductFailsBeforeTerraformStarts) {
  auto d = driver();
  system_.Cloud = "gcp";
  EXPECT_THAT(d.Apply("", system_).error().text(),
              HasSubstr("cannot find terraform template root for gcp"));
  EXPECT_FALSE(d.Refresh("", system_).ok());
  EXPECT_FALSE(d.Destroy("", system_).ok());
  EXPECT_THAT(d.PublicIP("", system_).error().text(),
              HasSubstr("don't know how to get public IP for cloud gcp"));
  EXPECT_FALSE(d.CloudId("", system_).ok());
  EXPECT_FALSE(fs::exists(log_));

  system_.Cloud = "aws";
  options_.httpProxy = "10.0.0.1:3128";  // no scheme: not a URL
  EXPECT_FALSE(d.Refresh("", system_).ok());
  EXPECT_FALSE(fs::exists(log_));
}

// The nine kinds of run: operation, state and approval in place, and the cloud's block exact.
TEST_F(DriverTest, ArgumentListOfEveryKindOfRun) {
  system_.Cloud = "azure";
  system_.ObjectVersion = dao::SystemObjectVersion;
  struct Case {
    TfOperation op;
  };
  const Case cases[] = {
      {{kTemplatesPipDir, "pip", "apply", true, "p1", ""}},
      {{kTemplatesAzureDir, "provision", "apply", true, "p1", "/pip/1"}},
      {{kTemplatesPipDir, "pip", "refresh", false, "p1", ""}},
      {{kTemplatesAzureDir, "provision", "refresh", false, "p1", ""}},
      {{kTemplatesProxy, "proxy", "apply", true, "p1", ""}},
      {{kTemplatesZulDir, "zul", "apply", true, "p1", ""}},
      {{kTemplatesAADLoginExtensionDir, "aad_login_extension", "apply", true, "p1", ""}},
      {{kTemplatesAzureDir, "provision", "destroy", true, "p1", ""}},
      {{kTemplatesPipDir, "pip", "destroy", true, "p1", ""}},
  };
  std::string keys = (dir_.path() / "data/systems" / system_.Id).string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op.operation + " " + c.op.stateSuffix);
    auto cmd = tfArgs(c.op, system_, options_, "/s.json");
    ASSERT_TRUE(cmd.ok());
    const auto& a = cmd->args;
    ASSERT_GE(a.size(), 4u);
    EXPECT_EQ(a[0], c.op.operation);
    EXPECT_EQ(a[1], "-no-color");
    EXPECT_EQ(a[2], "-state=" + state(c.op.stateSuffix));
    std::vector<std::string> tail(a.end() - (c.op.autoApprove ? 24 : 23), a.end());
    std::vector<std::string> want = {"-var",
                                     "proxy_java_opts=  ",
                                     "-var",
                                     "ssh_public_key_path=" + keys + "/id_rsa.pub",
                                     "-var",
                                     "principal_id=p1",
                                     "-var",
                                     "subscription_id=sub-1",
                                     "-var",
                                     "tenant_id=tenant-1",
                                     "-var",
                                     "client_id=client-1",
                                     "-var",
                                     "public_ip_id=" + c.op.publicIpId,
                                     "-var",
                                     "rg_name=rg-1",
                                     "-var",
                                     "subnet_id=/subnets/sn",
                                     "-var",
                                     "nsg_id=/nsg/sg",
                                     "-var",
                                     "location=westeurope",
                                     "-var-file=/s.json"};
    if (c.op.autoApprove) want.push_back("-auto-approve");
    EXPECT_EQ(tail, want);
    EXPECT_EQ(cmd->secrets, (std::vector<std::pair<std::string, std::string>>{
                                {"zul_password", "'; touch /tmp/x; '"},
                                {"client_secret", "azure-client-secret-value"}}));
  }
}

// The stand-in is only as strict as the checks above rely on: a declared variable without a
// value fails a run, init needs none.
TEST_F(DriverTest, StandInRefusesRunsWithUndeclaredValuesMissing) {
  std::string out;
  auto missing = utils::runCombined(
      options_.terraformPath, {"refresh", "-state=" + state("provision"), "-var", "hostname=x"},
      kTemplatesAwsDir, std::chrono::nanoseconds::zero(), &out);
  EXPECT_FALSE(missing.ok());
  EXPECT_THAT(out, HasSubstr("Required variable not set: vm_size"));
  EXPECT_TRUE(utils::runCombined(options_.terraformPath, {"init"}, kTemplatesAwsDir,
                                 std::chrono::nanoseconds::zero())
                  .ok());
}

TEST(TfTagsTest, Cases) {
  struct Case {
    const char* cloud;
    std::vector<std::pair<std::string, std::optional<std::string>>> tags;
    const char* want;
  };
  const Case cases[] = {
      {"azure", {}, "{}"},
      {"aws", {}, R"({"Name"="corvik-alpha"})"},
      {"aws", {{"a", "1"}, {"b", ""}, {"c", std::nullopt}}, R"({"a"="1","Name"="corvik-alpha"})"},
      {"azure", {{"say \"hi\"", "back\\slash"}}, R"({"say \"hi\""="back\\slash"})"},
      {"azure", {{"multi", "line\n\"} x"}}, R"({"multi"="line\n\"} x"})"},
  };
  for (const auto& c : cases) {
    dao::SystemDO s;
    s.Name = "alpha";
    s.Cloud = c.cloud;
    for (const auto& [label, value] : c.tags) s.Tags.push_back({.Label = label, .Value = value});
    EXPECT_EQ(tfTags(s), c.want);
  }
}

TEST(JavaProxyOptsTest, Cases) {
  struct Case {
    const char* noProxy;
    const char* http;
    const char* https;
    const char* want;
  };
  const Case cases[] = {
      {"", "", "", "  "},
      {"a,b, c,\td", "", "", "-Dhttp.nonProxyHosts=a|b|c|d  "},
      {"", "http://p:3128", "", " -Dhttp.proxyHost=p -Dhttp.proxyPort=3128 "},
      {"", "", "http://[::1]", "  -Dhttps.proxyHost=::1 -Dhttps.proxyPort="},
      {"x", "http://u:pw@h:1", "http://h2:2",
       "-Dhttp.nonProxyHosts=x -Dhttp.proxyHost=h -Dhttp.proxyPort=1 "
       "-Dhttps.proxyHost=h2 -Dhttps.proxyPort=2"},
  };
  for (const auto& c : cases) {
    auto got = javaProxyOptsFromProxyUrls(c.noProxy, c.http, c.https);
    ASSERT_TRUE(got.ok()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ExtractCloudIdTest, Cases) {
  EXPECT_EQ(extractCloudId("/a/b/vm-1", "azure"), "vm-1");
  EXPECT_EQ(extractCloudId("vm-1", "azure"), "vm-1");
  EXPECT_EQ(extractCloudId("i-0abc", "aws"), "i-0abc");
  EXPECT_EQ(extractCloudId("", "azure"), "");
}

}  // namespace
}  // namespace corvik::terraform
