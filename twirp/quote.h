#pragma once
// Quoting of values inside RPC error messages ("no handler for path %q"): the text in double
// quotes, with backslash escapes for quotes, backslashes, control and other non-printing
// characters (\n, \x01, \u00a0) and for bytes that are not valid UTF-8 (\xff).

#include <string>
#include <string_view>

namespace corvik::twirp {

std::string quote(std::string_view text);

}  // namespace corvik::twirp
