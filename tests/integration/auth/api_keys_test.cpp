/*
 * Signs in with an API key pair through the v2 login service against a real database. Malformed
 * ids and unmatched pairs answer ok=false with a reason and an empty user, never an RPC error. The
 * right pair signs in whatever the user's role or status, with no write to the row. A token that
 * cannot be issued becomes an internal error, and setUserRole writes only a changed role. Every
 * sign-in is checked for the secret reaching the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/v2/login_service.h"
#include "tests/integration/auth/auth_fixture.h"

namespace corvik::testing {
namespace {

class ApiKeysTest : public AuthDbTest {
 protected:
  // Reads alice's key pair back from the row the fixture created, so the tests use whatever values
  // were generated.
  void SetUp() override {
    alice_ = user("alice");
    keyId_ = one("SELECT api_key_id FROM users WHERE id = $1", {alice_});
    secret_ = one("SELECT api_secret_key FROM users WHERE id = $1", {alice_});
  }
  twirp::Result<rpc::v2::LoginResponse> login(const std::string& id, const std::string& secret) {
    rpc::v2::LoginWithApiKeysRequest req;
    req.set_api_key_id(id);
    req.set_api_secret_key(secret);
    return service_.LoginWithApiKeys(twirp::Context{}, req);
  }
  std::string alice_, keyId_, secret_;
  services::v2::LoginService service_{signIns_};
};

TEST_F(ApiKeysTest, RefusalsAnswerOkFalseWithTheReasonAndAnEmptyUser) {
  // An upper-case copy and a copy without hyphens of the real key id: the first must still sign
  // in, the second is refused as malformed.
  std::string upper = keyId_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string noHyphens = keyId_;
  std::erase(noHyphens, '-');
  struct Case {
    std::string id, secret, error;
  };
  const std::string malformed = "apiKeyId must be a valid UUID";
  const std::string unknown =
      "cannot find user with provided apiKeyId and apiSecretKey combination";
  // The first six ids fail the UUID format check, the rest are well-formed ids that match no pair,
  // including the right id with a wrong, truncated or empty secret.
  const Case cases[] = {
      {"", secret_, malformed},
      {"alice", secret_, malformed},
      {noHyphens, secret_, malformed},
      {"{" + keyId_ + "}", secret_, malformed},
      {keyId_ + " ", secret_, malformed},
      {"' OR 1=1 --", secret_, malformed},
      {keyId_, secret_ + "x", unknown},
      {keyId_, secret_.substr(1), unknown},
      {keyId_, "", unknown},
      {"00000000-0000-4000-8000-000000000000", secret_, unknown},
  };
  // Gathers the log lines of every case, for the final check that the secret never appears.
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.secret);
    auto r = login(c.id, c.secret);
    // A refusal still answers ok at the RPC level; only the response says ok=false.
    ASSERT_TRUE(r.ok()) << r.error()->msg();
    const auto& resp = *r.response();
    EXPECT_FALSE(resp.ok());
    EXPECT_EQ(resp.error(), c.error);
    EXPECT_EQ(resp.token(), "");
    EXPECT_TRUE(resp.has_user());
    EXPECT_EQ(resp.user().ByteSizeLong(), 0u);  // no id, no name, role 0, empty times
  }
  // The key id is compared case-insensitively by the database: still the right pair.
  EXPECT_TRUE(login(upper, secret_).response()->ok());
  EXPECT_FALSE(logs.contains(secret_)) << "the secret reached the log";
}

TEST_F(ApiKeysTest, TheRightPairSignsInWithoutTouchingRoleOrStatus) {
  // A locked status and the admin role, to show that the sign-in neither refuses the lock nor
  // changes the role.
  exec("UPDATE users SET status = -100, role = 1000 WHERE id = $1", {alice_});
  // Kept to show that the sign-in does not write the row.
  std::string updatedBefore = one("SELECT updated_at FROM users WHERE id = $1", {alice_});
  LogCapture logs;
  auto r = login(keyId_, secret_);
  ASSERT_TRUE(r.ok());
  const auto& resp = *r.response();
  EXPECT_TRUE(resp.ok());  // a locked user signs in; the protected calls refuse him
  EXPECT_EQ(resp.error(), "");
  EXPECT_EQ(resp.user().id(), alice_);
  EXPECT_EQ(resp.user().name(), "alice");
  EXPECT_EQ(resp.user().email(), "alice@example.com");
  EXPECT_EQ(resp.user().role(), 1000);
  EXPECT_THAT(resp.user().created(), ::testing::EndsWith(" +0000 UTC"));
  // The token is made with the fixture's secret and must name alice.
  auto claims = tokens_.ParseCorvikToken(resp.token());
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->userId, alice_);
  EXPECT_EQ(one("SELECT status FROM users WHERE id = $1", {alice_}), "-100");
  EXPECT_EQ(one("SELECT updated_at FROM users WHERE id = $1", {alice_}), updatedBefore);
  EXPECT_FALSE(logs.contains(secret_)) << "the secret reached the log";
}

TEST_F(ApiKeysTest, FailuresOtherThanRefusalsAreInternalErrors) {
  // Without the key the token cannot be issued: not a refusal, so no response.
  auth::SessionTokens noKey([] { return std::string(); }, clock_);
  auth::SignIns signIns(daos_.user, daos_.ldapUserData, noKey);
  services::v2::LoginService service(signIns);
  rpc::v2::LoginWithApiKeysRequest req;
  req.set_api_key_id(keyId_);
  req.set_api_secret_key(secret_);
  auto r = service.LoginWithApiKeys(twirp::Context{}, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->code(), "internal");
  EXPECT_EQ(r.error()->msg(), "auth.token.secret is empty");
}

TEST_F(ApiKeysTest, RoleIsWrittenOnlyWhenItChanges) {
  // A past date, so any write to the row shows as a change of updated_at.
  exec("UPDATE users SET updated_at = '2020-01-01' WHERE id = $1", {alice_});
  // Alice already has role 100, so nothing is written and the date stays.
  auto same = signIns_.setUserRole(alice_, 100);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(one("SELECT updated_at::date::text FROM users WHERE id = $1", {alice_}), "2020-01-01");
  // A different role is written and moves updated_at.
  auto changed = signIns_.setUserRole(alice_, 1000);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->Role, 1000);
  EXPECT_EQ(one("SELECT role FROM users WHERE id = $1", {alice_}), "1000");
  EXPECT_NE(one("SELECT updated_at::date::text FROM users WHERE id = $1", {alice_}), "2020-01-01");
}

}  // namespace
}  // namespace corvik::testing
