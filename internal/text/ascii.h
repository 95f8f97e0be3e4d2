#pragma once
// Small checks on ASCII text that several layers make: header and key names compared without
// regard to letter case, and the text form of a UUID.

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

}  // namespace corvik::text
