#pragma once
// Session tokens: HS256-signed JSON Web Tokens (JWS compact form) naming the user, valid for one
// hour after they were issued. The key is read from its source at every issue and every check, so
// nothing about it is kept between calls.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/corvik_errors/result.h"
#include "internal/text/base64url.h"
#include "internal/timing/clock.h"

namespace corvik::auth {

inline constexpr int64_t TokenTimeout = 3600;  // seconds

struct TokenClaims {
  std::string userId;
  int64_t exp = 0;
  int64_t iat = 0;
  // Never written by us; read when a presented token carries them.
  std::string aud;
  std::string jti;
  std::string iss;
  int64_t nbf = 0;
  std::string sub;

  bool operator==(const TokenClaims&) const = default;
};

class SessionTokens {
 public:
  // `secret` gives the bytes of the signing key (auth.token.secret) at each call.
  SessionTokens(std::function<std::string()> secret, timing::ClockPtr clock)
      : secret_(std::move(secret)), clock_(std::move(clock)) {}

  // A token for the user, issued now and expiring TokenTimeout seconds later.
  Result<std::string> GenerateJwtToken(const std::string& userId) const;
  // The claims of a token signed with the current key by a member of the HMAC family, whose
  // time claims hold at the current second. Any other token is a failure (logged here).
  Result<TokenClaims> ParseCorvikToken(std::string_view token) const;

 private:
  std::function<std::string()> secret_;
  timing::ClockPtr clock_;
};

using text::base64UrlDecode;
using text::base64UrlEncode;

// HMAC of `data` under `key` with the digest of "HS256", "HS384" or "HS512".
Result<std::string> hmac(std::string_view alg, std::string_view key, std::string_view data);

}  // namespace corvik::auth
