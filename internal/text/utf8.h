#pragma once
// UTF-8 decoding and encoding of single code points, for the hand-written readers and writers
// (JSON, HCL, properties, quoting, the console).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvik::text {

// One code point read from the front of a text. `length` is 0 when the bytes there are not a
// valid UTF-8 sequence: a stray continuation byte, an overlong form, a UTF-16 surrogate, a value
// beyond U+10FFFF or a sequence cut short.
struct DecodedRune {
  char32_t value = 0;
  size_t length = 0;
};

// `s` must not be empty.
inline DecodedRune decodeUtf8(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c = b[0];
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t i) { return i < n && (b[i] & 0xC0) == 0x80; };
  if (c < 0xC2) return {};
  if (c < 0xE0) {
    if (!cont(1)) return {};
    return {(char32_t(c & 0x1F) << 6) | (b[1] & 0x3F), 2};
  }
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return {};
    if (c == 0xE0 && b[1] < 0xA0) return {};   // overlong
    if (c == 0xED && b[1] >= 0xA0) return {};  // surrogate
    return {(char32_t(c & 0x0F) << 12) | (char32_t(b[1] & 0x3F) << 6) | (b[2] & 0x3F), 3};
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return {};
    if (c == 0xF0 && b[1] < 0x90) return {};   // overlong
    if (c == 0xF4 && b[1] >= 0x90) return {};  // beyond U+10FFFF
    return {(char32_t(c & 0x07) << 18) | (char32_t(b[1] & 0x3F) << 12) |
                (char32_t(b[2] & 0x3F) << 6) | (b[3] & 0x3F),
            4};
  }
  return {};
}

// "\uXXXX" escapes (JSON, properties) name UTF-16 units: a high surrogate followed by a low one
// is one code point; a surrogate left alone stands for U+FFFD.
inline bool isHighSurrogate(char32_t u) {
  return u >= 0xD800 && u < 0xDC00;
}
inline bool isLowSurrogate(char32_t u) {
  return u >= 0xDC00 && u < 0xE000;
}
inline char32_t joinSurrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
inline char32_t replaceLoneSurrogate(char32_t u) {
  return u >= 0xD800 && u < 0xE000 ? char32_t{0xFFFD} : u;
}

inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace corvik::text
