/*
 * Issues and checks session tokens: HS256 JWTs signed with the key that secret_ returns at each
 * call. GenerateJwtToken writes a fixed header and ordered claims, signs the first two parts with
 * hmac and appends the base64url signature. ParseCorvikToken works in a fixed order: it splits the
 * token into three parts, decodes header and claims, requires a known alg, reads claims through
 * readClaims, and rejects non-HMAC algorithms. It then reads the key, checks the time claims
 * against clock_, and compares signatures last. Both public methods log a failure before returning
 * it.
 */
#include "internal/auth/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/corvik_logs/log.h"

namespace corvik::auth {
namespace {

using ordered_json = nlohmann::ordered_json;

// The header we write: alg then typ, nothing else.
constexpr std::string_view kHeaderJson = R"({"alg":"HS256","typ":"JWT"})";

// Only these three names have an HMAC digest in hmac. isKnownAlg accepts the rest only so that
// their rejection is reported as an unexpected signing method rather than a malformed header.
bool isHmacAlg(std::string_view alg) {
  return alg == "HS256" || alg == "HS384" || alg == "HS512";
}

// The names the token library of a JWS verifier knows; anything else is a malformed header.
bool isKnownAlg(std::string_view alg) {
  static constexpr std::array<std::string_view, 14> known = {
      "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
      "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};
  for (auto k : known) {
    if (k == alg) return true;
  }
  return false;
}

// A base64 failure keeps its cause wrapped, and a part that is not a JSON object fails with
// kInvalidArgument.
Result<nlohmann::json> decodeJsonPart(std::string_view part, const char* what) {
  auto bytes = base64UrlDecode(part);
  if (!bytes.ok()) return Error::wrap(fmt::format("token {}", what), bytes.error());
  auto json = nlohmann::json::parse(*bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return fail(fmt::format("token {} is not a JSON object", what), ErrorCode::kInvalidArgument);
  }
  return json;
}

// A time claim: absent or null is 0; a number is taken in whole seconds.
Result<int64_t> timeClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double v = it->get<double>();
    // Floats are floored, so 1700000000.9 becomes 1700000000 and -1.5 becomes -2. NaN, infinities
    // and magnitudes from 9.2e18 up, which would not fit int64_t, fail, as do strings and
    // booleans.
    if (std::isfinite(v) && std::fabs(v) < 9.2e18) return static_cast<int64_t>(std::floor(v));
  }
  return fail(fmt::format("claim {} is not a number", name), ErrorCode::kInvalidArgument);
}

Result<std::string> textClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  // An absent or null text claim reads as empty text. Any other non-string type, such as a number,
  // fails the whole parse.
  if (it == claims.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return fail(fmt::format("claim {} is not text", name), ErrorCode::kInvalidArgument);
  }
  return it->get<std::string>();
}

Result<TokenClaims> readClaims(const nlohmann::json& json) {
  TokenClaims c;
  struct Text {
    const char* name;
    std::string* out;
  };
  // Each entry pairs a claim name with the field it fills, so the first badly typed claim stops
  // reading and its error is returned.
  for (Text t : {Text{"userId", &c.userId}, Text{"aud", &c.aud}, Text{"jti", &c.jti},
                 Text{"iss", &c.iss}, Text{"sub", &c.sub}}) {
    auto v = textClaim(json, t.name);
    if (!v.ok()) return v.error();
    *t.out = std::move(*v);
  }
  struct Time {
    const char* name;
    int64_t* out;
  };
  for (Time t : {Time{"exp", &c.exp}, Time{"iat", &c.iat}, Time{"nbf", &c.nbf}}) {
    auto v = timeClaim(json, t.name);
    if (!v.ok()) return v.error();
    *t.out = *v;
  }
  return c;
}

Status checkTimes(const TokenClaims& c, int64_t now) {
  // Zero stands for an absent claim, so a token without exp never expires here. The test is
  // strict: with exp=4600 the token passes at now=4600 and fails at 4601.
  if (c.exp != 0 && now > c.exp) return fail("token is expired", ErrorCode::kUnauthenticated);
  // An iat or nbf later than the current second fails, while a value equal to it is accepted.
  if (c.iat != 0 && c.iat > now)
    return fail("token used before issued", ErrorCode::kUnauthenticated);
  if (c.nbf != 0 && c.nbf > now) return fail("token is not valid yet", ErrorCode::kUnauthenticated);
  return {};
}

// Logs and builds the error together. ParseCorvikToken then logs the same failure a second time
// under "keyFunc returned error".
Error unexpectedSigningMethod(std::string_view alg) {
  log::error().msgf("Unexpected signing method: {}", alg);
  return Error(fmt::format("unexpected signing method: {}", alg), ErrorCode::kUnauthenticated);
}

}  // namespace

// Picks the digest from the three HS names, so any other alg, including RS256, fails before any
// hashing. The result is raw MAC bytes (32, 48 or 64 long), not base64url.
Result<std::string> hmac(std::string_view alg, std::string_view key, std::string_view data) {
  const EVP_MD* md = alg == "HS256"   ? EVP_sha256()
                     : alg == "HS384" ? EVP_sha384()
                     : alg == "HS512" ? EVP_sha512()
                                      : nullptr;
  if (!md) return fail(fmt::format("no HMAC digest for {}", alg), ErrorCode::kInvalidArgument);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len)) {
    return fail("HMAC signing failed", ErrorCode::kInternal);
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

Result<std::string> SessionTokens::GenerateJwtToken(const std::string& userId) const {
  auto issue = [&]() -> Result<std::string> {
    // The key is fetched per call, so a changed secret applies to the next token, and tokens
    // issued under the old key stop matching in ParseCorvikToken.
    std::string key = secret_();
    // An empty key would make every token forgeable.
    if (key.empty()) return fail("auth.token.secret is empty", ErrorCode::kFailedPrecondition);
    int64_t now = clock_->nowEpochSeconds();
    // ordered_json keeps insertion order, so claims always serialize as userId, exp, iat. With
    // now=1000 they read {"userId":…,"exp":4600,"iat":1000}.
    ordered_json claims;
    claims["userId"] = userId;
    claims["exp"] = now + TokenTimeout;
    claims["iat"] = now;
    std::string signingInput = base64UrlEncode(kHeaderJson) + "." + base64UrlEncode(claims.dump());
    auto sig = hmac("HS256", key, signingInput);
    if (!sig.ok()) return sig.error();
    return signingInput + "." + base64UrlEncode(*sig);
  };
  auto token = issue();
  // The error is logged here and still returned to the caller.
  if (!token.ok()) log::error().err(token.error()).msg("");
  return token;
}

Result<TokenClaims> SessionTokens::ParseCorvikToken(std::string_view token) const {
  // Declared outside the lambda so the logging below can see which alg the header named, even when
  // parsing fails at a later step.
  std::string alg;
  auto parse = [&]() -> Result<TokenClaims> {
    size_t first = token.find('.');
    size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
      return fail("token contains an invalid number of segments", ErrorCode::kInvalidArgument);
    }
    auto header = decodeJsonPart(token.substr(0, first), "header");
    if (!header.ok()) return header.error();
    auto claimsJson = decodeJsonPart(token.substr(first + 1, second - first - 1), "claims");
    if (!claimsJson.ok()) return claimsJson.error();
    auto algIt = header->find("alg");
    // A missing, non-string or unknown alg is treated as a malformed token and fails with
    // kInvalidArgument before any key is read.
    if (algIt == header->end() || !algIt->is_string() || !isKnownAlg(algIt->get<std::string>())) {
      return fail("signing method (alg) is unavailable", ErrorCode::kInvalidArgument);
    }
    alg = algIt->get<std::string>();
    auto claims = readClaims(*claimsJson);
    if (!claims.ok()) return claims.error();
    // Claims are read before this check, so a badly typed claim fails as invalid input even on a
    // token whose alg would be rejected.
    if (!isHmacAlg(alg)) return unexpectedSigningMethod(alg);
    std::string key = secret_();
    if (key.empty()) return fail("auth.token.secret is empty", ErrorCode::kFailedPrecondition);
    // Times are checked before the signature, so an expired token reports expiry whatever its
    // signature holds.
    Status times = checkTimes(*claims, clock_->nowEpochSeconds());
    if (!times.ok()) return times.error();
    auto presented = base64UrlDecode(token.substr(second + 1));
    if (!presented.ok()) return Error::wrap("token signature", presented.error());
    // The MAC uses the alg named in the header, so HS384 and HS512 tokens signed with the same key
    // are accepted too.
    auto expected = hmac(alg, key, token.substr(0, second));
    if (!expected.ok()) return expected.error();
    // The size test comes first because CRYPTO_memcmp compares a fixed length, and its comparison
    // takes the same time wherever the bytes differ.
    if (presented->size() != expected->size() ||
        CRYPTO_memcmp(presented->data(), expected->data(), expected->size()) != 0) {
      return fail("signature is invalid", ErrorCode::kUnauthenticated);
    }
    return claims;
  };
  auto claims = parse();
  if (!claims.ok()) {
    // An empty alg means the header never yielded one; that case is logged as a parse failure, the
    // same as failures of HMAC tokens.
    if (!alg.empty() && !isHmacAlg(alg)) {
      log::error().err(claims.error()).msg("keyFunc returned error");
    } else {
      log::error().err(claims.error()).msg("Cannot parse token");
    }
  }
  return claims;
}

}  // namespace corvik::auth
