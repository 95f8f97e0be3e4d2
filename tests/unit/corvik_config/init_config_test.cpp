// initConfig end to end inside a forked child: the fatal paths end the process with status 1.
#include <unistd.h>

#include <fstream>

#include "internal/corvik_config/settings.h"
#include "tests/support/test_env.h"
#include "tests/unit/corvik_config/config_test_env.h"

namespace corvik::config {
namespace {

using testing::ConfigTest;

// Log lines to stderr, where the death test reads them.
struct StderrWriter : log::Writer {
  Status write(std::string_view line) override {
    fwrite(line.data(), 1, line.size(), stderr);
    return {};
  }
};

// The death-test child writes its logs to stderr, where EXPECT_EXIT matches them. If initConfig
// returns, the child logs a marker and calls _exit(0), which ends it without running exit
// handlers. Exit status 0 together with the marker therefore means initConfig came back.
void runInitConfig(ConfigType type) {
  log::setOutputs({std::make_shared<StderrWriter>()});
  initConfig(type);
  log::info().msg("initConfig returned");
  _exit(0);
}

class InitConfigTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // The directory is empty unless a test writes into it. setEnv brings the variable's earlier
    // value back after the test.
    setEnv("CORVIK_CONFIG_DIR", dir_.path().string());
  }
  void write(const std::string& name, std::string_view text) {
    std::ofstream(dir_.path() / name) << text;
  }
  corvik::testing::TempDir dir_;
};

TEST_F(InitConfigTest, MissingFileIsFatal) {
  // In the source, \\\\\" reaches the regex as \\", which matches the backslash-quote the JSON log
  // uses for the quotes around "config".
  EXPECT_EXIT(
      runInitConfig(ConfigType::kApplication), ::testing::ExitedWithCode(1),
      "Reading config from .*Config File \\\\\"config\\\\\" Not Found in.*Cannot read config");
}

TEST_F(InitConfigTest, UnparsableFileIsFatal) {
  write("config.toml", "[[broken");
  EXPECT_EXIT(runInitConfig(ConfigType::kApplication), ::testing::ExitedWithCode(1),
              "While parsing config .*config.toml.*Cannot read config");
}

TEST_F(InitConfigTest, EveryProblemIsLoggedBeforeTheFatal) {
  // The dump is logged first with the password masked. Each missing setting is then logged at
  // error level, and only after all of them comes the one fatal line.
  write("config.yaml", "logs:\n  dir: /tmp\ndb:\n  connection:\n    password: hunter2\n");
  EXPECT_EXIT(
      runInitConfig(ConfigType::kApplication), ::testing::ExitedWithCode(1),
      "\\[FILTERED\\].*\"level\":\"error\".*At least one of auth.activeDirectory.enabled, "
      "auth.awsCognito.enabled, auth.azureAD.enabled, auth.ldap.enabled must be set.*"
      "redis.connection.protocol must be set.*auth.token.secret must be set.*"
      "\"level\":\"fatal\",\"error\":\"config is invalid\".*\"message\":\"Config is invalid\"");
}

TEST_F(InitConfigTest, UnknownProfileIsFatal) {
  write("config.json", "{}");
  // 7 names no ConfigType enumerator, so this reaches the unknown-type branch, and the message
  // carries the raw number.
  EXPECT_EXIT(runInitConfig(static_cast<ConfigType>(7)), ::testing::ExitedWithCode(1),
              "\"level\":\"fatal\".*\"message\":\"Unknown config type 7\"");
}

TEST_F(InitConfigTest, ValidBackupConfigReturns) {
  // The backup profile needs only the db and redis connections, so this file passes even though no
  // auth settings are present.
  write("config.yaml",
        "db:\n  connection: {drivername: postgres, host: h, port: 5432, user: u, dbname: d,"
        " sslmode: disable, password: p}\n"
        "redis:\n  connection: {protocol: tcp, address: 'h:6379', tls: false}\n");
  EXPECT_EXIT(runInitConfig(ConfigType::kBackup), ::testing::ExitedWithCode(0),
              "initConfig returned");
}

}  // namespace
}  // namespace corvik::config
