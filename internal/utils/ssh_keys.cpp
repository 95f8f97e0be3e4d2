#include "internal/utils/ssh_keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "internal/corvik_logs/log.h"
#include "internal/text/base64.h"

namespace corvik::utils {
namespace {

std::string opensslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return code ? what + ": " + buf : what;
}

void putUint32(std::string& out, uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xff);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

void putString(std::string& out, std::string_view s) {
  putUint32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// SSH mpint: big-endian magnitude, with a leading zero byte when the high bit is set.
void putMpint(std::string& out, const BIGNUM* bn) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(0, 1, '\0');
  putString(out, bytes);
}

}  // namespace

RsaKey::RsaKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

Result<RsaKey> generatePrivateKey(int bits) {
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(bits));  // two primes, e = 65537
  if (!raw) {
    Error e(opensslError("rsa key generation failed"));
    log::error().err(e).msg("Cannot generate private key");
    return e;
  }
  RsaKey key(raw);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr);
  int ok = ctx ? EVP_PKEY_private_check(ctx) : 0;
  EVP_PKEY_CTX_free(ctx);
  if (ok != 1) {
    Error e(opensslError("rsa key check failed"));
    log::error().err(e).msg("Cannot generate private key");
    return e;
  }
  return key;
}

Result<SshKeyPair> generateSSHKeyPair() {
  auto priv = generatePrivateKey();
  if (!priv.ok()) return priv.error();
  // The public half: a key holding only the modulus and the exponent.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(priv->get(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(priv->get(), OSSL_PKEY_PARAM_RSA_E, &e);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pub = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) {
    EVP_PKEY_fromdata(ctx, &pub, EVP_PKEY_PUBLIC_KEY, params);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  if (!pub) {
    Error err(opensslError("cannot derive the public key"));
    log::error().err(err).msg("Cannot generate private key");
    return err;
  }
  return SshKeyPair{RsaKey(pub), *priv};
}

std::string encodePrivateKeyToPEM(const RsaKey& privateKey) {
  // "type-specific" selects PKCS #1 for RSA, hence the "RSA PRIVATE KEY" block.
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(privateKey.get(), EVP_PKEY_KEYPAIR, "PEM",
                                                         "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  std::string out;
  if (ectx && OSSL_ENCODER_to_data(ectx, &data, &len) == 1) {
    out.assign(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
  }
  OSSL_ENCODER_CTX_free(ectx);
  return out;
}

Result<std::string> encodePublicKeyToPEM(const RsaKey& publicKey) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (!publicKey || EVP_PKEY_get_bn_param(publicKey.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(publicKey.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    BN_free(n);
    BN_free(e);
    Error err(opensslError("not an RSA public key"));
    log::error().err(err).msg("Cannot create ssh public key");
    return err;
  }
  std::string blob;
  putString(blob, "ssh-rsa");
  putMpint(blob, e);
  putMpint(blob, n);
  BN_free(n);
  BN_free(e);
  return "ssh-rsa " + text::base64Encode(blob) + "\n";
}

}  // namespace corvik::utils
