#pragma once
// Small checks on ASCII text that several layers make: header and key names compared without
// regard to letter case, and the text form of a UUID.

#include <string>
#include <string_view>

namespace corvik::text {

inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Equal but for the case of ASCII letters.
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// 36 characters: hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by hyphens.
inline bool isUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (asciiLower(c) >= 'a' && asciiLower(c) <= 'f'))) {
      return false;
    }
  }
  return true;
}

// A UUID written in any form PostgreSQL reads (either letter case, a hyphen or none after any group
// of four digits, the whole optionally in braces) in its canonical form: lower case, 8-4-4-4-12.
// Empty when `s` is no UUID. Two texts name the same UUID exactly when their forms are equal.
inline std::string canonicalUuid(std::string_view s) {
  if (!s.empty() && s.front() == '{') {
    if (s.size() < 2 || s.back() != '}') return {};
    s = s.substr(1, s.size() - 2);
  }
  std::string out;
  out.reserve(36);
  size_t at = 0;
  for (int byte = 0; byte < 16; ++byte) {
    if (byte == 4 || byte == 6 || byte == 8 || byte == 10) out += '-';
    for (int half = 0; half < 2; ++half, ++at) {
      if (at >= s.size()) return {};
      const char c = asciiLower(s[at]);
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
      out += c;
    }
    if (byte % 2 == 1 && byte < 15 && at < s.size() && s[at] == '-') ++at;
  }
  if (at != s.size()) return {};
  return out;
}

}  // namespace corvik::text
