/*
 * Draws bytes from OpenSSL's RAND_bytes and shapes them into hex secrets and version 4 UUID text.
 * randomBytes is the only path to the random source and turns its failure into an error.
 */
#include "internal/db/dao/secrets.h"

#include <openssl/rand.h>

#include <vector>

#include <fmt/core.h>

#include "internal/text/hex.h"

namespace corvik::dao {

namespace {
Result<std::vector<unsigned char>> randomBytes(size_t n) {
  std::vector<unsigned char> buf(n);
  if (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    return fail("cannot read the random source");
  }
  return buf;
}
}  // namespace

Result<std::string> randomHexSecret(size_t chars) {
  // Draws half as many bytes as digits, rounded up, then trims: 15 chars draw 8 bytes, give 16
  // digits and keep 15. 0 chars draw nothing and give an empty string.
  auto bytes = randomBytes((chars + 1) / 2);
  if (!bytes.ok()) return bytes.error();
  std::string out = text::hexEncode(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  out.resize(chars);
  return out;
}

Result<std::string> randomUuid() {
  auto bytes = randomBytes(16);
  if (!bytes.ok()) return bytes.error();
  auto& b = *bytes;
  // After these masks the 13th hex digit is 4 and the 17th is one of 8 to b. The 32 digits are
  // then grouped 8-4-4-4-12.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex =
      text::hexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

}  // namespace corvik::dao
