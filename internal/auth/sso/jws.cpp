/*
 * Splits a compact JWS token into its decoded header, claims, signing input and raw signature, and
 * checks RSA PKCS#1 v1.5 signatures with OpenSSL. decodeJws only parses the token. A caller then
 * tests the header's algorithm with knownAlgorithm or rsaAlgorithm, builds a key from modulus and
 * exponent bytes with rsaPublicKey, and passes the DecodedJws signing input and signature to
 * verifyRsa. digestFor is the one table mapping RS256, RS384 and RS512 to a digest, and both
 * rsaAlgorithm and verifyRsa use it.
 */
#include "internal/auth/sso/jws.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>

namespace corvik::auth::sso {
namespace {

// Decodes one part and requires a JSON object. Parsing with exceptions off yields a discarded
// value on bad text, so "[1]" or "3" fail just as non-JSON does. `what` only names the part in the
// message.
Result<nlohmann::json> jsonObject(std::string_view part, const char* what) {
  auto raw = base64UrlDecode(part);
  if (!raw.ok()) return fail(fmt::format("token {} is not base64url", what));
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return fail(fmt::format("token {} is not a JSON object", what));
  }
  return j;
}

// Returns null for every other name, including the HS, PS and ES families, which is what makes
// rsaAlgorithm and verifyRsa reject them.
const EVP_MD* digestFor(std::string_view alg) {
  if (alg == "RS256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

}  // namespace

Result<DecodedJws> decodeJws(std::string_view token) {
  // For "h.c.s", a=1 and b=3. With one dot, b stays npos, and a fourth part is caught by the
  // search after b.
  size_t a = token.find('.');
  size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    return fail("token is not three dot-separated parts");
  }
  DecodedJws out;
  auto header = jsonObject(token.substr(0, a), "header");
  if (!header.ok()) return header.error();
  auto claims = jsonObject(token.substr(a + 1, b - a - 1), "claims");
  if (!claims.ok()) return claims.error();
  auto sig = base64UrlDecode(token.substr(b + 1));
  if (!sig.ok()) return fail("token signature is not base64url");
  out.header = std::move(*header);
  out.claims = std::move(*claims);
  // The signed bytes are the received text up to, but not including, the second dot rather than a
  // re-encoding of the parsed JSON, so the signature is checked against exactly what was sent.
  out.signingInput = std::string(token.substr(0, b));
  out.signature = std::move(*sig);
  return out;
}

// Linear membership test on exact, case-sensitive names, so "rs256" is unknown.
bool knownAlgorithm(std::string_view alg) {
  static constexpr std::array<std::string_view, 13> kKnown = {
      "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
      "PS384", "PS512", "ES256", "ES384", "ES512", "none"};
  for (auto k : kKnown) {
    if (k == alg) return true;
  }
  return false;
}

bool rsaAlgorithm(std::string_view alg) {
  return digestFor(alg) != nullptr;
}

Result<PublicKey> rsaPublicKey(const std::string& modulus, const std::string& exponent) {
  if (modulus.empty() || exponent.empty()) return fail("RSA key without modulus or exponent");
  auto* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()),
                      static_cast<int>(modulus.size()), nullptr);
  auto* e = BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.data()),
                      static_cast<int>(exponent.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  // The && chain stops at the first failing step and leaves later pointers null. The frees below
  // run in every case and accept null.
  bool ok = n && e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
            EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  // On failure, any half-built key is released and the OpenSSL error queue is emptied before
  // returning.
  if (!ok || !key) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return fail("cannot build an RSA public key from the modulus and exponent");
  }
  // The shared_ptr owns the key and frees it with EVP_PKEY_free when the last copy goes away.
  return PublicKey(key, EVP_PKEY_free);
}

Status verifyRsa(std::string_view alg, const PublicKey& key, std::string_view signingInput,
                 std::string_view signature) {
  const EVP_MD* md = digestFor(alg);
  if (!md || !key) return fail(fmt::format("cannot verify {} with an RSA key", alg));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // rc is 0 if the context cannot be allocated, so that case falls through to the
  // invalid-signature result.
  int rc = ctx ? EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key.get()) : 0;
  if (rc == 1) {
    rc = EVP_DigestVerify(
        ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
        reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size());
  }
  EVP_MD_CTX_free(ctx);
  // A failed verification leaves entries on this thread's error queue, where a later TLS call
  // would read them as its own.
  ERR_clear_error();
  // Only 1 means a good signature; 0 (mismatch) and negative values (errors) both become
  // kUnauthenticated.
  if (rc != 1) return fail("token signature is invalid", ErrorCode::kUnauthenticated);
  return {};
}

}  // namespace corvik::auth::sso
