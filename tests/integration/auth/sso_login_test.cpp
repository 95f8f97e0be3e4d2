/*
 * Drives Azure AD and AWS Cognito sign-in through the login service, with one fake HTTP server
 * standing in for both the Graph endpoints and the Cognito key set endpoint. graph() builds each
 * answer from the profile and assignments members, so a test edits them between calls to change
 * what the next sign-in sees. signIns2_ is wired to the fixture's data access objects and to
 * keys_. service_ has both methods switched on, with option lambdas that point at graph_'s URL.
 * The tests cover first and repeat sign-ins with changing roles, racing first sign-ins and refused
 * tokens, and check the stored rows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/v_internal/login_service.h"
#include "tests/integration/auth/auth_fixture.h"
#include "tests/integration/sso/cognito_tokens.h"
#include "tests/support/fake_http.h"

namespace corvik::testing {
namespace {

// Microsoft Graph as the sign-in sees it: the caller's profile and role assignments. The token
// checks themselves are tested with the provider layer.
class SsoLoginTest : public AuthDbTest {
 public:
  // The key set path is served without any Authorization check; every other path needs the exact
  // header "Bearer good-token" or gets 401. /v1.0/me returns profile, and any other path is taken
  // as the role-assignment listing, wrapped under "value".
  FakeResponse graph(const FakeRequest& r) {
    if (r.path() == "/jwks.json") {
      return {200, nlohmann::json{{"keys", {cognito::jwk(cognito::keys().pool, "k1")}}}.dump()};
    }
    if (r.header("Authorization") != "Bearer good-token") return {401, R"({"error":"expired"})"};
    if (r.path() == "/v1.0/me") return {200, profile.dump()};
    return {200, nlohmann::json{{"value", assignments}}.dump()};
  }
  // An empty token never reaches the fake server: it is refused as a transport error (see
  // RefusedTokensWriteNothing).
  twirp::Result<rpc::v_internal::LoginResponse> azure(const std::string& token) {
    rpc::v_internal::LoginWithAzureADRequest req;
    req.set_accesstoken(token);
    return service_.LoginWithAzureAD(twirp::Context{}, req);
  }
  int64_t users() { return std::stoll(one("SELECT count(*) FROM users")); }

  // mail is empty, so the stored email comes from userPrincipalName; id is the Azure object id
  // that later sign-ins look the account up by.
  nlohmann::json profile = {{"displayName", "Bea Cloud"},
                            {"userPrincipalName", "bea@corvik.test"},
                            {"mail", ""},
                            {"id", "azure-object-1"}};
  // Starts empty, which gives the users' role, 100; a test adds an entry matching adminRoleId and
  // the application object id to get 1000.
  nlohmann::json assignments = nlohmann::json::array();
  // Declared after profile and assignments, which its handler reads on every request.
  FakeHttp graph_{[this](const FakeRequest& r) { return graph(r); }};
  // Counts key set fetches; a token refused on its signing method must leave this at zero.
  auth::sso::CognitoKeySet keys_{auth::sso::KeySetOptions{}};
  // Built on the fixture's user and LDAP stores and tokens, plus the Azure and Cognito identity
  // stores and keys_; service_ below uses this one.
  auth::SignIns signIns2_{daos_.user,
                          daos_.ldapUserData,
                          tokens_,
                          {.azureUsers = &daos_.azureADUserData,
                           .cognitoUsers = &daos_.awsCognitoUserData,
                           .cognitoKeys = &keys_}};
  services::v_internal::LoginService service_{
      signIns2_,
      {.azureADEnabled = [] { return true; },
       .awsCognitoEnabled = [] { return true; },
       .azureAD =
           [this] {
             // graph_.url() is read each time the options are asked for;
             // enterpriseApplicationObjectId and adminRoleId are the two values an assignment must
             // match to grant the admin role.
             return auth::sso::AzureADOptions{.graphUrl = graph_.url(),
                                              .enterpriseApplicationObjectId = "app-1",
                                              .adminRoleId = "admin-role"};
           },
       .awsCognito =
           [this] {
             return auth::sso::CognitoOptions{.region = cognito::kRegion,
                                              .userPoolId = cognito::kPool,
                                              .webClientId = cognito::kClient,
                                              .adminsGroup = "corvik-admins",
                                              .usersGroup = "corvik-users",
                                              .jwksUrl = graph_.url("/jwks.json")};
           }}};
};

TEST_F(SsoLoginTest, AzureAccountIsFoundByItsObjectIdAndTheRoleFollowsTheAssignments) {
  auto first = azure("good-token");
  ASSERT_TRUE(first.ok()) << first.error()->msg();
  ASSERT_TRUE(first.response()->ok()) << first.response()->error();
  const auto& user = first.response()->user();
  EXPECT_EQ(user.name(), "Bea Cloud");
  EXPECT_EQ(user.email(), "bea@corvik.test");  // no mail: the user principal name
  // With no role assignments and no implicit grant mentioned, the first sign-in is stored with the
  // users' role, 100.
  EXPECT_EQ(user.role(), 100);
  EXPECT_EQ(user.registration_source(), "azure-ad");

  // One assignment whose appRoleId equals adminRoleId and whose resourceId equals the application
  // object id; the next sign-in gets 1000.
  assignments = {{{"appRoleId", "admin-role"}, {"resourceId", "app-1"}}};
  // The display name changes too, but the account is found by its object id, so the same user id
  // comes back.
  profile["displayName"] = "Bea Renamed";
  LogCapture logs;
  auto second = azure("good-token");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(logs.contains("User already known"));
  EXPECT_EQ(second.response()->user().id(), user.id());
  EXPECT_EQ(second.response()->user().role(), 1000);
  EXPECT_EQ(users(), 1);
}

// A first sign-in that loses the race on the Azure identity's unique key goes on with the row the
// winner stored. The race is forced: the winner's transaction holds its rows uncommitted until the
// loser's insert waits on the key, then commits.
TEST_F(SsoLoginTest, AzureFirstSignInsThatRaceAllSucceedWithOneUser) {
  // The winner stores the user and then the Azure identity with the same object id as profile; the
  // loser is a real Azure sign-in, whose insert collides on that key.
  auto [id, loser] = forceFirstSignInRace(
      "INSERT INTO users(name, email, registration_source) "
      "VALUES ('Bea Cloud', 'bea@corvik.test', 'azure-ad') RETURNING id",
      "INSERT INTO azure_ad_user_data(owner, display_name, user_principal_name, azure_id) "
      "VALUES ($1, 'Bea Cloud', 'bea@corvik.test', 'azure-object-1')",
      {}, [&] { return azure("good-token"); });
  ASSERT_TRUE(loser.ok()) << loser.error()->msg();
  ASSERT_TRUE(loser.response()->ok()) << loser.response()->error();
  EXPECT_EQ(loser.response()->user().id(), id);
  // The loser also receives a token, not just the winner's user.
  EXPECT_FALSE(loser.response()->token().empty());
  EXPECT_EQ(users(), 1);

  // Unforced: several first sign-ins of another new account at once all succeed, naming one user.
  profile["id"] = "azure-object-2";
  profile["userPrincipalName"] = "cid@corvik.test";
  EXPECT_EQ(concurrentFirstSignIns([&] { return azure("good-token"); }).size(), 1u);
  EXPECT_EQ(users(), 2);
}

TEST_F(SsoLoginTest, CognitoUserIsFoundByItsUserNameAndTheRoleFollowsTheGroups) {
  // Sends the token's serialized form as the id token; token can be edited between calls because
  // each call serializes it again.
  auto signIn = [&](const cognito::Token& t) {
    rpc::v_internal::LoginWithAwsCognitoRequest req;
    req.set_id_token(t.str());
    return service_.LoginWithAwsCognito(twirp::Context{}, req);
  };
  // The default claims give the name, email and user name asserted below, and no admin group.
  cognito::Token token;
  auto first = signIn(token);
  ASSERT_TRUE(first.ok()) << first.error()->msg();
  ASSERT_TRUE(first.response()->ok()) << first.response()->error();
  EXPECT_EQ(first.response()->user().name(), "Jane");
  EXPECT_EQ(first.response()->user().email(), "jane@example.org");
  // The default token is not in corvik-admins, so the user is stored with 100.
  EXPECT_EQ(first.response()->user().role(), 100);
  EXPECT_EQ(first.response()->user().registration_source(), "aws-cognito");

  // Same user name, now in the admins' group: the same user is found and raised to 1000.
  token.claims["cognito:groups"] = {"corvik-admins"};
  auto second = signIn(token);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.response()->user().id(), first.response()->user().id());
  EXPECT_EQ(second.response()->user().role(), 1000);

  // A different user name with no groups is a new, unauthorized account; the refusal is a
  // transport error whose message uses the name claim, and no row is added.
  token.claims["cognito:groups"] = nlohmann::json::array();
  token.claims["cognito:username"] = "other";
  auto refused = signIn(token);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error()->msg(),
            "Jane is not present in corvik-users nor corvik-admins and implicit grant is disabled");
  EXPECT_EQ(users(), 1);
}

TEST_F(SsoLoginTest, RefusedTokensWriteNothing) {
  // The fake server answers 401 to any token but good-token, which becomes a wrong-credentials
  // refusal inside the response.
  auto refused = azure("stale-token");
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused.response()->ok());
  EXPECT_EQ(refused.response()->error(), "Wrong credentials.");
  // An empty token is a transport error instead, checked before any request is made.
  auto empty = azure("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error()->msg(), "AzureAD access token not provided");

  // A Cognito token signed with a shared secret is refused before any key is fetched.
  rpc::v_internal::LoginWithAwsCognitoRequest req;
  req.set_id_token(
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxIn0."
      "c2lnbmF0dXJlLW9mLWEtc2hhcmVkLXNlY3JldA");
  auto cognito = service_.LoginWithAwsCognito(twirp::Context{}, req);
  ASSERT_FALSE(cognito.ok());
  EXPECT_EQ(cognito.error()->code(), "internal");
  EXPECT_EQ(cognito.error()->msg(), "unexpected signing method: HS256");
  // No key set was fetched, so the refusal came from the token header alone.
  EXPECT_EQ(keys_.fetches(), 0);
  EXPECT_EQ(users(), 0);
}

}  // namespace
}  // namespace corvik::testing
