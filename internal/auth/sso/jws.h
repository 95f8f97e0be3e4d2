#pragma once
// The compact JSON Web Signature form of identity tokens: three base64url parts joined by full
// stops, the signature over the first two. Only decoding and RSA PKCS#1 v1.5 verification live
// here; which algorithm and key a token may use is the caller's decision.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/corvik_errors/result.h"
#include "internal/text/base64url.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace corvik::auth::sso {

using text::base64UrlDecode;
using text::base64UrlEncode;

using PublicKey = std::shared_ptr<EVP_PKEY>;

struct DecodedJws {
  nlohmann::json header;     // an object
  nlohmann::json claims;     // an object
  std::string signingInput;  // "<header>.<claims>" as received
  std::string signature;     // raw bytes
};

// Splits and decodes; fails on anything but three base64url parts of which the first two are JSON
// objects.
Result<DecodedJws> decodeJws(std::string_view token);

// True for the algorithm names a token header may carry (HMAC, RSA, RSA-PSS, ECDSA families and
// "none").
bool knownAlgorithm(std::string_view alg);
bool rsaAlgorithm(std::string_view alg);  // RS256, RS384, RS512

// An RSA public key from the big-endian modulus and exponent bytes.
Result<PublicKey> rsaPublicKey(const std::string& modulus, const std::string& exponent);

// Verifies an RS256/RS384/RS512 signature.
Status verifyRsa(std::string_view alg, const PublicKey& key, std::string_view signingInput,
                 std::string_view signature);

}  // namespace corvik::auth::sso
