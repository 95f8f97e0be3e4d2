#pragma once
// Hexadecimal digits: digests, random identifiers, percent and backslash escapes.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvik::text {

enum class HexCase { kLower, kUpper };

// Two digits a byte, the high half first.
std::string hexEncode(std::string_view bytes, HexCase digits = HexCase::kLower);
// Appends the low `count` hex digits of `value` (leading zeros kept).
void appendHex(std::string& out, uint32_t value, int count, HexCase digits = HexCase::kLower);
// The value of a hex digit of either case; -1 for any other character.
int hexDigitValue(char c);

// Percent-encoding (RFC 3986) of every byte but the unreserved ASCII letters, digits and "-._~",
// with upper-case digits: query values, form values and path segments alike.
std::string percentEncode(std::string_view text);

}  // namespace corvik::text
