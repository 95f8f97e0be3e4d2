// The store's sources and their precedence: set > non-empty environment > file > default.
#include "internal/corvik_config/settings.h"

#include "tests/unit/corvik_config/config_test_env.h"

namespace corvik::config {
namespace {

using testing::ConfigTest;

// The file value is the base layer here, and the variable named after the key path is consulted on
// each read, so changing it changes the next read.
TEST_F(ConfigTest, EnvironmentOverridesFileOnlyWhenNonEmpty) {
  loadYaml("logs:\n  dir: /from/file\n");
  EXPECT_EQ(getString(keys::kLogsDir), "/from/file");

  setEnv("CORVIK_LOGS_DIR", "/from/env");
  EXPECT_EQ(getString(keys::kLogsDir), "/from/env");
  // lookup matches the path whatever its case ("Logs.Dir") and returns the value after precedence,
  // so it already shows the environment's text.
  EXPECT_EQ(store::lookup("Logs.Dir")->toText(), "/from/env");

  // Looked up at every read, and an empty variable overrides nothing.
  setEnv("CORVIK_LOGS_DIR", "");
  EXPECT_EQ(getString(keys::kLogsDir), "/from/file");
  unsetEnv("CORVIK_LOGS_DIR");
  // Unsetting the variable reads the same as setting it empty: the file value shows through either
  // way.
  EXPECT_EQ(getString(keys::kLogsDir), "/from/file");
}

TEST_F(ConfigTest, EnvironmentGivesKeysTheFileLacks) {
  // With no file value and no default the port is unset, and isSet counts the environment too, so
  // the variable alone makes it set.
  EXPECT_FALSE(isSet(keys::kDbConnectionPort));
  setEnv("CORVIK_DB_CONNECTION_PORT", "6543");
  EXPECT_TRUE(isSet(keys::kDbConnectionPort));
  // getInt parses the variable's text, so "6543" reads as the integer 6543.
  EXPECT_EQ(getInt(keys::kDbConnectionPort), 6543);
  setEnv("CORVIK_DB_CONNECTION_PORT", "");
  // Emptying the variable makes the key unset again, by the same rule that stops an empty variable
  // from overriding.
  EXPECT_FALSE(isSet(keys::kDbConnectionPort));
}

TEST_F(ConfigTest, SetValuesWinOverEnvironmentAndFile) {
  loadYaml("proxy:\n  noProxy: file\n");
  setEnv("CORVIK_PROXY_NOPROXY", "env");
  set(keys::kProxyNoProxy, "set");
  // A value given through set() outranks both the environment variable and the file, and an
  // upper-case lookup path sees the same result.
  EXPECT_EQ(getString(keys::kProxyNoProxy), "set");
  EXPECT_EQ(store::lookup("PROXY.NOPROXY")->toText(), "set");
}

TEST_F(ConfigTest, KeysAreCaseInsensitiveAndValuesKeepTheirType) {
  loadYaml(
      "Logs:\n  maxSize: 100\n  COMPRESS: false\n"
      "mailing:\n  recipients: [a@x.org, b@y.org]\n  offsetHours: \"12\"\n");
  // File keys match whatever their case ("Logs", "COMPRESS"), and an unquoted 100 is stored as an
  // integer.
  EXPECT_EQ(getInt(keys::kLogsMaxSize), 100);
  EXPECT_EQ(store::lookup("LOGS.MAXSIZE")->toInt(), 100);
  EXPECT_TRUE(isSet(keys::kLogsCompress));
  EXPECT_FALSE(getBool(keys::kLogsCompress));
  // getString renders a stored bool as its text.
  EXPECT_EQ(getString(keys::kLogsCompress), "false");
  EXPECT_EQ(getStringList(keys::kMailingRecipients),
            (std::vector<std::string>{"a@x.org", "b@y.org"}));
  EXPECT_EQ(getString(keys::kMailingRecipients), "");  // a list is no text
  // The quoted "12" stays text, as the kind check shows, yet getInt still converts it to 12.
  EXPECT_EQ(getInt(keys::kMailingOffsetHours), 12);
  EXPECT_EQ(store::lookup("mailing.offsetHours")->kind(), Value::Kind::kText);
}

TEST_F(ConfigTest, NullIsNoValueButEmptyTextIs) {
  // The quoted empty password is a value and counts as set, while "user:" with nothing after it is
  // YAML null, which isSet treats as no value.
  loadYaml("db:\n  connection:\n    password: \"\"\n    user:\n");
  EXPECT_TRUE(isSet(keys::kDbConnectionPassword));
  EXPECT_FALSE(isSet(keys::kDbConnectionUser));
  EXPECT_EQ(getString(keys::kDbConnectionUser), "");
  // A path outside the stored keys gives an empty result, tested as false.
  EXPECT_FALSE(store::lookup("no.such.key"));
  // Keys without any value read as the type's empty value.
  EXPECT_EQ(getInt(keys::kLogsMaxSize), 0);
  EXPECT_FALSE(getBool(keys::kLogsCompress));
  EXPECT_TRUE(getStringList(keys::kMailingRecipients).empty());
  // getDuration on a key with no value gives a zero duration.
  EXPECT_EQ(getDuration(keys::kLogsDir).count(), 0);
}

TEST_F(ConfigTest, ConfigDirHasARegisteredDefault) {
  // The config directory reads "./" with nothing loaded, and the environment variable overrides
  // that default as it would a file value.
  EXPECT_EQ(getString(keys::kConfigDir), "./");
  setEnv("CORVIK_CONFIG_DIR", "/etc/corvik");
  EXPECT_EQ(getString(keys::kConfigDir), "/etc/corvik");
}

TEST_F(ConfigTest, TlsAndPublicIpPredicates) {
  EXPECT_FALSE(isTLSEnabled());
  set(keys::kTlsCertFile, "cert.pem");
  // The certificate file alone is enough for isTLSEnabled.
  EXPECT_TRUE(isTLSEnabled());
  set(keys::kTlsCertFile, "");
  setEnv("CORVIK_TLS_KEYFILE", "key.pem");
  // After the certificate is emptied, the key file from the environment alone keeps TLS on.
  EXPECT_TRUE(isTLSEnabled());

  EXPECT_FALSE(isPublicIpEnabled());
  loadYaml("providers:\n  aws:\n    publicIpEnabled: true\n");
  // The AWS publicIpEnabled file value is enough to turn the predicate on.
  EXPECT_TRUE(isPublicIpEnabled());
}

TEST_F(ConfigTest, SetOverloadsStoreTypedValues) {
  set(keys::kLogsMaxSize, 5);
  set(keys::kLogsMaxBackups, int64_t{6});
  set(keys::kLogsCompress, true);
  set(keys::kProxyHttp, 2.5);
  set(keys::kMailingRecipients, std::vector<std::string>{"x", "y"});
  // Each set overload stores its own kind: int and int64_t both give kInt, and getString renders
  // the double 2.5 as "2.5".
  EXPECT_EQ(store::lookup("logs.maxSize")->kind(), Value::Kind::kInt);
  EXPECT_EQ(getInt(keys::kLogsMaxBackups), 6);
  EXPECT_TRUE(getBool(keys::kLogsCompress));
  EXPECT_EQ(getString(keys::kProxyHttp), "2.5");
  EXPECT_EQ(getStringList(keys::kMailingRecipients), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace corvik::config
