#pragma once
// The user pool's published signing keys. The key set is kept between sign-ins and fetched again
// when it is older than `maxAge` or a token names a key id it lacks, but never more often than
// once per `minRefreshInterval`: tokens with made-up key ids, or an unreachable key set, cannot
// turn every sign-in into a fetch. A key the pool rotates in is usable at most
// `minRefreshInterval` after its first use. Fetches are serialised, so sign-ins arriving together
// share one. Built once in wiring and shared by all sign-ins.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/auth/sso/jws.h"
#include "internal/corvik_errors/result.h"

namespace corvik::auth::sso {

struct KeySetOptions {
  std::chrono::milliseconds timeout{10'000};
  size_t maxBodyBytes = 1024 * 1024;
  std::chrono::seconds maxAge{300};
  std::chrono::seconds minRefreshInterval{30};
};

class CognitoKeySet {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit CognitoKeySet(KeySetOptions options, Clock clock = nullptr);

  // The RSA public key of that key id in the key set at `url`. Failures: the fetch's ("Cannot
  // fetch jwk"), "key lookup failed, should have length 1 but was %d", the key's conversion
  // ("Failed to materialize jwk") and "key cast failed, should be of type %s but was %s" for a key
  // that is not RSA; each logged with its message.
  Result<PublicKey> getCognitoPublicKeyPem(const std::string& url, const std::string& keyId);

  // Fetches made so far, for tests and diagnostics.
  int fetches() const;

 private:
  Status refreshLocked(const std::string& url);

  KeySetOptions options_;
  Clock clock_;
  mutable std::mutex mu_;
  std::string url_;  // the address the cached state belongs to
  std::optional<std::chrono::steady_clock::time_point> lastAttempt_;
  std::chrono::steady_clock::time_point fetchedAt_;
  bool haveKeys_ = false;
  std::vector<nlohmann::json> keys_;
  std::optional<Error> lastError_;
  int fetches_ = 0;
};

}  // namespace corvik::auth::sso
