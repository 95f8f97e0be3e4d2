/*
 * Tests SessionTokens, which issues signed tokens for a user id and parses them back into
 * TokenClaims, using a ManualClock and a secret read through a callback. Because the callback
 * reads secret_ on every call, a test can change the secret partway through. The craft helper
 * builds compact tokens from any header and claims, so the parser can be given tampered,
 * mis-signed or non-HMAC input. Refusals are checked through the returned error and through the
 * JSON log lines that LogCapture collects. The "message" field of those lines names the step that
 * refused the token. Base64url encoding is tested on its own at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/token.h"
#include "tests/support/test_env.h"

namespace corvik::auth {
namespace {

// The clock starts here, in whole seconds, and tokens issued at this moment carry it as iat.
constexpr int64_t kNow = 1700000000;
// Default key for both tokens_ and craft, so a crafted HMAC token verifies unless the test passes
// another key or algorithm.
const std::string kSecret = "a-secret-of-at-least-thirty-two-bytes!";

// A compact token with the given header and claims, signed by `alg` under `key` (an HMAC
// algorithm), or with `signature` as it is for other algorithms.
std::string craft(const std::string& headerJson, const std::string& claimsJson,
                  const std::string& alg = "HS256", const std::string& key = kSecret) {
  // The signing input is the two encoded parts joined by a dot, and the signature is appended
  // after a second dot.
  std::string input = base64UrlEncode(headerJson) + "." + base64UrlEncode(claimsJson);
  // When hmac returns an error for alg, the fixed text is encoded in place of a signature, so the
  // token still has three parts.
  auto sig = hmac(alg, key, input);
  return input + "." + base64UrlEncode(sig.ok() ? *sig : std::string("not-a-real-signature"));
}

std::string header(const std::string& alg) {
  // Keys come out in the fixed order alg, then typ, which the issued-token test compares byte for
  // byte.
  return R"({"alg":")" + alg + R"(","typ":"JWT"})";
}
// extra is spliced in before the closing brace, so it must begin with a comma, as in
// R"(,"nbf":1700000001)".
std::string claims(int64_t exp, int64_t iat, const std::string& extra = "") {
  return R"({"userId":"u-1","exp":)" + std::to_string(exp) + R"(,"iat":)" + std::to_string(iat) +
         extra + "}";
}

// Members are initialised in declaration order, so clock_ and secret_ exist before tokens_ takes
// the clock and the lambda that reads secret_.
class TokenTest : public ::testing::Test {
 protected:
  std::shared_ptr<timing::ManualClock> clock_ = std::make_shared<timing::ManualClock>(kNow);
  std::string secret_ = kSecret;
  SessionTokens tokens_{[this] { return secret_; }, clock_};
};

TEST_F(TokenTest, IssuedTokenHasTheFixedHeaderAndClaimsInOrderAndParsesBack) {
  auto token = tokens_.GenerateJwtToken("0b7e6e3a-7a64-4b39-9f3e-2f6d1c7f0a11");
  ASSERT_TRUE(token.ok());
  // The payload lies between the first and the last dot, so the three-part split needs no parsing.
  size_t dot1 = token->find('.'), dot2 = token->rfind('.');
  EXPECT_EQ(*base64UrlDecode(token->substr(0, dot1)), R"({"alg":"HS256","typ":"JWT"})");
  // exp is iat plus TokenTimeout, and 1700003600 - 1700000000 shows that TokenTimeout is 3600
  // seconds.
  EXPECT_EQ(
      *base64UrlDecode(token->substr(dot1 + 1, dot2 - dot1 - 1)),
      R"({"userId":"0b7e6e3a-7a64-4b39-9f3e-2f6d1c7f0a11","exp":1700003600,"iat":1700000000})");
  // No '=' anywhere in the token, so every part is encoded without padding.
  EXPECT_EQ(token->find('='), std::string::npos);

  auto parsed = tokens_.ParseCorvikToken(*token);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->userId, "0b7e6e3a-7a64-4b39-9f3e-2f6d1c7f0a11");
  EXPECT_EQ(parsed->exp, kNow + TokenTimeout);
  EXPECT_EQ(parsed->iat, kNow);
}

// Tests the boundary: the token is accepted at exp, still accepted 999 ms later, and refused at
// exp + 1.
TEST_F(TokenTest, ValidThroughTheExpirySecondAndRefusedOneSecondLater) {
  auto token = tokens_.GenerateJwtToken("u-1");
  ASSERT_TRUE(token.ok());
  // Exactly at kNow + 3600, the exp value itself, the token must still pass.
  clock_->setSeconds(kNow + TokenTimeout);
  EXPECT_TRUE(tokens_.ParseCorvikToken(*token).ok());
  clock_->advance(std::chrono::milliseconds(999));  // whole seconds count
  EXPECT_TRUE(tokens_.ParseCorvikToken(*token).ok());
  // At kNow + 3601 the token is one whole second past exp.
  clock_->setSeconds(kNow + TokenTimeout + 1);
  testing::LogCapture logs;
  auto late = tokens_.ParseCorvikToken(*token);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(logs.contains("Cannot parse token"));
}

TEST_F(TokenTest, RefusedTokensGiveEmptyClaimsAndLogWhy) {
  const std::string wrongKey = "another-secret-of-thirty-two-bytes!!";
  struct Case {
    std::string name;
    std::string token;
    std::string logged;  // message of the last log line
  };
  // HMAC tokens refused for format, signature or time reasons end with "Cannot parse token".
  // RS256, "none" and ES256 are stopped earlier, at key selection, so their last line is "keyFunc
  // returned error".
  const Case cases[] = {
      {"empty", "", "Cannot parse token"},
      {"two parts", "eyJhbGciOiJIUzI1NiJ9.e30", "Cannot parse token"},
      {"four parts", craft(header("HS256"), claims(kNow + 10, kNow)) + ".x", "Cannot parse token"},
      {"not base64url", "e$$.e30.abc", "Cannot parse token"},
      {"padded",
       base64UrlEncode(header("HS256")) + "=." + base64UrlEncode(claims(kNow + 10, kNow)) + ".x",
       "Cannot parse token"},
      {"header not JSON", base64UrlEncode("alg:HS256") + ".e30.x", "Cannot parse token"},
      {"no alg", craft(R"({"typ":"JWT"})", claims(kNow + 10, kNow)), "Cannot parse token"},
      {"unknown alg", craft(header("HS999"), claims(kNow + 10, kNow)), "Cannot parse token"},
      {"signed with another secret",
       craft(header("HS256"), claims(kNow + 10, kNow), "HS256", wrongKey), "Cannot parse token"},
      {"signature of HS384 under an HS256 header",
       craft(header("HS256"), claims(kNow + 10, kNow), "HS384"), "Cannot parse token"},
      {"claims changed after signing",
       [] {
         // The original header and signature are kept and only the payload is swapped for one
         // naming admin, so the old signature no longer covers the signed input.
         std::string t = craft(header("HS256"), claims(kNow + 10, kNow));
         // rfind finds the last dot, so t.substr(d2) keeps ".signature" together with its dot.
         size_t d1 = t.find('.'), d2 = t.rfind('.');
         return t.substr(0, d1) + "." +
                base64UrlEncode(R"({"userId":"admin","exp":1700000010,"iat":1700000000})") +
                t.substr(d2);
       }(),
       "Cannot parse token"},
      {"issued in the future", craft(header("HS256"), claims(kNow + 100, kNow + 1)),
       "Cannot parse token"},
      {"not yet valid", craft(header("HS256"), claims(kNow + 100, kNow, R"(,"nbf":1700000001)")),
       "Cannot parse token"},
      {"expired", craft(header("HS256"), claims(kNow - 1, kNow - 100)), "Cannot parse token"},
      {"exp not a number", craft(header("HS256"), R"({"userId":"u-1","exp":"soon"})"),
       "Cannot parse token"},
      {"userId not text", craft(header("HS256"), R"({"userId":7,"exp":1700000010})"),
       "Cannot parse token"},
      {"RS256", craft(header("RS256"), claims(kNow + 10, kNow), "RS256"), "keyFunc returned error"},
      {"none",
       base64UrlEncode(header("none")) + "." + base64UrlEncode(claims(kNow + 10, kNow)) + ".",
       "keyFunc returned error"},
      {"ES256", craft(header("ES256"), claims(kNow + 10, kNow), "ES256"), "keyFunc returned error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh capture, so back() is the last line logged by that case alone.
    testing::LogCapture logs;
    auto r = tokens_.ParseCorvikToken(c.token);
    ASSERT_FALSE(r.ok());
    ASSERT_FALSE(logs.lines().empty());
    // The quotes around the message make this an exact match on the field, not on a longer message
    // that contains it.
    EXPECT_THAT(logs.lines().back(), ::testing::HasSubstr("\"message\":\"" + c.logged + "\""));
  }
}

TEST_F(TokenTest, OtherAlgorithmsAreRefusedWithTheirName) {
  testing::LogCapture logs;
  auto r = tokens_.ParseCorvikToken(craft(header("RS256"), claims(kNow + 10, kNow), "RS256"));
  ASSERT_FALSE(r.ok());
  // The returned error starts in lower case, while the first log line capitalises it.
  EXPECT_EQ(r.error().text(), "unexpected signing method: RS256");
  auto lines = logs.lines();
  // Exactly two lines are logged: first the rejection naming the algorithm, then the key-selection
  // failure carrying the same error in its "error" field.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("\"message\":\"Unexpected signing method: RS256\""));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("\"error\":\"unexpected signing method: RS256\""));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("\"message\":\"keyFunc returned error\""));
}

TEST_F(TokenTest, TheWholeHmacFamilyIsAcceptedAndOptionalClaimsAreRead) {
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    SCOPED_TRACE(alg);
    // exp and nbf both equal kNow here, so a token that expires or starts at the current second is
    // accepted.
    auto r = tokens_.ParseCorvikToken(craft(
        header(alg),
        claims(kNow, kNow, R"(,"aud":"a","jti":"j","iss":"i","sub":"s","nbf":1700000000)"), alg));
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Comparing the whole struct checks that every optional claim, and not just userId, is read
    // into its member.
    EXPECT_EQ(r.value(), (TokenClaims{"u-1", kNow, kNow, "a", "j", "i", kNow, "s"}));
  }
  // Time claims that are absent or zero are not tested.
  EXPECT_TRUE(tokens_.ParseCorvikToken(craft(header("HS256"), R"({"userId":"u-1","exp":0})")).ok());
}

TEST_F(TokenTest, AnEmptySecretNeitherSignsNorVerifies) {
  // This token is issued while the secret is still kSecret.
  auto token = tokens_.GenerateJwtToken("u-1");
  ASSERT_TRUE(token.ok());
  // Signed with an empty key, this token shows that an empty secret cannot be used to forge a
  // token that verifies.
  std::string forged = craft(header("HS256"), claims(kNow + 10, kNow), "HS256", "");
  secret_ = "";
  testing::LogCapture logs;
  // With the secret empty, issuing fails as well as verifying.
  EXPECT_FALSE(tokens_.GenerateJwtToken("u-1").ok());
  EXPECT_FALSE(tokens_.ParseCorvikToken(*token).ok());
  EXPECT_FALSE(tokens_.ParseCorvikToken(forged).ok());
  // A changed secret refuses the tokens of the old one.
  secret_ = "a-new-secret-of-thirty-two-bytes-or-more";
  EXPECT_FALSE(tokens_.ParseCorvikToken(*token).ok());
}

TEST(Base64Url, RoundTripsEveryLengthAndRefusesForeignText) {
  std::string bytes;
  // Lengths 0 to 69 cover each remainder modulo 3, so every trailing group of one or two bytes is
  // encoded.
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(*base64UrlDecode(base64UrlEncode(bytes)), bytes);
    // i * 37 + 250 steps through the byte range, so high bytes are round-tripped too.
    bytes += static_cast<char>(i * 37 + 250);
  }
  // The bytes fb ff split into the 6-bit groups 62, 63 and 60 (the last padded with two zero
  // bits), which this alphabet writes as '-', '_' and '8', with no '='.
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  // A single character cannot hold a whole byte, '=' is padding in the middle, '+' and '/' belong
  // to the standard alphabet, and space is foreign text.
  for (const char* bad : {"A", "ab=c", "a+bc", "a/bc", "ab c"})
    EXPECT_FALSE(base64UrlDecode(bad).ok()) << bad;
}

}  // namespace
}  // namespace corvik::auth
