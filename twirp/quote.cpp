/*
 * Quotes text for error messages by walking it one UTF-8 code point at a time, with isPrint
 * deciding which decoded points may appear as they are. A byte that starts no valid sequence is
 * escaped on its own and decoding resumes at the next byte, so one bad byte never hides the
 * characters after it. Quotes and backslashes get a backslash, printable points keep their
 * original bytes, and every other point becomes a C-style letter escape or a hex escape of 2, 4 or
 * 8 digits.
 */
#include "twirp/quote.h"

#include "internal/text/hex.h"
#include "internal/text/utf8.h"

namespace corvik::twirp {
namespace {

// Code points shown as they are. Without the full Unicode tables this knows the non-printing
// classes that matter in practice: controls, separators other than the ASCII blank, format
// characters, private use and noncharacters.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0x9F || r == 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF)
    return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E)
    return false;
  // The mask test catches the last two code points of every plane, for example 0xFFFE, 0x1FFFE and
  // 0x10FFFF.
  if ((r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE)
    return false;
  // The BMP private use area and everything from plane 15 on.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if (r == 0x110BD || (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) ||
      (r >= 0xE0000 && r <= 0xE007F))
    return false;
  return true;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    auto [r, len] = corvik::text::decodeUtf8(text.substr(i));
    // A zero length marks an undecodable byte: the raw byte 0xFF becomes \xff.
    if (len == 0) {
      out += "\\x";
      corvik::text::appendHex(out, s[i], 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      // The source bytes are copied, not re-encoded.
      out.append(text.data() + i, len);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Controls with no letter escape keep two digits, so 0x01 becomes \x01.
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            corvik::text::appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            corvik::text::appendHex(out, r, 4);
          } else {
            out += "\\U";
            corvik::text::appendHex(out, r, 8);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace corvik::twirp
