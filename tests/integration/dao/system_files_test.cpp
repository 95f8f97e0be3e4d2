#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/integration/dao/dao_fixture.h"
#include "tests/support/files.h"

namespace corvik::testing {
namespace {

using namespace corvik::dao;
namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Paths of a system are relative to the working directory: each test works in a scratch one.
class SystemFilesTest : public DaoTest {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    root_ = fs::current_path();
    settings_.logsDir = "logs";
    settings_.sshPrivateKey = "keys/service_rsa";
    settings_.sshPublicKey = "keys/service_rsa.pub";
  }
  void TearDown() override { fs::current_path(old_); }

  SystemDO storedSystem(int objectVersion) {
    std::string owner = user("owner");
    std::string id = system({.owner = owner,
                             .instanceType = instanceType("t", 1, 1),
                             .image = image("zul"),
                             .name = "alpha",
                             .objectVersion = objectVersion});
    auto got = dao(settings_).FindById(id);
    EXPECT_TRUE(got.ok() && got->has_value());
    return **got;
  }

  TempDir dir_;
  fs::path old_, root_;
  SystemSettings settings_;
};

TEST(SystemNames, ResourceNamesAndStorageAddress) {
  SystemDO s;
  s.Name = "alpha";
  s.Id = "1b2c";
  EXPECT_EQ(s.VMName(), "corvik-alpha");
  EXPECT_EQ(s.PipName(), "corvik-alpha-ip");
  EXPECT_EQ(s.NicName(), "corvik-alpha-nic");
  EXPECT_EQ(s.KeyPairName(), "corvik-keypair-alpha-1b2c");
  EXPECT_EQ(s.StorageUrl(), ":9999");
  s.PrivateIp = "10.0.0.5";
  EXPECT_EQ(s.StorageUrl(), "10.0.0.5:9999");
}

TEST_F(SystemFilesTest, PathsAreAbsoluteUnderTheWorkingDirectory) {
  SystemDO v1;
  v1.Id = "s1";
  v1.ObjectVersion = SystemObjectVersionOldNoSSHKeys;
  SystemDO v2 = v1;
  v2.ObjectVersion = SystemObjectVersion;

  // Version 1 uses the service-wide key files as configured, relative or not.
  EXPECT_EQ(v1.ReadOnlyPrivateKeyFile(settings_).valueOr(""), "keys/service_rsa");
  EXPECT_EQ(v1.ReadOnlyPublicKeyFile(settings_).valueOr(""), "keys/service_rsa.pub");
  EXPECT_EQ(v1.ReadOnlyPrivateKeyFile({}).valueOr("x"), "");
  EXPECT_EQ(v2.ReadOnlyPrivateKeyFile(settings_).valueOr(""),
            (root_ / "data/systems/s1/id_rsa").string());
  EXPECT_EQ(v2.ReadOnlyPublicKeyFile(settings_).valueOr(""),
            (root_ / "data/systems/s1/id_rsa.pub").string());

  EXPECT_EQ(v2.TmpDirPath().valueOr(""), (root_ / "tmp/systems/s1").string());
  EXPECT_EQ(v2.TmpConfigTomlPath("provisioning").valueOr(""),
            (root_ / "tmp/systems/s1/provisioning/config.toml").string());
  EXPECT_FALSE(fs::exists(root_ / "tmp"));  // naming a path creates nothing
  EXPECT_EQ(v2.GetSystemLogDir(settings_).valueOr(""), (root_ / "logs/systems/s1").string());
  SystemSettings absoluteLogs = settings_;
  absoluteLogs.logsDir = "/var/log/corvik/";
  EXPECT_EQ(v2.GetSystemLogDir(absoluteLogs).valueOr(""), "/var/log/corvik/systems/s1");

  auto state = v2.GetTerraformStateFile("provision");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, (root_ / "terraform/states/s1/provision.tfstate").string());
  EXPECT_TRUE(fs::is_directory(root_ / "terraform/states/s1"));
}

TEST_F(SystemFilesTest, KeysGoToTheDatabaseAndToPrivateFilesButNeverToTheLog) {
  SystemDO s = storedSystem(SystemObjectVersion);
  const std::string pub = "ssh-rsa AAAAB3NzaPUBLICPART corvik";
  const std::string priv =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEPRIVATEPART\n-----END RSA "
      "PRIVATE KEY-----\n";
  LogCapture capture;
  ASSERT_TRUE(s.PersistSSHKeys(db_, pub, priv).ok());

  EXPECT_EQ(one("SELECT public_key FROM systems WHERE id = $1", {s.Id}), pub);
  EXPECT_EQ(one("SELECT private_key FROM systems WHERE id = $1", {s.Id}), priv);
  EXPECT_EQ(s.PublicKey, pub);
  EXPECT_EQ(s.PrivateKey, priv);

  fs::path dir = root_ / "data/systems" / s.Id;
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "id_rsa"), 0600u);
  EXPECT_EQ(modeOf(dir / "id_rsa.pub"), 0600u);
  EXPECT_EQ(readFile(dir / "id_rsa"), priv);
  EXPECT_EQ(readFile(dir / "id_rsa.pub"), pub);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  std::string logged = capture.text();
  EXPECT_NE(logged.find("[FILTERED]"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("PUBLICPART"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("PRIVATEPART"), std::string::npos) << logged;
}

TEST_F(SystemFilesTest, PersistingAgainReplacesReadableOldFiles) {
  SystemDO s = storedSystem(SystemObjectVersion);
  fs::path dir = root_ / "data/systems" / s.Id;
  writeFile(dir / "id_rsa", "old private key that is much longer than the new one");
  writeFile(dir / "id_rsa.pub", "old public");
  fs::permissions(dir / "id_rsa", fs::perms(0644));
  fs::permissions(dir / "id_rsa.pub", fs::perms(0644));

  ASSERT_TRUE(s.PersistSSHKeys(db_, "new-pub", "new-priv").ok());
  EXPECT_EQ(readFile(dir / "id_rsa"), "new-priv");
  EXPECT_EQ(readFile(dir / "id_rsa.pub"), "new-pub");
  EXPECT_EQ(modeOf(dir / "id_rsa"), 0600u);
  EXPECT_EQ(modeOf(dir / "id_rsa.pub"), 0600u);
}

TEST_F(SystemFilesTest, DatabaseFailureWritesNoFile) {
  SystemDO s;
  s.Id = "not-a-uuid";
  s.ObjectVersion = SystemObjectVersion;
  EXPECT_FALSE(s.PersistSSHKeys(db_, "pub", "priv").ok());
  EXPECT_FALSE(s.PublicKey.has_value());
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(SystemFilesTest, KeyFileThatCannotBeWrittenIsReportedWithTheSystem) {
  SystemDO s = storedSystem(SystemObjectVersion);
  fs::path dir = root_ / "data/systems" / s.Id;
  fs::create_directories(dir / "id_rsa.pub");  // a directory where the file should go
  LogCapture capture;
  auto st = s.PersistSSHKeys(db_, "pub", "priv");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(capture.contains("Cannot write ssh public key to disk"));
  EXPECT_TRUE(capture.contains("\"systemId\":\"" + s.Id + "\""));
  EXPECT_FALSE(fs::exists(dir / "id_rsa"));
}

TEST_F(SystemFilesTest, DeleteLocalFilesKeepsOnlyTheServiceWideKeysOfOldSystems) {
  struct Case {
    int version;
    bool keyDirKept;
    bool makeAll;  // false: only some of the directories exist beforehand
  } cases[] = {{SystemObjectVersionOldNoSSHKeys, true, true},
               {SystemObjectVersion, false, true},
               {SystemObjectVersion, false, false}};
  int n = 0;
  for (const auto& c : cases) {
    SystemDO s;
    s.Id = "sys" + std::to_string(n++);
    s.ObjectVersion = c.version;
    writeFile(root_ / "keys/service_rsa", "service key");
    writeFile(root_ / "data/systems" / s.Id / "id_rsa", "k");
    writeFile(root_ / "logs/systems" / s.Id / "run.log", "log");
    if (c.makeAll) {
      writeFile(root_ / "terraform/states" / s.Id / "provision.tfstate", "{}");
      writeFile(root_ / "tmp/systems" / s.Id / "edit-config/config.toml", "a = 1");
    }
    ASSERT_TRUE(s.DeleteLocalFiles(settings_).ok()) << s.Id;
    EXPECT_EQ(fs::exists(root_ / "data/systems" / s.Id), c.keyDirKept) << s.Id;
    EXPECT_FALSE(fs::exists(root_ / "terraform/states" / s.Id)) << s.Id;
    EXPECT_FALSE(fs::exists(root_ / "logs/systems" / s.Id)) << s.Id;
    EXPECT_FALSE(fs::exists(root_ / "tmp/systems" / s.Id)) << s.Id;
    EXPECT_TRUE(fs::exists(root_ / "keys/service_rsa")) << s.Id;
  }
  EXPECT_TRUE(fs::exists(root_ / "terraform/states"));  // only the system's own part goes
}

TEST(SystemLogging, EventsCarryTheSystemId) {
  LogCapture capture;
  SystemDO s;
  s.Id = "sys-42";
  s.LogInfoMsg("hello");
  s.LogWarn().str("extra", "x").msg("careful");
  s.LogErrorErr(Error("broken"));
  (void)s.LogDebug();  // started, never written: not logged
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_NE(l.find("\"systemId\":\"sys-42\""), std::string::npos) << l;
  EXPECT_NE(lines[0].find("\"level\":\"info\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"extra\":\"x\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"error\":\"broken\""), std::string::npos);
}

}  // namespace
}  // namespace corvik::testing
