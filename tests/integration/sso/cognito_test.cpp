/*
 * Tests Cognito ID token sign-in. `validateCognitoToken` parses a JWT, checks its RSA signature
 * against keys that a `CognitoKeySet` fetches from a JWKS endpoint, checks the standard and
 * Cognito claims, and derives a role from group membership. The fixture serves the JWKS from a
 * local fake server and gives the key set a clock it controls through `advance`. That lets the
 * tests step through the refetch rules tied to the 300 s maximum age and the 30 s minimum refresh
 * interval. A default `Token` is a valid token signed for key id k1, and each case changes one
 * header or claim. Further tests cover group rules, the pool address and strict base64url
 * decoding.
 */
#include "internal/auth/sso/cognito_login.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/auth/sso/jws.h"
#include "tests/integration/sso/cognito_tokens.h"
#include "tests/support/fake_http.h"
#include "tests/support/test_env.h"

namespace corvik::auth::sso {
namespace {

using nlohmann::json;
using testing::FakeHttp;
using testing::FakeResponse;
using testing::LogCapture;

using namespace testing::cognito;

class CognitoTest : public ::testing::Test {
 protected:
  // The handler given at construction answers 500 and is replaced by setKeys in the body before
  // any test runs.
  CognitoTest()
      : jwks_([](const testing::FakeRequest&) { return FakeResponse{.status = 500}; }),
        keySet_(KeySetOptions{.timeout = std::chrono::milliseconds(2000),
                              .maxAge = std::chrono::seconds(300),
                              .minRefreshInterval = std::chrono::seconds(30)},
                [this] { return clock_; }) {
    setKeys({jwk(keys().pool, "k1")});
    opts_ = {.region = kRegion,
             .userPoolId = kPool,
             .webClientId = kClient,
             .adminsGroup = "corvik-admins",
             .usersGroup = "corvik-users",
             .implicitGrant = false,
             .jwksUrl = jwks_.url("/" + std::string(kPool) + "/.well-known/jwks.json")};
  }
  void setKeys(const std::vector<json>& ks) {
    reply(FakeResponse{.status = 200, .body = json{{"keys", ks}}.dump()});
  }
  // Through the server's lock: its thread reads the answer.
  void reply(FakeResponse r) {
    jwks_.setHandler([r](const testing::FakeRequest&) { return r; });
  }
  Result<CognitoIdentity> signIn(const Token& t) {
    return validateCognitoToken(keySet_, opts_, t.str());
  }
  void advance(std::chrono::seconds s) { clock_ += s; }

  FakeHttp jwks_;
  // Declared before keySet_, whose clock lambda reads it each time, so `advance` moves the key
  // set's time.
  std::chrono::steady_clock::time_point clock_{std::chrono::hours(1000)};
  CognitoKeySet keySet_;
  CognitoOptions opts_;
};

TEST_F(CognitoTest, ValidTokenGivesClaimsAndRole) {
  Token t;
  // aud may be a list; it passes when any entry is the web client id.
  t.claims["aud"] = json::array({"another", kClient});
  auto id = signIn(t);
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(id->claims.CognitoUsername, "jane");
  EXPECT_EQ(id->claims.Email, "jane@example.org");
  EXPECT_EQ(id->claims.Name, "Jane");
  EXPECT_EQ(id->claims.Subject, "7d1c-sub");
  EXPECT_EQ(id->role, 100);
  // The key set fetches from opts_.jwksUrl, which is the pool's path on the fake server.
  EXPECT_EQ(jwks_.requests().at(0).target, "/eu-west-1_Pool42/.well-known/jwks.json");

  Token rs384;
  rs384.header["alg"] = "RS384";
  EXPECT_TRUE(signIn(rs384).ok()) << "the whole RSA family is accepted";
  // RS384 uses the same key k1, so the kept set answers and no second fetch happens.
  EXPECT_EQ(keySet_.fetches(), 1) << "a known key id is served from the kept key set";
}

TEST_F(CognitoTest, RefusedTokens) {
  struct Case {
    const char* name;
    std::function<void(Token&)> change;
    std::string tokenOverride;  // used as is when set
    const char* failure;
  };
  // Every case fails while parsing, is logged as "Cannot parse token" and is not an authorization
  // error. `failure` is a fragment of the error text. Cases with tokenOverride send that text as
  // is and leave `change` null.
  const std::vector<Case> cases = {
      {"expired", [](Token& t) { t.claims["exp"] = now() - 10; }, "", "token is expired"},
      {"not yet valid", [](Token& t) { t.claims["nbf"] = now() + 600; }, "", "not valid yet"},
      {"issued in the future", [](Token& t) { t.claims["iat"] = now() + 600; }, "",
       "before issued"},
      {"other pool",
       [](Token& t) {
         t.claims["iss"] = "https://cognito-idp.eu-west-1.amazonaws.com/eu-west-1_Other";
       },
       "", "issuer"},
      {"issuer with a trailing slash", [](Token& t) { t.claims["iss"] = kIssuer + "/"; }, "",
       "issuer"},
      {"access token", [](Token& t) { t.claims["token_use"] = "access"; }, "", "token_use"},
      {"no token_use", [](Token& t) { t.claims.erase("token_use"); }, "", "token_use"},
      {"another client", [](Token& t) { t.claims["aud"] = "someone-else"; }, "", "web client"},
      {"no audience", [](Token& t) { t.claims.erase("aud"); }, "", "web client"},
      {"signed by another key", [](Token& t) { t.key = keys().impostor; }, "", "signature"},
      {"groups not a list", [](Token& t) { t.claims["cognito:groups"] = "corvik-admins"; }, "",
       "cognito:groups"},
      {"exp not a number", [](Token& t) { t.claims["exp"] = "tomorrow"; }, "", "exp"},
      {"two parts", nullptr, "abc.def", "three"},
      {"header not base64url", nullptr, "a*b.e30.", "header"},
      {"unknown alg", [](Token& t) { t.header["alg"] = "XY999"; }, "", "no known alg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token = c.tokenOverride;
    if (token.empty()) {
      Token t;
      c.change(t);
      token = t.str();
    }
    LogCapture log;
    auto id = validateCognitoToken(keySet_, opts_, token);
    ASSERT_FALSE(id.ok());
    EXPECT_NE(id.error().text().find(c.failure), std::string::npos) << id.error().text();
    EXPECT_FALSE(isAwsCognitoAuthorizationError(id.error()));
    EXPECT_TRUE(log.contains("Cannot parse token"));
  }
}

TEST_F(CognitoTest, DeeplyNestedClaimsFailWithoutCrashing) {
  // 200,000 unclosed brackets and then the same many balanced must both fail without crashing, and
  // neither reaches the key fetch.
  std::string claims(200'000, '[');
  std::string token = base64UrlEncode(Token{}.header.dump()) + "." + base64UrlEncode(claims) + ".";
  EXPECT_FALSE(validateCognitoToken(keySet_, opts_, token).ok());
  std::string closed = claims + std::string(200'000, ']');
  token = base64UrlEncode(Token{}.header.dump()) + "." + base64UrlEncode(closed) + ".";
  EXPECT_FALSE(validateCognitoToken(keySet_, opts_, token).ok());
  EXPECT_EQ(jwks_.count(), 0u);
}

TEST_F(CognitoTest, ClaimsChangedAfterSigningAreRefused) {
  Token t;
  std::string token = t.str();
  json claims = t.claims;
  claims["cognito:groups"] = {"corvik-admins"};
  size_t a = token.find('.'), b = token.rfind('.');
  // Keeps the header and the original signature and swaps in claims with the administrators' group
  // added, so only signature checking can refuse it.
  std::string forged = token.substr(0, a + 1) + base64UrlEncode(claims.dump()) + token.substr(b);
  auto id = validateCognitoToken(keySet_, opts_, forged);
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().text().find("signature"), std::string::npos);
}

TEST_F(CognitoTest, AudienceIsFreeWithoutConfiguredClient) {
  // With no web client configured, any aud value passes.
  opts_.webClientId.clear();
  Token t;
  t.claims["aud"] = "any-client";
  EXPECT_TRUE(signIn(t).ok());
}

TEST_F(CognitoTest, NonRsaAlgorithmsRefusedWithoutKeyFetch) {
  // Non-RSA algorithms fail in the key lookup with their name in the error, PS256 included though
  // it uses RSA keys. They are logged by the key function rather than as a parse failure.
  for (const char* alg : {"HS256", "none", "ES256", "PS256"}) {
    SCOPED_TRACE(alg);
    Token t;
    t.header["alg"] = alg;
    LogCapture log;
    auto id = signIn(t);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().text(), std::string("unexpected signing method: ") + alg);
    EXPECT_TRUE(log.contains(std::string("Unexpected signing method: ") + alg));
    EXPECT_TRUE(log.contains("keyFunc returned error"));
    EXPECT_FALSE(log.contains("Cannot parse token"));
  }
  Token noKid;
  noKid.header.erase("kid");
  EXPECT_FALSE(signIn(noKid).ok());
  Token numericKid;
  numericKid.header["kid"] = 1;
  EXPECT_FALSE(signIn(numericKid).ok());
  // A missing or numeric kid fails too, and none of these tokens reaches the JWKS server.
  EXPECT_EQ(jwks_.count(), 0u);
}

TEST_F(CognitoTest, UnknownKeyIdFetchesAtMostOncePerInterval) {
  ASSERT_TRUE(signIn(Token{}).ok());
  ASSERT_EQ(keySet_.fetches(), 1);
  Token stranger;
  stranger.header["kid"] = "made-up";
  // Within the 30 s minimum interval an unknown kid is looked up only in the kept set, so five
  // failures leave the fetch count at one.
  for (int i = 0; i < 5; ++i) {
    LogCapture log;
    auto id = signIn(stranger);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().text(), "key lookup failed, should have length 1 but was 0");
    EXPECT_TRUE(log.contains("Cannot find jwk"));
  }
  EXPECT_EQ(keySet_.fetches(), 1);
  EXPECT_EQ(jwks_.count(), 1u);

  // The pool rotates a key in: after the interval the next unknown key id fetches again.
  setKeys({jwk(keys().pool, "k1"), jwk(keys().impostor, "k2")});
  Token rotated;
  rotated.header["kid"] = "k2";
  rotated.key = keys().impostor;
  // The server already serves k2, but the interval since the first fetch has not passed, so the
  // kept set still lacks it.
  EXPECT_FALSE(signIn(rotated).ok());
  // 31 s passes the 30 s minimum refresh interval, so the unknown kid triggers the second fetch.
  advance(std::chrono::seconds(31));
  EXPECT_TRUE(signIn(rotated).ok());
  EXPECT_EQ(keySet_.fetches(), 2);
}

TEST_F(CognitoTest, ConcurrentSignInsShareOneFetch) {
  std::string token = Token{}.str();
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  // Eight threads validate at once, all before any key set is kept; all must succeed with a single
  // fetch.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (validateCognitoToken(keySet_, opts_, token).ok()) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 8);
  EXPECT_EQ(keySet_.fetches(), 1);
}

TEST_F(CognitoTest, KeyRemovedFromTheSetStopsWorkingAfterMaxAge) {
  ASSERT_TRUE(signIn(Token{}).ok());
  setKeys({jwk(keys().impostor, "k2")});
  // 301 s passes the 300 s maximum age, so the set is refetched even for the known k1, which is
  // now gone.
  advance(std::chrono::seconds(301));
  auto id = signIn(Token{});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().text(), "key lookup failed, should have length 1 but was 0");
  EXPECT_EQ(keySet_.fetches(), 2);
}

TEST_F(CognitoTest, KeySetOutageIsReportedAndFetchesStayBounded) {
  // With the endpoint answering 503, the error carries the status and the log names the URL;
  // repeated sign-ins within the interval do not fetch again.
  reply(FakeResponse{.status = 503, .body = "unavailable"});
  for (int i = 0; i < 3; ++i) {
    LogCapture log;
    auto id = signIn(Token{});
    ASSERT_FALSE(id.ok());
    EXPECT_NE(id.error().text().find("503"), std::string::npos) << id.error().text();
    EXPECT_TRUE(log.contains("Cannot fetch jwk"));
    EXPECT_TRUE(log.contains(opts_.jwksUrl));
  }
  EXPECT_EQ(keySet_.fetches(), 1);

  setKeys({jwk(keys().pool, "k1")});
  // After the interval and with keys back, the next sign-in fetches and succeeds.
  advance(std::chrono::seconds(31));
  EXPECT_TRUE(signIn(Token{}).ok());
  EXPECT_EQ(keySet_.fetches(), 2);
}

TEST_F(CognitoTest, BadKeySets) {
  json ec = {{"kty", "EC"}, {"kid", "k1"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AA"}};
  json noModulus = {{"kty", "RSA"}, {"kid", "k1"}, {"e", "AQAB"}};
  struct Case {
    const char* name;
    std::string body;
    const char* failure;
    const char* logged;
  };
  // A duplicated kid fails lookup with length 2. An EC key fails the cast to an RSA key, and an
  // RSA key without "n" fails when the key is built.
  const std::vector<Case> cases = {
      {"not JSON", "<html>", "not a JSON object", "Cannot fetch jwk"},
      {"no keys", "{}", "no list of keys", "Cannot fetch jwk"},
      {"key id twice", json{{"keys", {jwk(keys().pool, "k1"), jwk(keys().pool, "k1")}}}.dump(),
       "key lookup failed, should have length 1 but was 2", "Cannot find jwk"},
      {"elliptic curve key", json{{"keys", {ec}}}.dump(),
       "key cast failed, should be of type RSA public key but was EC key", "Cannot cast jwk"},
      {"RSA key without modulus", json{{"keys", {noModulus}}}.dump(), "\"n\"",
       "Failed to materialize jwk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh key set per case with default options, so no set kept from an earlier case hides the
    // body under test.
    CognitoKeySet fresh(KeySetOptions{});
    reply(FakeResponse{.status = 200, .body = c.body});
    LogCapture log;
    auto id = validateCognitoToken(fresh, opts_, Token{}.str());
    ASSERT_FALSE(id.ok());
    EXPECT_NE(id.error().text().find(c.failure), std::string::npos) << id.error().text();
    EXPECT_TRUE(log.contains(c.logged));
  }
}

TEST_F(CognitoTest, GroupsDecideTheRole) {
  struct Case {
    const char* name;
    json groups;  // null: no claim
    bool implicitGrant;
    int role;  // 0: refused
  };
  // The administrators' group wins over the users' group. Other groups, or none, pass only with
  // implicit grant, as role 100. Group names match exactly, so a case difference is refused.
  const std::vector<Case> cases = {
      {"administrators' group", {"corvik-admins"}, false, 1000},
      {"users' group", {"corvik-users"}, false, 100},
      {"both", {"corvik-users", "corvik-admins"}, false, 1000},
      {"other group only, implicit grant", {"staff"}, true, 100},
      {"no groups, implicit grant", nullptr, true, 100},
      {"other group only", {"staff"}, false, 0},
      {"no groups", nullptr, false, 0},
      {"group names differ in case", {"Corvik-Admins"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts_.implicitGrant = c.implicitGrant;
    Token t;
    if (c.groups.is_null()) {
      t.claims.erase("cognito:groups");
    } else {
      t.claims["cognito:groups"] = c.groups;
    }
    LogCapture log;
    auto id = signIn(t);
    if (c.role == 0) {
      ASSERT_FALSE(id.ok());
      EXPECT_TRUE(isAwsCognitoAuthorizationError(id.error()));
      // The refusal names the user by the Name claim "Jane", not the username, and is marked as an
      // authorization error.
      EXPECT_EQ(id.error().text(),
                "Jane is not present in corvik-users nor corvik-admins and implicit grant is "
                "disabled");
      EXPECT_TRUE(log.contains("Authorization error"));
    } else {
      ASSERT_TRUE(id.ok()) << id.error().text();
      EXPECT_EQ(id->role, c.role);
    }
  }
}

TEST_F(CognitoTest, TokenWithoutUserNameIsRefused) {
  // Both a missing and an empty username are refused, and neither is marked as an authorization
  // error.
  for (json username : {json(), json("")}) {
    Token t;
    if (username.is_null()) {
      t.claims.erase("cognito:username");
    } else {
      t.claims["cognito:username"] = username;
    }
    auto id = signIn(t);
    ASSERT_FALSE(id.ok());
    EXPECT_FALSE(isAwsCognitoAuthorizationError(id.error()));
    EXPECT_NE(id.error().text().find("cognito:username"), std::string::npos);
  }
}

TEST(CognitoGroups, RecognisedGroupsKeepTheirOrderAndEmptySettingsMatchNothing) {
  CognitoOptions o{.adminsGroup = "a", .usersGroup = "u"};
  // Unrecognised names are dropped while order and duplicates are kept.
  EXPECT_EQ(getRecognizedGroups(o, {"x", "u", "a", "u"}),
            (std::vector<std::string>{"u", "a", "u"}));
  EXPECT_TRUE(isAdmin(o, {"x", "a"}));
  CognitoOptions unset;
  // Empty settings never match an empty group name, so unset options recognise nothing.
  EXPECT_TRUE(getRecognizedGroups(unset, {""}).empty());
  EXPECT_FALSE(isAdmin(unset, {""}));
}

TEST(CognitoAddress, PoolAddressAndRefusedSettings) {
  CognitoOptions o{.region = "us-east-2", .userPoolId = "us-east-2_AbC"};
  // The JWKS URL is built from the region and pool id.
  EXPECT_EQ(*cognitoJwksUrl(o),
            "https://cognito-idp.us-east-2.amazonaws.com/us-east-2_AbC/.well-known/jwks.json");
  // Empty parts, and values with slashes, dot segments or query characters, are refused by
  // cognitoIssuer.
  for (auto [region, pool] :
       std::vector<std::pair<std::string, std::string>>{{"", "p"},
                                                        {"us-east-2", ""},
                                                        {"evil.com/x", "p"},
                                                        {"us-east-2", "p/../x"},
                                                        {"us-east-2", "p?x=1"}}) {
    CognitoOptions bad{.region = region, .userPoolId = pool};
    EXPECT_FALSE(cognitoIssuer(bad).ok()) << region << " " << pool;
  }
}

TEST(Base64Url, StrictDecoding) {
  // Round-trips arbitrary bytes, including a NUL, through encode and decode.
  EXPECT_EQ(*base64UrlDecode(base64UrlEncode(std::string("\xff\xfe\x00z", 4))),
            std::string("\xff\xfe\x00z", 4));
  // Padding, the standard alphabet's + and /, spaces and a five-character input are each refused;
  // the five characters leave one left over, which no byte string encodes to.
  for (const char* bad : {"ab=", "a+b", "a/b", "a b", "abcde"}) {
    EXPECT_FALSE(base64UrlDecode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace corvik::auth::sso
