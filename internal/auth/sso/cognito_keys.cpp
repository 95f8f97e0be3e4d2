/*
 * Caches the JSON Web Key Set found at a URL and hands out the RSA public key for one key id.
 * getCognitoPublicKeyPem decides under `mu_` whether the cache is due for a fetch. It calls
 * refreshLocked only when `minRefreshInterval` has passed since the last attempt; otherwise it
 * reuses the last fetch error. It then copies the entries with that key id, releases the lock and
 * converts the single match outside it. Every cached field is shared by all callers and read or
 * written only while `mu_` is held.
 */
#include "internal/auth/sso/cognito_keys.h"

#include <fmt/format.h>

#include "internal/corvik_logs/log.h"
#include "internal/httpclient/http_client.h"

namespace corvik::auth::sso {
namespace {

// Entries whose "kid" is missing or not a string never match.
bool hasKeyId(const std::vector<nlohmann::json>& keys, const std::string& keyId) {
  for (const auto& k : keys) {
    auto it = k.find("kid");
    if (it != k.end() && it->is_string() && it->get<std::string>() == keyId) return true;
  }
  return false;
}

// A single entry that is not an object fails the whole set, so no partial set is ever stored.
Result<std::vector<nlohmann::json>> readKeySet(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("key set is not a JSON object");
  auto it = doc.find("keys");
  if (it == doc.end() || !it->is_array()) return fail("key set has no list of keys");
  std::vector<nlohmann::json> keys;
  for (const auto& k : *it) {
    if (!k.is_object()) return fail("key set holds an entry that is not an object");
    keys.push_back(k);
  }
  return keys;
}

Result<std::string> member(const nlohmann::json& key, const char* name) {
  auto it = key.find(name);
  if (it == key.end() || !it->is_string()) return fail(fmt::format("key has no text \"{}\"", name));
  return it->get<std::string>();
}

// A key that is not RSA gives its type in `castType` and no failure.
Result<PublicKey> materialize(const nlohmann::json& key, std::string& castType) {
  // "kty" is required; a key without it fails the conversion.
  auto kty = member(key, "kty");
  if (!kty.ok()) return kty.error();
  // These types give an empty key and a set `castType` instead of a failure, so the caller can
  // report a cast failure apart from an unknown type.
  if (*kty == "EC" || *kty == "OKP" || *kty == "oct") {
    castType = *kty;
    return PublicKey();
  }
  if (*kty != "RSA") return fail(fmt::format("unsupported key type {}", *kty));
  auto n = member(key, "n");
  if (!n.ok()) return n.error();
  auto e = member(key, "e");
  if (!e.ok()) return e.error();
  // Both parameters are decoded before the check, and a bad one in either gives the same combined
  // failure.
  auto nb = base64UrlDecode(*n);
  auto eb = base64UrlDecode(*e);
  if (!nb.ok() || !eb.ok()) return fail("RSA key parameters are not base64url");
  return rsaPublicKey(*nb, *eb);
}

}  // namespace

// A null clock falls back to steady_clock::now, so tests can inject time.
CognitoKeySet::CognitoKeySet(KeySetOptions options, Clock clock)
    : options_(options),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

int CognitoKeySet::fetches() const {
  std::lock_guard lock(mu_);
  return fetches_;
}

// The caller must hold `mu_`. `lastAttempt_` is set before the fetch, so a failed fetch also
// starts the refresh window.
Status CognitoKeySet::refreshLocked(const std::string& url) {
  lastAttempt_ = clock_();
  ++fetches_;
  auto fetch = [&]() -> Result<std::vector<nlohmann::json>> {
    auto resp = httpclient::send({.method = "GET",
                                  .url = url,
                                  .timeout = options_.timeout,
                                  .maxBodyBytes = options_.maxBodyBytes});
    if (!resp.ok()) return resp.error();
    if (resp->status != 200) {
      return fail(fmt::format("key set answered status {}", resp->status), ErrorCode::kUnavailable);
    }
    return readKeySet(resp->body);
  };
  auto keys = fetch();
  // A failed fetch keeps the previous keys and `fetchedAt_` and records the error for throttled
  // callers to return.
  if (!keys.ok()) {
    lastError_ = keys.error();
    return keys.error();
  }
  keys_ = std::move(*keys);
  haveKeys_ = true;
  // The fetch time is taken when the attempt starts, not when the body arrives.
  fetchedAt_ = *lastAttempt_;
  lastError_.reset();
  return {};
}

Result<PublicKey> CognitoKeySet::getCognitoPublicKeyPem(const std::string& url,
                                                        const std::string& keyId) {
  std::unique_lock lock(mu_);
  // A new URL drops all cached state, including the throttle, so the first lookup there always
  // fetches.
  if (url != url_) {
    url_ = url;
    lastAttempt_.reset();
    haveKeys_ = false;
    keys_.clear();
    lastError_.reset();
  }
  auto now = clock_();
  // With `maxAge` 300 s and a set fetched 200 s ago, a known key id is served from the cache. An
  // unknown one makes the set due.
  bool due = !haveKeys_ || now - fetchedAt_ >= options_.maxAge || !hasKeyId(keys_, keyId);
  if (due) {
    // With a 30 s interval and a last attempt 10 s ago, nothing is fetched. The stored error is
    // returned if that attempt failed; otherwise the lookup runs on the cached keys and fails with
    // length 0 for an unknown id.
    bool allowed = !lastAttempt_ || now - *lastAttempt_ >= options_.minRefreshInterval;
    Status fetched = allowed ? refreshLocked(url) : (lastError_ ? Status(*lastError_) : Status());
    if (!fetched.ok()) {
      log::error().err(fetched.error()).str("url", url).msg("Cannot fetch jwk");
      return fetched.error();
    }
  }
  // The matches are copied so conversion and logging can run after the lock is released.
  std::vector<nlohmann::json> found;
  for (const auto& k : keys_) {
    auto it = k.find("kid");
    if (it != k.end() && it->is_string() && it->get<std::string>() == keyId) found.push_back(k);
  }
  lock.unlock();

  // A missing key id and a duplicated one both fail; two entries with the same id give "was 2".
  if (found.size() != 1) {
    Error e(fmt::format("key lookup failed, should have length 1 but was {}", found.size()),
            ErrorCode::kUnauthenticated);
    log::error().str("keys", nlohmann::json(found).dump()).err(e).msg("Cannot find jwk");
    return e;
  }
  std::string castType;
  auto key = materialize(found.front(), castType);
  if (!key.ok()) {
    log::error().err(key.error()).msg("Failed to materialize jwk");
    return key.error();
  }
  // A non-empty `castType` means the key was EC, OKP or oct rather than RSA.
  if (!castType.empty()) {
    Error e(fmt::format("key cast failed, should be of type {} but was {}", "RSA public key",
                        castType + " key"),
            ErrorCode::kUnauthenticated);
    log::error().err(e).msg("Cannot cast jwk");
    return e;
  }
  return key;
}

}  // namespace corvik::auth::sso
