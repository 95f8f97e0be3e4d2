// Starts the real `server` with LDAP sign-in against a slapd of its own and checks the whole chain:
// a protected call without a token, the directory sign-in, the same call with the token it gave,
// the API-key sign-in of the user it created, and the open configuration service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/db/database.h"
#include "internal/db/sql.h"
#include "tests/support/process.h"
#include "tests/support/slapd.h"

namespace corvik::testing {
namespace {

using ::testing::HasSubstr;

void dropDatabase(const std::string& name) {
  db::Database admin(adminParams());
  (void)admin.run("DROP DATABASE IF EXISTS " + db::quoteIdentifier(name) + " WITH (FORCE)", {});
}

class AuthProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbName_ = "corvik_auth_" + randomHex(6);
    ASSERT_TRUE(slapd_.failure().empty()) << slapd_.failure();
  }
  void TearDown() override { dropDatabase(dbName_); }
  std::unique_ptr<Process> start() {
    port_ = freePort();
    return std::make_unique<Process>(
        CORVIK_SERVER_BIN, dir_, dbName_, redis_.address(),
        std::map<std::string, std::string>{
            {"CORVIK_CONNECTION_PORT", std::to_string(port_)},
            {"CORVIK_AUTH_LDAP_PORT", std::to_string(slapd_.port())},
            {"CORVIK_AUTH_LDAP_BASEDN", "dc=corvik,dc=test"},
            {"CORVIK_AUTH_LDAP_BASEDNGROUP", "ou=groups,dc=corvik,dc=test"},
            {"CORVIK_AUTH_LDAP_BINDDN", "cn=admin,dc=corvik,dc=test"},
            {"CORVIK_AUTH_LDAP_BINDPASSWORD", "service-pw"},
            {"CORVIK_AUTH_LDAP_ADMINSGROUP", "corvik-admins"},
            {"CORVIK_AUTH_LDAP_USERSGROUP", "corvik-users"}});
  }
  RawResponse post(const std::string& path, const std::string& body,
                   const std::string& token = "") {
    RawConnection c(port_);
    std::string head =
        "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
    if (!token.empty()) head += "X-Corvik-Token: " + token + "\r\n";
    EXPECT_TRUE(
        c.send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    auto r = c.read();
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  }

  TempDir dir_;
  TempDir ldapDir_;
  Slapd slapd_{ldapDir_.path() / "slapd"};
  std::string dbName_;
  OwnRedis redis_;
  int port_ = 0;
};

TEST_F(AuthProcessTest, DirectorySignInGivesATokenThatOpensProtectedCalls) {
  auto p = start();
  ASSERT_TRUE(p->waitListening(port_)) << p->output();
  const std::string protectedPath = "/twirp/ai.brisel.corvik.v2.SystemService/List";

  auto refused = post(protectedPath, "{}");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(refused.header("X-Corvik-Token"), "");

  auto wrong = post("/twirp/api.brisel.corvik.internal.LoginService/LoginWithLDAP",
                    R"({"username":"alice","password":"nope"})");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(nlohmann::json::parse(wrong.body)["error"], "Wrong credentials.");

  auto login = post("/twirp/api.brisel.corvik.internal.LoginService/LoginWithLDAP",
                    R"({"username":"alice","password":"alice-pw"})");
  ASSERT_EQ(login.status, 200) << login.body;
  auto answer = nlohmann::json::parse(login.body);
  ASSERT_EQ(answer["ok"], true) << login.body;
  EXPECT_EQ(answer["user"]["role"], 1000);
  EXPECT_EQ(answer["user"]["registration_source"], "ldap");
  std::string token = answer["token"];
  std::string userId = answer["user"]["id"];

  // Past the authentication the operation answers for the signed-in user, with a fresh token.
  auto allowed = post(protectedPath, "{}", token);
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_THAT(allowed.body, HasSubstr("\"systems\":[]"));
  EXPECT_FALSE(allowed.header("X-Corvik-Token").empty());
  EXPECT_EQ(post(protectedPath, "{}", allowed.header("X-Corvik-Token")).status, 200);

  // The user's API keys sign in through the public login service.
  db::Database svc(adminParams().with("dbname", dbName_));
  std::vector<std::string> keys;
  ASSERT_TRUE(
      db::select(svc, keys,
                 "SELECT api_key_id::text || ' ' || api_secret_key FROM users WHERE id = $1",
                 {userId})
          .ok());
  ASSERT_EQ(keys.size(), 1u);
  std::string keyId = keys[0].substr(0, keys[0].find(' '));
  std::string secret = keys[0].substr(keys[0].find(' ') + 1);
  auto apiLogin = post("/twirp/ai.brisel.corvik.v2.LoginService/LoginWithApiKeys",
                       nlohmann::json{{"api_key_id", keyId}, {"api_secret_key", secret}}.dump());
  ASSERT_EQ(apiLogin.status, 200) << apiLogin.body;
  auto apiAnswer = nlohmann::json::parse(apiLogin.body);
  EXPECT_EQ(apiAnswer["ok"], true);
  EXPECT_EQ(apiAnswer["user"]["id"], userId);

  // Text nested deep enough to end the TOML parser is refused with the validation text, and the
  // process keeps serving.
  std::string deepKey;
  for (int i = 0; i < 50000; ++i) deepKey += i ? ".a" : "a";
  auto deep = post("/twirp/api.brisel.corvik.internal.SystemService/UpdateDefaultConfigToml",
                   nlohmann::json{{"configToml", deepKey + " = 1"}}.dump(), token);
  EXPECT_EQ(deep.status, 500) << deep.body;
  EXPECT_THAT(deep.body, HasSubstr("toml: line 1: nested deeper than 100 levels"));
  EXPECT_EQ(post(protectedPath, "{}", token).status, 200);

  // A password inside an update plan's address reaches neither the answer nor the log.
  auto plan = post("/twirp/api.brisel.corvik.internal.UpdateService/Create",
                   R"({"url":"http://planner:url-pw@127.0.0.1:1/plan.json"})", token);
  EXPECT_EQ(plan.status, 500) << plan.body;
  EXPECT_THAT(plan.body, HasSubstr("http://[FILTERED]:[FILTERED]@127.0.0.1:1/plan.json"));
  EXPECT_EQ(plan.body.find("url-pw"), std::string::npos) << plan.body;

  // A locked user's tokens stop working at once.
  ASSERT_TRUE(svc.run("UPDATE users SET status = -100 WHERE id = $1", {userId}).ok());
  EXPECT_EQ(post(protectedPath, "{}", token).status, 401);

  // The configuration service needs no token.
  auto clouds = post("/twirp/api.brisel.corvik.internal.ConfigService/GetEnabledClouds", "{}");
  EXPECT_EQ(clouds.status, 200);
  EXPECT_THAT(clouds.body, HasSubstr("\"aws_enabled\":true"));

  p->signal(SIGINT);
  EXPECT_TRUE(exitedWith(p->waitExit(20s), 0));
  std::string out = p->output();
  EXPECT_EQ(out.find("alice-pw"), std::string::npos) << "a password reached the log";
  EXPECT_EQ(out.find(secret), std::string::npos) << "an API secret reached the log";
  EXPECT_EQ(out.find("url-pw"), std::string::npos) << "a URL's password reached the log";
  EXPECT_EQ(out.find("process-test-token-secret"), std::string::npos);
}

}  // namespace
}  // namespace corvik::testing
