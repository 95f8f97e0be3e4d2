#pragma once
// The one way into the TOML parser for every text the service reads: the global template sent by
// an administrator, a machine's config.toml, the settings files. toml++ descends once per nested
// table, array and dotted-key part, so a text nested deeply enough (a key of 50,000 parts) ends the
// process; the depth is bounded here, by a scan of the text, before the parser sees it.

#include <string_view>

#include <toml++/toml.h>

#include "internal/corvik_errors/result.h"

namespace corvik::config {

// Far beyond any real configuration, far below what the parser's recursion can take on a
// handler thread's stack (also under the sanitizers).
inline constexpr size_t kMaxTomlDepth = 100;

// The document, or a failure "toml: line <n>, column <m>: <description>" (kInvalidArgument). A
// text whose tables, arrays, inline tables and dotted-key parts nest more than kMaxTomlDepth deep
// fails with "toml: line <n>: nested deeper than 100 levels" without being parsed.
Result<toml::table> parseTomlText(std::string_view text);

// The scan alone: the line at which the text first nests too deep, or 0.
size_t tooDeepAtLine(std::string_view text);

}  // namespace corvik::config
