#pragma once
// Cognito identity tokens as a test makes them: RSA keys of its own, their key set entries, and
// tokens signed with them (or with a shared secret, which the sign-in must refuse).

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/auth/sso/jws.h"

namespace corvik::testing::cognito {

using auth::sso::base64UrlEncode;
using nlohmann::json;

using Pkey = std::shared_ptr<EVP_PKEY>;

inline Pkey newRsaKey() {
  return Pkey(EVP_RSA_gen(2048), EVP_PKEY_free);
}

inline std::string bnParam(const Pkey& key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key.get(), name, &bn);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

inline json jwk(const Pkey& key, const std::string& kid) {
  return {{"alg", "RS256"},
          {"e", base64UrlEncode(bnParam(key, OSSL_PKEY_PARAM_RSA_E))},
          {"kid", kid},
          {"kty", "RSA"},
          {"n", base64UrlEncode(bnParam(key, OSSL_PKEY_PARAM_RSA_N))},
          {"use", "sig"}};
}

inline std::string rsaSign(const Pkey& key, const EVP_MD* md, const std::string& input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key.get());
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

inline std::string hmacSign(const std::string& secret, const std::string& input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

inline int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr const char* kRegion = "eu-west-1";
constexpr const char* kPool = "eu-west-1_Pool42";
constexpr const char* kClient = "webclient1";
inline const std::string kIssuer =
    std::string("https://cognito-idp.") + kRegion + ".amazonaws.com/" + kPool;

// Keys are slow to make: one pair for the pool, one for an impostor.
struct Keys {
  Pkey pool = newRsaKey();
  Pkey impostor = newRsaKey();
};
inline const Keys& keys() {
  static Keys k;
  return k;
}

struct Token {
  json header = {{"kid", "k1"}, {"alg", "RS256"}};
  json claims = {{"sub", "7d1c-sub"},
                 {"email", "jane@example.org"},
                 {"name", "Jane"},
                 {"cognito:username", "jane"},
                 {"cognito:groups", {"corvik-users"}},
                 {"aud", kClient},
                 {"iss", kIssuer},
                 {"token_use", "id"},
                 {"iat", now() - 5},
                 {"exp", now() + 3600}};
  Pkey key = keys().pool;

  std::string str() const {
    std::string input = base64UrlEncode(header.dump()) + "." + base64UrlEncode(claims.dump());
    std::string alg = header.value("alg", "");
    std::string sig;
    if (alg == "RS256") sig = rsaSign(key, EVP_sha256(), input);
    if (alg == "RS384") sig = rsaSign(key, EVP_sha384(), input);
    if (alg == "HS256") sig = hmacSign("shared", input);
    return input + "." + base64UrlEncode(sig);
  }
};

}  // namespace corvik::testing::cognito
