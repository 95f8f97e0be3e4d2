#include "internal/db/dao/secrets.h"

#include <openssl/rand.h>

#include <vector>

#include <fmt/core.h>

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
  auto bytes = randomBytes((chars + 1) / 2);
  if (!bytes.ok()) return bytes.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : *bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  out.resize(chars);
  return out;
}

Result<std::string> randomUuid() {
  auto bytes = randomBytes(16);
  if (!bytes.ok()) return bytes.error();
  auto& b = *bytes;
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

}  // namespace corvik::dao
