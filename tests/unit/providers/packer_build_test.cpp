#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "internal/providers/packer/build.h"
#include "internal/providers/packer/templates.h"
#include "internal/utils/exec.h"
#include "tests/support/test_env.h"

namespace corvik::packer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The value of each "-var name=value" pair.
std::map<std::string, std::string> vars(const std::vector<std::string>& args) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-var") continue;
    size_t eq = args[i + 1].find('=');
    out[args[i + 1].substr(0, eq)] = args[i + 1].substr(eq + 1);
  }
  return out;
}

BuildOptions networkOptions() {
  BuildOptions o;
  o.awsVpc = "vpc-1";
  o.awsSubnet = "subnet-1";
  o.awsSecurityGroup = "sg-1";
  o.azureResourceGroup = "rg";
  o.azureVnetRg = "vnet-rg";
  o.azureVnetName = "vnet";
  o.azureSubnetName = "subnet";
  o.awsPackerInstanceType = "t2.xlarge";
  o.azurePackerInstanceType = "Standard_D4s_v3";
  return o;
}

TEST(PackerArgsTest, CommandLineOrderForAwsZul) {
  ImageToBuild image{
      .id = "7", .cloud = "aws", .product = "zul", .version = "1.8.4", .buildNumber = "42"};
  auto cmd = getPackerArgs(image, networkOptions(), 1578582802, "unused");
  ASSERT_TRUE(cmd.ok());
  EXPECT_THAT(
      cmd->args,
      ElementsAre("build", "-machine-readable", "-var", "image_version=1578582802", "-var",
                  "instance_type=t2.xlarge", "-var", "no_proxy=", "-var", "http_proxy=", "-var",
                  "https_proxy=", "-var", "zul_version=1.8.4", "-var", "zul_build_number=42",
                  "-var", "vpc_id=vpc-1", "-var", "source_ami_owners=099720109477", "-var",
                  "subnet_id=subnet-1", "-var", "security_group_id=sg-1", "-var",
                  "ssh_interface=private_ip", "zul.json"));
  EXPECT_TRUE(cmd->varFileJson.empty());
}

TEST(PackerArgsTest, ProductAndCloudVariables) {
  struct Case {
    ImageToBuild image;
    bool publicIp;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {{.cloud = "aws", .product = "storage", .version = "1.2.3-rc45", .webVersion = "0.9.0-beta7"},
       false,
       {{"storage_version", "1.2.3-rc45"},
        {"storage_version_truncated", "1.2.3-r"},
        {"storage_web_version", "0.9.0-beta7"},
        {"storage_web_version_truncated", "0.9.0-b"}}},
      {{.cloud = "azure", .product = "storage", .version = "1.2.3", .webVersion = "0.9.0-b"},
       false,
       {{"storage_version_truncated", "1.2.3"}, {"storage_web_version_truncated", "0.9.0-b"}}},
      {{.cloud = "aws", .product = "brisel-3", .version = "3.28.0.2"},
       true,
       {{"brisel_3_version", "3.28.0.2"}, {"brisel_3_branch", ""}, {"ssh_interface", "public_ip"}}},
      {{.cloud = "azure", .product = "zul", .version = "1.8.4"},
       true,
       {{"private_virtual_network_with_public_ip", "true"},
        {"resource_group_name", "rg"},
        {"virtual_network_name", "vnet"},
        {"virtual_network_resource_group_name", "vnet-rg"},
        {"virtual_network_subnet_name", "subnet"},
        {"instance_type", "Standard_D4s_v3"}}},
  };
  for (const Case& c : cases) {
    BuildOptions o = networkOptions();
    o.usePublicIP = c.publicIp;
    auto cmd = getPackerArgs(c.image, o, 1, "unused");
    ASSERT_TRUE(cmd.ok()) << c.image.product;
    auto got = vars(cmd->args);
    for (const auto& [name, value] : c.expected) {
      EXPECT_EQ(got[name], value) << c.image.cloud << "/" << c.image.product << " " << name;
    }
    EXPECT_EQ(cmd->args.back(), c.image.product + ".json");
  }
}

TEST(PackerArgsTest, UnknownCloudOrProductFailsBeforeRunning) {
  {
    testing::LogCapture logs;
    auto cmd = getPackerArgs({.cloud = "gcp", .product = "zul"}, networkOptions(), 1, "f");
    ASSERT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error().text(), "cannot get packer instance type for gcp");
    EXPECT_TRUE(logs.contains("Cannot get packer instance type"));
  }
  testing::LogCapture logs;
  EXPECT_FALSE(getPackerArgs({.cloud = "aws", .product = "other"}, networkOptions(), 1, "f").ok());
  EXPECT_TRUE(logs.contains("Error building image"));
}

TEST(PackerArgsTest, ProxyPasswordGoesToTheVarFileOnly) {
  BuildOptions o = networkOptions();
  o.httpProxy = "http://proxy:3128";
  o.httpsProxy = "http://user:s3cret@proxy:3128";
  auto cmd = getPackerArgs({.cloud = "aws", .product = "zul"}, o, 1, "/tmp/x.json");
  ASSERT_TRUE(cmd.ok());
  for (const auto& a : cmd->args) EXPECT_THAT(a, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_EQ(vars(cmd->args)["http_proxy"], "http://proxy:3128");
  EXPECT_THAT(cmd->args, ::testing::Contains("-var-file=/tmp/x.json"));
  EXPECT_THAT(cmd->varFileJson, HasSubstr("user:s3cret@proxy"));
}

TEST(ArtifactScanTest, CloudIdentifierFromTheFirstArtifactLine) {
  struct Case {
    std::string cloud;
    std::string log;
    std::string expected;  // the identifier, or a text the failure contains
    bool ok;
  };
  const Case cases[] = {
      {"aws", "out: 1,amazon-ebs,artifact,0,id,eu-west-1:ami-0abc\n", "ami-0abc", true},
      {"aws", "x\nout: 1,b,artifact,0,id,r:ami-1\nout: 1,b,artifact,0,id,r:ami-2\n", "ami-1", true},
      {"azure", "out: 1,azure-arm,artifact,0,id,/subscriptions/s/images/zul-1\n",
       "/subscriptions/s/images/zul-1", true},
      {"aws", "1,artifact,0,id,\n", "cloud id in logs is malformed, was 1,artifact,0,id,", false},
      {"aws", "out: 1,amazon-ebs,artifact,0,id,ami-0abc\n",
       "cloud id in logs is malformed, was ami-0abc", false},
      {"aws", "out: nothing here\n", "cannot find cloud id in logs", false},
      {"gcp", "out: 1,b,artifact,0,id,x\n", "cloud id in logs is malformed, was x", false},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    auto path = dir.path() / "build.log";
    std::ofstream(path) << c.log;
    auto id = readCloudIdFromLogs(path, c.cloud);
    ASSERT_EQ(id.ok(), c.ok) << c.log;
    if (c.ok) {
      EXPECT_EQ(*id, c.expected);
    } else {
      EXPECT_EQ(id.error().text(), c.expected);
    }
  }
  EXPECT_FALSE(readCloudIdFromLogs(dir.path() / "missing.log", "aws").ok());
  std::ofstream(dir.path() / "long.log") << std::string(70 * 1024, 'a') << "\n";
  EXPECT_FALSE(readCloudIdFromLogs(dir.path() / "long.log", "aws").ok());
}

class RecordingImages : public ImageStatusUpdater {
 public:
  Status failed(const std::string& id) override {
    events.push_back("failed " + id);
    return {};
  }
  Status available(const std::string& id, const std::string& cloudId) override {
    events.push_back("available " + id + " " + cloudId);
    return {};
  }
  std::vector<std::string> events;
};

// Builds run in a scratch working directory holding the restored templates and the stand-in packer.
class ImageBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    ASSERT_TRUE(restoreTemplatesFromAssets().ok());
    setenv("FAKE_PACKER_LOG", (dir_.path() / "args.log").c_str(), 1);
    unsetenv("FAKE_PACKER_MODE");
    opts_ = networkOptions();
    opts_.packerPath = std::string(CORVIK_SOURCE_DIR) + "/tests/fakes/packer";
    opts_.logsDir = (dir_.path() / "logs").string();
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    unsetenv("FAKE_PACKER_MODE");
    unsetenv("FAKE_PACKER_LOG");
  }
  Status build(const ImageToBuild& image) {
    ImageBuilder builder([this] { return opts_; }, images_);
    return builder.build(image);
  }
  std::vector<std::string> recordedArgs() {
    std::ifstream in(dir_.path() / "args.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  testing::TempDir dir_;
  std::filesystem::path old_;
  BuildOptions opts_;
  RecordingImages images_;
};

TEST_F(ImageBuildTest, SuccessMarksTheImageAvailableWithTheFirstArtifact) {
  ASSERT_TRUE(build({.id = "5", .cloud = "aws", .product = "zul", .version = "1.8"}).ok());
  EXPECT_THAT(images_.events, ElementsAre("available 5 ami-0abc"));
  auto args = recordedArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[0], "build");
  EXPECT_THAT(args.back(), HasSubstr("assets/packer_assets/templates/aws/zul"));
  // The build log holds Packer's lines with their stream prefix.
  auto logs = dir_.path() / "logs" / "aws" / "images" / "5";
  ASSERT_TRUE(std::filesystem::exists(logs));
  auto it = std::filesystem::directory_iterator(logs);
  EXPECT_THAT(it->path().filename().string(), ::testing::StartsWith("build-"));
}

TEST_F(ImageBuildTest, FailuresAreReturnedAndNothingIsMarkedAvailable) {
  struct Case {
    const char* mode;
    const char* text;
  };
  const Case cases[] = {{"fail", "exit status 1"}, {"noartifact", "cannot find cloud id in logs"}};
  for (const Case& c : cases) {
    setenv("FAKE_PACKER_MODE", c.mode, 1);
    Status st = build({.id = "6", .cloud = "azure", .product = "brisel-3", .version = "3.1.0.2"});
    ASSERT_FALSE(st.ok()) << c.mode;
    EXPECT_THAT(st.error().text(), HasSubstr(c.text));
  }
  EXPECT_TRUE(images_.events.empty());
}

TEST_F(ImageBuildTest, TimeLimitEndsTheRun) {
  setenv("FAKE_PACKER_MODE", "sleep", 1);
  opts_.buildTimeoutHours = 0;  // the default of one unit
  opts_.buildTimeoutUnit = std::chrono::milliseconds(300);
  Status st =
      build({.id = "8", .cloud = "aws", .product = "storage", .version = "1", .webVersion = "2"});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrorCode::kTimeout));
  EXPECT_TRUE(images_.events.empty());
}

// Packer runs in the template directory: the secrets file is named absolutely, kept out of the
// log tree, and removed after the run, also with a relative log directory.
TEST_F(ImageBuildTest, ProxyPasswordNeverReachesTheCommandLineAndItsFileIsRemoved) {
  opts_.httpsProxy = "http://user:s3cret@proxy:3128";
  opts_.logsDir = "logs";
  ASSERT_TRUE(build({.id = "9", .cloud = "aws", .product = "zul", .version = "1"}).ok());
  bool sawVarFile = false;
  for (const auto& a : recordedArgs()) {
    EXPECT_THAT(a, ::testing::Not(HasSubstr("s3cret")));
    if (a.rfind("-var-file=", 0) == 0) {
      sawVarFile = true;
      std::filesystem::path file = a.substr(10);
      EXPECT_TRUE(file.is_absolute()) << file;
      EXPECT_THAT(file.string(), ::testing::Not(HasSubstr("/logs/"))) << file;
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }
  EXPECT_TRUE(sawVarFile);
  EXPECT_THAT(images_.events, ElementsAre("available 9 ami-0abc"));
}

// Debian's packer checks every template offline with the command line the builds use.
TEST_F(ImageBuildTest, EveryTemplateValidatesWithTheBuildCommandLine) {
  if (!std::filesystem::exists("/usr/bin/packer")) GTEST_SKIP() << "packer is not installed";
  setenv("CHECKPOINT_DISABLE", "1", 1);
  for (const char* cloud : {"aws", "azure"}) {
    for (const char* product : {"zul", "brisel-3", "storage"}) {
      for (bool secretProxy : {false, true}) {
        ImageToBuild image{.cloud = cloud,
                           .product = product,
                           .version = "3.28.0.2",
                           .webVersion = "0.9.0-beta7",
                           .buildNumber = "2",
                           .branchName = "master"};
        BuildOptions o = networkOptions();
        if (secretProxy) o.httpProxy = "http://user:pw@proxy:3128";
        auto varFile = dir_.path() / "vars.json";
        auto cmd = getPackerArgs(image, o, 1578582802, varFile.string());
        ASSERT_TRUE(cmd.ok());
        if (!cmd->varFileJson.empty()) std::ofstream(varFile) << cmd->varFileJson;
        std::vector<std::string> args = cmd->args;
        args.erase(args.begin(), args.begin() + 2);  // "build -machine-readable"
        args.insert(args.begin(), "validate");
        std::string out;
        auto run = utils::runCombined("/usr/bin/packer", args, templateDir(image).string(),
                                      std::chrono::seconds(60), &out);
        EXPECT_TRUE(run.ok()) << cloud << "/" << product << ": " << out;
      }
    }
  }
}

TEST(PackerTemplatesTest, InstallScriptsParse) {
  auto root = std::filesystem::path(CORVIK_SOURCE_DIR) / "assets/packer_assets/templates";
  for (const char* script :
       {"zul/install_zul.sh", "zul/rc.local.sh", "brisel-3/install_brisel_3.sh",
        "storage/install_storage.sh", "azure/post_install_azure.sh"}) {
    std::string out;
    auto run = utils::runCombined("/bin/bash", {"-n", (root / script).string()}, ".",
                                  std::chrono::seconds(10), &out);
    EXPECT_TRUE(run.ok()) << script << ": " << out;
  }
}

}  // namespace
}  // namespace corvik::packer
