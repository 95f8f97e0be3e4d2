#pragma once
// URLs may carry a user name and password ("http://user:pass@host/x"); texts that leave the
// process (log lines, error answers) show them masked: "http://[FILTERED]:[FILTERED]@host/x".

#include <string>
#include <string_view>

namespace corvik::text {

// Writes `in` with the user information of every URL in it masked to `out` and returns true, or
// returns false (and leaves `out` alone) when there is none. A URL is found by its "://"; its
// authority runs to the first '/', '?', '#', blank, control character, double quote or backslash
// (so it stops at the end of a JSON string or at an escape inside one), and the user information
// is what precedes its last '@'. Linear in the length of `in`.
bool maskUrlUserInfo(std::string_view in, std::string& out);

// The text with every URL's user information masked.
std::string withoutUrlUserInfo(std::string_view in);

}  // namespace corvik::text
