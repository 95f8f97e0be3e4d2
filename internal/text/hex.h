#pragma once
// Hexadecimal digits: digests, random identifiers, percent and backslash escapes. Inline, so that
// the sources compiled on their own (the fuzz targets) need nothing more for them.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvik::text {

enum class HexCase { kLower, kUpper };

namespace hex_detail {
inline const char* digits(HexCase c) {
  return c == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
}
}  // namespace hex_detail

// Appends the low `count` hex digits of `value` (leading zeros kept).
inline void appendHex(std::string& out, uint32_t value, int count,
                      HexCase digits = HexCase::kLower) {
  const char* d = hex_detail::digits(digits);
  for (int shift = (count - 1) * 4; shift >= 0; shift -= 4) out += d[(value >> shift) & 15];
}

// Two digits a byte, the high half first.
inline std::string hexEncode(std::string_view bytes, HexCase digits = HexCase::kLower) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) appendHex(out, b, 2, digits);
  return out;
}

// The value of a hex digit of either case; -1 for any other character.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-encoding (RFC 3986) of every byte but the unreserved ASCII letters, digits and "-._~",
// with upper-case digits: query values, form values and path segments alike.
inline std::string percentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      appendHex(out, c, 2, HexCase::kUpper);
    }
  }
  return out;
}

}  // namespace corvik::text
