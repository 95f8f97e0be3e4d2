/*
 * Base64url without padding, with its own encoder and decoder over the URL alphabet. The encoder
 * turns three bytes into four characters and a one- or two-byte tail into two or three. The
 * decoder accumulates six bits for each character and emits a byte whenever eight are ready.
 */
#include "internal/text/base64url.h"

#include <cstdint>

namespace corvik::text {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Exact unpadded length: 4 bytes give (16+2)/3 = 6 characters, four for the full group and two
  // for the tail.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // The single tail byte needs two characters; no '=' follows.
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> base64UrlDecode(std::string_view text) {
  // Remainder 1 cannot come from any byte count; '=' is refused below, as it is not in the
  // alphabet.
  if (text.size() % 4 == 1) return fail("illegal base64url length", ErrorCode::kInvalidArgument);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    size_t v = kAlphabet.find(ch);
    if (v == std::string_view::npos) {
      return fail("illegal base64url data", ErrorCode::kInvalidArgument);
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Each time eight bits are ready, the top byte of the accumulator is emitted and the remainder
    // carries to the next character.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace corvik::text
