/*
 * Verifies Amazon Cognito identity tokens and turns them into a role. parseCognitoToken decodes
 * the JWS and refuses non-RSA algorithms before any key work. It then reads the claims, builds the
 * issuer and key set URL from the options, takes the key from CognitoKeySet and verifies the
 * signature, checking times and origin only after that. validateCognitoToken adds the group
 * authorization, the need for "cognito:username" and the role. Each failure is logged once on its
 * way out.
 */
#include "internal/auth/sso/cognito_login.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/auth/sso/jws.h"
#include "internal/corvik_logs/log.h"

namespace corvik::auth::sso {
namespace {

constexpr const char* kAuthorizationType = "AwsCognitoAuthorizationError";

// An empty text fails; otherwise each character must pass isalnum or appear in `extra`.
bool onlyChars(const std::string& s, std::string_view extra) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](unsigned char c) {
    return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A missing or null claim leaves `out` empty; only a non-string value fails.
Status readText(const nlohmann::json& claims, const char* name, std::string& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(fmt::format("claim {} is not a text", name));
  out = it->get<std::string>();
  return {};
}

Status readTime(const nlohmann::json& claims, const char* name, int64_t& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return {};
  }
  // Fractional seconds are legal in the claim; the whole second counts.
  if (it->is_number_float() && std::isfinite(it->get<double>()) &&
      std::fabs(it->get<double>()) < 9.0e15) {
    // The value is floored, so 12.7 gives 12 and -0.5 gives -1. Floats of magnitude 9.0e15 or more
    // fail as not a number.
    out = static_cast<int64_t>(std::floor(it->get<double>()));
    return {};
  }
  return fail(fmt::format("claim {} is not a number", name));
}

// `allowSingle` accepts a single string as a one-element list. Any element that is not a string
// fails the whole claim.
Status readTexts(const nlohmann::json& claims, const char* name, bool allowSingle,
                 std::vector<std::string>& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return {};
  if (allowSingle && it->is_string()) {
    out.push_back(it->get<std::string>());
    return {};
  }
  if (!it->is_array()) return fail(fmt::format("claim {} is not a list of texts", name));
  for (const auto& v : *it) {
    if (!v.is_string()) return fail(fmt::format("claim {} is not a list of texts", name));
    out.push_back(v.get<std::string>());
  }
  return {};
}

Result<AwsCognitoTokenClaims> readClaims(const nlohmann::json& c) {
  AwsCognitoTokenClaims out;
  // All reads run before the loop, which returns the first failure in list order.
  for (Status s : {readText(c, "email", out.Email), readText(c, "name", out.Name),
                   readText(c, "cognito:username", out.CognitoUsername),
                   readTexts(c, "cognito:groups", false, out.Groups),
                   readTexts(c, "aud", true, out.Audience), readTime(c, "exp", out.ExpiresAt),
                   readText(c, "jti", out.Id), readTime(c, "iat", out.IssuedAt),
                   readText(c, "iss", out.Issuer), readTime(c, "nbf", out.NotBefore),
                   readText(c, "sub", out.Subject), readText(c, "token_use", out.TokenUse)}) {
    if (!s.ok()) return s.error();
  }
  return out;
}

// A time of 0 counts as absent and is skipped. A token whose expiry equals the current second
// still passes, since the test is strict.
Status checkTimes(const AwsCognitoTokenClaims& c) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (c.ExpiresAt != 0 && c.ExpiresAt < now) return fail("token is expired");
  if (c.IssuedAt != 0 && c.IssuedAt > now) return fail("token used before issued");
  if (c.NotBefore != 0 && c.NotBefore > now) return fail("token is not valid yet");
  return {};
}

Status checkOrigin(const AwsCognitoTokenClaims& c, const CognitoOptions& opts,
                   const std::string& issuer) {
  // The issuer must match the built address exactly, character for character.
  if (c.Issuer != issuer) return fail(fmt::format("token issuer {} is not {}", c.Issuer, issuer));
  if (c.TokenUse != "id") {
    return fail(fmt::format("token_use is \"{}\", not an identity token", c.TokenUse));
  }
  // An empty web client id skips the audience check. Otherwise any one "aud" entry equal to it is
  // enough.
  if (!opts.webClientId.empty() &&
      std::find(c.Audience.begin(), c.Audience.end(), opts.webClientId) == c.Audience.end()) {
    return fail("token was not issued to the configured web client");
  }
  return {};
}

}  // namespace

Result<std::string> cognitoIssuer(const CognitoOptions& opts) {
  // The region and pool id are checked so they cannot change the host or path of the address. A
  // failure has the code kFailedPrecondition, marking it as a configuration fault.
  if (!onlyChars(opts.region, "-")) {
    return fail(fmt::format("invalid AWS region \"{}\"", opts.region),
                ErrorCode::kFailedPrecondition);
  }
  if (!onlyChars(opts.userPoolId, "-_")) {
    return fail(fmt::format("invalid Cognito user pool id \"{}\"", opts.userPoolId),
                ErrorCode::kFailedPrecondition);
  }
  return fmt::format("https://cognito-idp.{}.amazonaws.com/{}", opts.region, opts.userPoolId);
}

Result<std::string> cognitoJwksUrl(const CognitoOptions& opts) {
  // A configured key set URL is used as given, without the region and pool checks.
  if (!opts.jwksUrl.empty()) return opts.jwksUrl;
  auto issuer = cognitoIssuer(opts);
  if (!issuer.ok()) return issuer.error();
  return *issuer + "/.well-known/jwks.json";
}

Result<AwsCognitoTokenClaims> parseCognitoToken(CognitoKeySet& keys, const CognitoOptions& opts,
                                                const std::string& token) {
  // A refused algorithm is already logged twice inside `run`, so the flag keeps the generic
  // "Cannot parse token" log from repeating it.
  bool algorithmRefused = false;  // logged on its own, as the key choice's failure
  auto run = [&]() -> Result<AwsCognitoTokenClaims> {
    auto jws = decodeJws(token);
    if (!jws.ok()) return jws.error();
    auto alg = jws->header.find("alg");
    // An unknown or missing alg fails plainly. A known but non-RSA one takes the separate refusal
    // path below.
    if (alg == jws->header.end() || !alg->is_string() || !knownAlgorithm(alg->get<std::string>())) {
      return fail("token header has no known alg");
    }
    std::string algName = alg->get<std::string>();
    if (!rsaAlgorithm(algName)) {
      log::error().msgf("Unexpected signing method: {}", algName);
      Error e(fmt::format("unexpected signing method: {}", algName), ErrorCode::kUnauthenticated);
      log::error().err(e).msg("keyFunc returned error");
      algorithmRefused = true;
      return Failure{e};
    }
    auto kid = jws->header.find("kid");
    if (kid == jws->header.end() || !kid->is_string()) return fail("token header has no text kid");
    // Claims are read before the key fetch, so a malformed claim set fails without any network
    // call. The claims are returned only after the signature verifies.
    auto claims = readClaims(jws->claims);
    if (!claims.ok()) return claims.error();
    // The issuer is built even when a key set URL is configured, so a bad region or pool id still
    // fails here.
    auto issuer = cognitoIssuer(opts);
    if (!issuer.ok()) return issuer.error();
    auto url = cognitoJwksUrl(opts);
    if (!url.ok()) return url.error();
    auto key = keys.getCognitoPublicKeyPem(*url, kid->get<std::string>());
    if (!key.ok()) return key.error();
    if (Status s = verifyRsa(algName, *key, jws->signingInput, jws->signature); !s.ok())
      return s.error();
    if (Status s = checkTimes(*claims); !s.ok()) return s.error();
    if (Status s = checkOrigin(*claims, opts, *issuer); !s.ok()) return s.error();
    return claims;
  };
  auto out = run();
  if (!out.ok() && !algorithmRefused) {
    log::error().err(out.error()).msg("Cannot parse token");
  }
  return out;
}

std::vector<std::string> getRecognizedGroups(const CognitoOptions& opts,
                                             const std::vector<std::string>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) {
    // Empty names are skipped, so an empty configured group matches nothing.
    if (g.empty()) continue;
    if (g == opts.adminsGroup || g == opts.usersGroup) out.push_back(g);
  }
  return out;
}

bool isAdmin(const CognitoOptions& opts, const std::vector<std::string>& groups) {
  return !opts.adminsGroup.empty() &&
         std::find(groups.begin(), groups.end(), opts.adminsGroup) != groups.end();
}

Result<CognitoIdentity> validateCognitoToken(CognitoKeySet& keys, const CognitoOptions& opts,
                                             const std::string& token) {
  auto claims = parseCognitoToken(keys, opts, token);
  if (!claims.ok()) return claims.error();
  // Groups ["staff"] with users group "users", admins group "admins" and implicit grant off fail
  // here. With implicit grant on, the same token passes with role 100.
  if (getRecognizedGroups(opts, claims->Groups).empty() && !opts.implicitGrant) {
    std::string text = fmt::format("{} is not present in {} nor {} and implicit grant is disabled",
                                   claims->Name, opts.usersGroup, opts.adminsGroup);
    // The failure carries the authorization type that isAwsCognitoAuthorizationError tests,
    // wrapped around a kPermissionDenied cause.
    Error e = Error::base(kAuthorizationType, text, Error(text, ErrorCode::kPermissionDenied));
    log::error().err(e).msg("Authorization error");
    return e;
  }
  // This check runs only after the group check, so a user in neither group gets the authorization
  // failure even when the user name is also missing.
  if (claims->CognitoUsername.empty()) {
    Error e("the token carries no cognito:username", ErrorCode::kUnauthenticated);
    log::error().err(e).str("sub", claims->Subject).msg("Cannot link Cognito token to a user");
    return e;
  }
  // Implicitly granted users and members of the users' group both get 100.
  int32_t role = isAdmin(opts, claims->Groups) ? 1000 : 100;
  return CognitoIdentity{.claims = std::move(*claims), .role = role};
}

// Only the error's type is compared, not its text.
bool isAwsCognitoAuthorizationError(const Error& e) {
  return e.type() == kAuthorizationType;
}

}  // namespace corvik::auth::sso
