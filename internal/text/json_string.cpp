#include "internal/text/json_string.h"

#include <cstdint>
#include <cstring>

#include "internal/text/hex.h"
#include "internal/text/utf8.h"

namespace corvik::text {
namespace {

void appendU4(std::string& out, char32_t cp) {
  out += "\\u";
  appendHex(out, cp, 4);
}

// Printable ASCII that no option escapes: most text is nothing else, so it is skipped in bulk.
constexpr bool plainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Whether any of the 8 bytes of `v` is not plainAscii, as a word-wide test (the exact byte is
// then found byte by byte).
inline bool anyUnplain(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t below20 = (v - 0x20 * kOnes) & ~v & kHigh;
  uint64_t special = zeroByte(v ^ ('"' * kOnes)) | zeroByte(v ^ ('\\' * kOnes)) |
                     zeroByte(v ^ ('<' * kOnes)) | zeroByte(v ^ ('>' * kOnes)) |
                     zeroByte(v ^ ('&' * kOnes)) | zeroByte(v ^ (0x7f * kOnes));
  return ((v & kHigh) | below20 | special) != 0;
}

// Escapes `text`; `quoting` says whether quotes and backslashes are escaped too.
void escape(std::string& out, std::string_view text, const JsonStringOptions& o, bool quoting) {
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (anyUnplain(word)) break;
      i += 8;
    }
    while (i < n && plainAscii(static_cast<unsigned char>(text[i]))) ++i;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bool special = c < 0x20 || (c == 0x7f && o.escapeAllControls) ||
                     (quoting && (c == '"' || c == '\\')) ||
                     (o.escapeHtml && (c == '<' || c == '>' || c == '&'));
      if (!special) {
        ++i;
        continue;
      }
      out.append(text.data() + run, i - run);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
          if (o.shortControlEscapes)
            out += "\\b";
          else
            appendU4(out, c);
          break;
        case '\f':
          if (o.shortControlEscapes)
            out += "\\f";
          else
            appendU4(out, c);
          break;
        default: appendU4(out, c);
      }
      run = ++i;
      continue;
    }
    DecodedRune r = decodeUtf8(text.substr(i));
    bool plain = r.length != 0 && r.value != 0x2028 && r.value != 0x2029 &&
                 !(o.escapeAllControls && r.value <= 0x9f);
    if (plain) {
      i += r.length;
      continue;
    }
    out.append(text.data() + run, i - run);
    appendU4(out, r.length == 0 ? char32_t{0xfffd} : r.value);
    i += r.length == 0 ? 1 : r.length;
    run = i;
  }
  out.append(text.data() + run, n - run);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text, const JsonStringOptions& options) {
  out += '"';
  escape(out, text, options, true);
  out += '"';
}

void appendControlsEscaped(std::string& out, std::string_view text) {
  escape(out, text, JsonStringOptions{.escapeAllControls = true}, false);
}

}  // namespace corvik::text
