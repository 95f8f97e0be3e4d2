// The store's sources and their precedence: set > non-empty environment > file > default.
#include "internal/corvik_config/settings.h"

#include "tests/unit/corvik_config/config_test_env.h"

namespace corvik::config {
namespace {

using testing::ConfigTest;

TEST_F(ConfigTest, EnvironmentOverridesFileOnlyWhenNonEmpty) {
  loadYaml("logs:\n  dir: /from/file\n");
  EXPECT_EQ(getString("logs.dir"), "/from/file");

  setEnv("CORVIK_LOGS_DIR", "/from/env");
  EXPECT_EQ(getString("logs.dir"), "/from/env");
  EXPECT_EQ(getString("Logs.Dir"), "/from/env");

  // Looked up at every read, and an empty variable overrides nothing.
  setEnv("CORVIK_LOGS_DIR", "");
  EXPECT_EQ(getString("logs.dir"), "/from/file");
  unsetEnv("CORVIK_LOGS_DIR");
  EXPECT_EQ(getString("logs.dir"), "/from/file");
}

TEST_F(ConfigTest, EnvironmentGivesKeysTheFileLacks) {
  EXPECT_FALSE(isSet("db.connection.port"));
  setEnv("CORVIK_DB_CONNECTION_PORT", "6543");
  EXPECT_TRUE(isSet("db.connection.port"));
  EXPECT_EQ(getInt("db.connection.port"), 6543);
  setEnv("CORVIK_DB_CONNECTION_PORT", "");
  EXPECT_FALSE(isSet("db.connection.port"));
}

TEST_F(ConfigTest, SetValuesWinOverEnvironmentAndFile) {
  loadYaml("proxy:\n  noProxy: file\n");
  setEnv("CORVIK_PROXY_NOPROXY", "env");
  set("proxy.noProxy", "set");
  EXPECT_EQ(getString("proxy.noproxy"), "set");
}

TEST_F(ConfigTest, KeysAreCaseInsensitiveAndValuesKeepTheirType) {
  loadYaml(
      "Logs:\n  maxSize: 100\n  COMPRESS: false\n"
      "mailing:\n  recipients: [a@x.org, b@y.org]\n  offsetHours: \"12\"\n");
  EXPECT_EQ(getInt("logs.maxsize"), 100);
  EXPECT_EQ(getInt("LOGS.MAXSIZE"), 100);
  EXPECT_TRUE(isSet("logs.compress"));
  EXPECT_FALSE(getBool("logs.compress"));
  EXPECT_EQ(getString("logs.compress"), "false");
  EXPECT_EQ(getStringList("mailing.recipients"), (std::vector<std::string>{"a@x.org", "b@y.org"}));
  EXPECT_EQ(getString("mailing.recipients"), "");  // a list is no text
  EXPECT_EQ(getInt("mailing.offsetHours"), 12);
  EXPECT_EQ(store::lookup("mailing.offsetHours")->kind(), Value::Kind::kText);
}

TEST_F(ConfigTest, NullIsNoValueButEmptyTextIs) {
  loadYaml("db:\n  connection:\n    password: \"\"\n    user:\n");
  EXPECT_TRUE(isSet("db.connection.password"));
  EXPECT_FALSE(isSet("db.connection.user"));
  EXPECT_EQ(getString("db.connection.user"), "");
  EXPECT_FALSE(isSet("no.such.key"));
  EXPECT_EQ(getInt("no.such.key"), 0);
  EXPECT_FALSE(getBool("no.such.key"));
  EXPECT_TRUE(getStringList("no.such.key").empty());
  EXPECT_EQ(getDuration("no.such.key").count(), 0);
}

TEST_F(ConfigTest, ConfigDirHasARegisteredDefault) {
  EXPECT_EQ(getString("config.dir"), "./");
  setEnv("CORVIK_CONFIG_DIR", "/etc/corvik");
  EXPECT_EQ(getString("config.dir"), "/etc/corvik");
}

TEST_F(ConfigTest, TlsAndPublicIpPredicates) {
  EXPECT_FALSE(isTLSEnabled());
  set("tls.certFile", "cert.pem");
  EXPECT_TRUE(isTLSEnabled());
  set("tls.certFile", "");
  setEnv("CORVIK_TLS_KEYFILE", "key.pem");
  EXPECT_TRUE(isTLSEnabled());

  EXPECT_FALSE(isPublicIpEnabled());
  loadYaml("providers:\n  aws:\n    publicIpEnabled: true\n");
  EXPECT_TRUE(isPublicIpEnabled());
}

TEST_F(ConfigTest, SetOverloadsStoreTypedValues) {
  set("a.int", 5);
  set("a.long", int64_t{6});
  set("a.bool", true);
  set("a.double", 2.5);
  set("a.list", std::vector<std::string>{"x", "y"});
  EXPECT_EQ(store::lookup("a.int")->kind(), Value::Kind::kInt);
  EXPECT_EQ(getInt("a.long"), 6);
  EXPECT_TRUE(getBool("a.bool"));
  EXPECT_EQ(getString("a.double"), "2.5");
  EXPECT_EQ(getStringList("a.list"), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace corvik::config
