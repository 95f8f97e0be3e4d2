// The settings dump: nested, sorted, lower-case JSON with secrets masked.
#include "internal/corvik_config/dump.h"

#include "tests/support/test_env.h"
#include "tests/unit/corvik_config/config_test_env.h"

namespace corvik::config {
namespace {

using testing::ConfigTest;

// Keys come out lower-cased and sorted at every level. A masked segment replaces its whole value,
// including a list (bindPassword) or a nested section (custom.secret), with "[FILTERED]". An empty
// YAML value becomes null. The environment overrides logs.dir, a variable with no key in the file
// is left out, and config.dir appears even though the file never sets it.
TEST_F(ConfigTest, DumpIsNestedSortedAndMasked) {
  loadYaml(R"(
db:
  connection:
    password: 12345
    User: corvik
    dbname: corvik_db
    host: db.example.org
    port: 5432
auth:
  ldap:
    bindPassword: [not, text]
    enabled: true
  token:
    secret: abc
mailing:
  username: mailer
  recipients: [a@x.org]
Custom:
  apiPASSWORD: hidden
  secret:
    nested: hidden-too
  empty:
  ratio: 0.5
logs:
  dir: /from/file
)");
  setEnv("CORVIK_LOGS_DIR", "/from/env");
  setEnv("CORVIK_NOT_IN_FILE", "ignored");
  auto dump = renderSettingsDump();
  ASSERT_TRUE(dump.ok()) << dump.error().text();
  EXPECT_EQ(*dump, R"({
  "auth": {
    "ldap": {
      "bindpassword": "[FILTERED]",
      "enabled": true
    },
    "token": {
      "secret": "[FILTERED]"
    }
  },
  "config": {
    "dir": "./"
  },
  "custom": {
    "apipassword": "[FILTERED]",
    "empty": null,
    "ratio": 0.5,
    "secret": "[FILTERED]"
  },
  "db": {
    "connection": {
      "dbname": "[FILTERED]",
      "host": "db.example.org",
      "password": "[FILTERED]",
      "port": 5432,
      "user": "[FILTERED]"
    }
  },
  "logs": {
    "dir": "/from/env"
  },
  "mailing": {
    "recipients": [
      "a@x.org"
    ],
    "username": "[FILTERED]"
  }
})");
}

// In these cases, names that end in "password" in any case are masked, as are user, username,
// dbname and secret in any case. Near misses such as users, usersGroup, secrets and passwordFile
// stay visible.
TEST(DumpMaskTest, MaskedSegments) {
  for (auto s : {"username", "password", "dbname", "user", "secret", "bindPassword", "PASSWORD",
                 "smtppassword", "User"}) {
    EXPECT_TRUE(isMaskedSegment(s)) << s;
  }
  for (auto s : {"host", "users", "usersGroup", "passwordFile", "secrets", "token"}) {
    EXPECT_FALSE(isMaskedSegment(s)) << s;
  }
}

TEST_F(ConfigTest, DumpKeepsMaskingSetValuesAndKeysBelowMaskedSections) {
  set(keys::kRedisConnectionPassword, int64_t{42});
  // Masking also covers values set in code, through a typed key or a raw store path. A masked
  // section collapses to one "[FILTERED]", so its inner keys vanish too.
  store::setValue("secret.inner.deep", Value("x"));
  auto dump = renderSettingsDump();
  ASSERT_TRUE(dump.ok()) << dump.error().text();
  EXPECT_EQ(dump->find("42"), std::string::npos) << *dump;
  EXPECT_EQ(dump->find("\"x\""), std::string::npos) << *dump;
  EXPECT_NE(dump->find("\"secret\": \"[FILTERED]\""), std::string::npos) << *dump;
}

TEST_F(ConfigTest, DumpFailsWhenAKeyIsAlsoASection) {
  loadYaml("a: 1\n");
  // "a" is already a value, so "a.b" cannot nest under it, and the error names the conflicting
  // key.
  store::setValue("a.b", Value("x"));
  auto dump = renderSettingsDump();
  ASSERT_FALSE(dump.ok());
  EXPECT_NE(dump.error().text().find("a.b"), std::string::npos);
}

TEST_F(ConfigTest, DumpIsLoggedLineByLineAtDebugLevel) {
  // Every line of the pretty-printed dump is logged as its own debug message, with the secret
  // already masked.
  loadYaml("db:\n  connection:\n    password: top-secret\n");
  corvik::testing::LogCapture logs;
  logSettingsDump();
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 10u);  // {, config {, dir, }, db {, connection {, password, }, }, }
  for (const auto& l : lines) EXPECT_NE(l.find("\"level\":\"debug\""), std::string::npos) << l;
  EXPECT_NE(lines[0].find("\"message\":\"{\""), std::string::npos) << lines[0];
  EXPECT_FALSE(logs.contains("top-secret"));
  EXPECT_TRUE(logs.contains("[FILTERED]"));
}

}  // namespace
}  // namespace corvik::config
