#pragma once
// The one JSON string escaper, used by the logger, the RPC transport and the job queue.
//
// Always: quotes and backslashes escaped; \n, \r and \t as such, the other control characters
// below U+0020 as \u00XX; every byte that is not part of valid UTF-8 becomes \ufffd, so the result
// is always valid UTF-8; U+2028 and U+2029 are escaped (JavaScript reads them as line ends).
// DEL and all other characters are kept as they are unless an option says otherwise.

#include <string>
#include <string_view>

namespace corvik::text {

struct JsonStringOptions {
  bool shortControlEscapes = false;  // \b and \f rather than \u0008 and \u000c
  bool escapeHtml = false;           // <, > and & as \u003c, \u003e and \u0026
  bool escapeAllControls = false;    // DEL and U+0080..U+009F too, for text bound for a terminal
};

// Appends `text` as a JSON string literal, with the quotes.
void appendJsonString(std::string& out, std::string_view text,
                      const JsonStringOptions& options = {});

// The most bytes writeJsonString can write for a text of `size` bytes: every byte escaped as
// \u00XX or \ufffd, and the quotes.
constexpr size_t maxJsonStringSize(size_t size) {
  return 6 * size + 2;
}

// Writes `text` as a JSON string literal with the default options into `out`, which has room for
// maxJsonStringSize(text.size()) bytes, and returns the end of what it wrote.
char* writeJsonString(char* out, std::string_view text);

// Appends `text` with only its control characters escaped as in a JSON string (and bytes that are
// not UTF-8 as \ufffd), without quotes: text for one line of a terminal that stays readable and
// cannot break the line or send the terminal commands.
void appendControlsEscaped(std::string& out, std::string_view text);

}  // namespace corvik::text
