/*
 * Base64 encoding and decoding over two alphabets, sharing one encoder and one decoder. The public
 * functions choose the alphabet, whether to pad, and how trailing '=' is stripped before decoding.
 * The encoder packs three bytes into a 24-bit value and emits four characters. A tail of one or
 * two bytes gives two or three characters, plus padding when asked. The decoder adds six bits for
 * each character and emits a byte whenever eight bits are available. Bits left over below a byte
 * are discarded.
 */
#include "internal/text/base64.h"

#include <cstdint>

#include "internal/text/base64url.h"

namespace corvik::text {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Padded length: four characters for each started group of three, so 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Example: "Man" is 0x4d616e, whose four 6-bit groups 19, 22, 5, 46 give "TWFu".
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte fills 8 of 12 bits in two characters; "==" pads the group to four, so "M" gives
  // "TQ==".
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// `value` gives a character's six bits, or -1 outside the alphabet. Padding is the caller's.
template <typename Value>
Result<std::string> decode(std::string_view text, Value value, const char* name) {
  // A single character carries only six bits, less than a byte; remainders 2 and 3 yield one and
  // two bytes.
  if (text.size() % 4 == 1) {
    return fail(std::string("illegal ") + name + " length", ErrorCode::kInvalidArgument);
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = value(ch);
    if (v < 0) return fail(std::string("illegal ") + name + " data", ErrorCode::kInvalidArgument);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // After two characters, bits is 12: the top 8 go out as a byte and 4 remain for the next
    // character.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// A character's position in the alphabet is its six-bit value.
int inAlphabet(std::string_view alphabet, char c) {
  size_t v = alphabet.find(c);
  return v == std::string_view::npos ? -1 : static_cast<int>(v);
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  return encode(bytes, kStandard, true);
}

// The encoding is cut into chunks of `width` characters, the last possibly shorter; 100 characters
// at width 76 give lines of 76 and 24, each ended by CRLF.
std::string base64Lines(std::string_view bytes, size_t width) {
  std::string encoded = base64Encode(bytes);
  std::string out;
  out.reserve(encoded.size() + (encoded.size() / width + 1) * 2);
  for (size_t i = 0; i < encoded.size(); i += width) {
    out.append(encoded, i, width);
    out += "\r\n";
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  // At most two '=' are stripped from the end; a '=' anywhere else fails in decode as outside the
  // alphabet.
  if (text.size() % 4 != 0) return fail("illegal base64 length", ErrorCode::kInvalidArgument);
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode(
      text.substr(0, text.size() - padding), [](char c) { return inAlphabet(kStandard, c); },
      "base64");
}

Result<std::string> base64DecodeAnyAlphabet(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return decode(
      text,
      [](char c) {
        // '-' and '_' take the values of '+' and '/', so either alphabet, or a mix of both,
        // decodes.
        if (c == '-') return 62;
        if (c == '_') return 63;
        return inAlphabet(kStandard, c);
      },
      "base64");
}

std::string base64UrlEncode(std::string_view bytes) {
  return encode(bytes, kUrl, false);
}

// Nothing is stripped here, so '=' is refused as a character outside the alphabet.
Result<std::string> base64UrlDecode(std::string_view text) {
  return decode(
      text, [](char c) { return inAlphabet(kUrl, c); }, "base64url");
}

}  // namespace corvik::text
