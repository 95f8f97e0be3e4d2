#pragma once
// The one way into and out of the TOML library for every text the service reads or writes: the
// global template sent by an administrator, a machine's config.toml, the settings files. toml++
// descends once per level of the document, reading, writing and freeing it, so a text nested
// deeply enough (a key of 50,000 parts) ends the process; the depth is bounded here, by a scan of
// the text before the parser sees it.

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "internal/corvik_errors/result.h"

namespace corvik::config {

// Far beyond any real configuration, far below what the parser's recursion can take on a
// handler thread's stack (also under the sanitizers). The depth of a node is the length of its
// path of keys and array indices from the document (whose own is 0): `a.b = [1]` holds the 1 at 3.
inline constexpr size_t kMaxTomlDepth = 100;

// The document, or a failure "toml: line <n>, column <m>: <description>" (kInvalidArgument). A
// text that would give a node deeper than kMaxTomlDepth fails with "toml: line <n>: nested deeper
// than 100 levels" without being parsed.
Result<toml::table> parseTomlText(std::string_view text);

// The scan alone: the line at which the text first nests too deep, or 0. It counts every form
// that adds a level (key parts, table headers and the elements of arrays of tables they open,
// arrays, inline tables), so that what it lets through parses no deeper than kMaxTomlDepth.
size_t tooDeepAtLine(std::string_view text);

// The depth of the deepest node of `doc`.
size_t tomlDepth(const toml::table& doc);

// The document as TOML text that parseTomlText reads back as the same document. Every string is
// written as a one-line quoted string with escapes: the library's literal and multi-line forms
// lose a leading line break and break on three single quotes inside. A document deeper than
// kMaxTomlDepth fails ("toml: nested deeper than 100 levels"), and so does one that the library
// would write as text that reads back otherwise (a key of bare-key characters and a single quote,
// tab or line feed, which it writes bare).
Result<std::string> writeTomlText(const toml::table& doc);

}  // namespace corvik::config
