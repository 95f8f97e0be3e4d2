#pragma once
// RSA key pairs for the systems' own SSH access: the private key as a PKCS #1 PEM block, the public
// key as one OpenSSH authorized-keys line.

#include <memory>
#include <string>

#include "internal/corvik_errors/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace corvik::utils {

inline constexpr int kSshKeySize = 4096;

// An RSA key (private, or public only).
class RsaKey {
 public:
  RsaKey() = default;
  explicit RsaKey(EVP_PKEY* key);  // takes ownership
  EVP_PKEY* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

struct SshKeyPair {
  RsaKey publicKey;
  RsaKey privateKey;
};

// A new 4096-bit key pair (exponent 65537) from the system's random source, checked for
// consistency; logs "Cannot generate private key" on failure.
Result<SshKeyPair> generateSSHKeyPair();
Result<RsaKey> generatePrivateKey(int bits = kSshKeySize);

// "-----BEGIN RSA PRIVATE KEY-----" ... (PKCS #1 DER, no headers).
std::string encodePrivateKeyToPEM(const RsaKey& privateKey);
// "ssh-rsa <base64 blob>\n"; logs "Cannot create ssh public key" on failure.
Result<std::string> encodePublicKeyToPEM(const RsaKey& publicKey);

}  // namespace corvik::utils
