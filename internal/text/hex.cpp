/*
 * Hex and percent encoding, with the digit case chosen through digitsOf. percentEncode builds on
 * appendHex, writing each byte outside the unreserved set as '%' and two upper-case digits.
 */
#include "internal/text/hex.h"

namespace corvik::text {
namespace {

const char* digitsOf(HexCase c) {
  return c == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string hexEncode(std::string_view bytes, HexCase digits) {
  const char* d = digitsOf(digits);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xAB gives "ab".
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

void appendHex(std::string& out, uint32_t value, int count, HexCase digits) {
  const char* d = digitsOf(digits);
  // Writes `count` digits, most significant first; 0x1F with count 4 gives "001f", higher digits
  // are dropped, and a count of 0 or less writes nothing.
  for (int shift = (count - 1) * 4; shift >= 0; shift -= 4) out += d[(value >> shift) & 15];
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      // Each byte is escaped on its own: a space gives %20, and a multi-byte UTF-8 character gives
      // one triple for each of its bytes.
      out += '%';
      appendHex(out, c, 2, HexCase::kUpper);
    }
  }
  return out;
}

}  // namespace corvik::text
