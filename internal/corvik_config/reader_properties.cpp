#include "internal/corvik_config/readers.h"
#include "internal/text/hex.h"
#include "internal/text/utf8.h"

namespace corvik::config {

using text::appendUtf8;
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\f';
}

// Reads \uXXXX at s[i] (i at the 'u'); advances i past it.
bool readHex4(std::string_view s, size_t& i, uint32_t& cp) {
  // Four hex digits must follow the 'u', so s[i + 4] must exist.
  if (i + 4 >= s.size()) return false;
  cp = 0;
  for (size_t k = 1; k <= 4; ++k) {
    char c = s[i + k];
    int d = text::hexDigitValue(c);
    if (d < 0) return false;
    cp = (cp << 4) | static_cast<uint32_t>(d);
  }
  i += 5;
  return true;
}

Result<std::string> unescape(std::string_view s, size_t lineNo) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    // A backslash as the very last character is kept as it is.
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      ++i;
      continue;
    }
    char e = s[i + 1];
    switch (e) {
      case 't':
        out += '\t';
        i += 2;
        break;
      case 'n':
        out += '\n';
        i += 2;
        break;
      case 'r':
        out += '\r';
        i += 2;
        break;
      case 'f':
        out += '\f';
        i += 2;
        break;
      case 'u': {
        size_t j = i + 1;
        uint32_t cp = 0;
        if (!readHex4(s, j, cp)) {
          return fail("properties: line " + std::to_string(lineNo) + ": malformed \\u escape",
                      ErrorCode::kInvalidArgument);
        }
        if (text::isHighSurrogate(cp) && j + 1 < s.size() && s[j] == '\\' && s[j + 1] == 'u') {
          size_t k = j + 1;
          uint32_t low = 0;
          if (readHex4(s, k, low) && text::isLowSurrogate(low)) {
            cp = text::joinSurrogates(cp, low);
            j = k;
          }
        }
        appendUtf8(out, text::replaceLoneSurrogate(cp));
        i = j;
        break;
      }
      default:
        out += e;
        i += 2;
        break;  // "\=", "\:", "\ ", "\\" and any other: the character
    }
  }
  return out;
}

// A line ends in a continuation when it ends in an odd number of backslashes.
bool continues(std::string_view line) {
  // A line ending in two backslashes ends in an escaped backslash and does not continue; one
  // ending in three does.
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

}  // namespace

Result<Value::Map> parseProperties(std::string_view text) {
  std::map<std::string, Value> flat;
  size_t pos = 0, lineNo = 0;
  auto nextLine = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    line = text.substr(pos, end - pos);
    // A trailing carriage return is dropped so CRLF files read like LF ones; lineNo counts
    // physical lines for the error messages.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    ++lineNo;
    return true;
  };
  std::string_view physical;
  while (nextLine(physical)) {
    size_t firstLine = lineNo;
    size_t b = 0;
    while (b < physical.size() && isBlank(physical[b])) ++b;
    physical.remove_prefix(b);
    // Comments are recognised only at the start of a logical line, never on a continued one.
    if (physical.empty() || physical[0] == '#' || physical[0] == '!') continue;
    std::string logical;
    while (continues(physical)) {
      // The continuing backslash is dropped and the next line's leading blanks are stripped below,
      // so "a = x\" followed by "  y" gives the value "xy".
      logical.append(physical.substr(0, physical.size() - 1));
      std::string_view more;
      if (!nextLine(more)) {
        physical = {};
        break;
      }
      size_t m = 0;
      while (m < more.size() && isBlank(more[m])) ++m;
      physical = more.substr(m);
    }
    logical.append(physical);

    // The key ends at the first unescaped '=', ':' or blank.
    std::string_view l = logical;
    size_t k = 0;
    while (k < l.size()) {
      if (l[k] == '\\') {
        // An escaped character never ends the key, so "a\=b=c" has the raw key "a\=b", which
        // unescapes to "a=b"; a backslash in the last position can push k one past the end, which
        // the clamp below brings back.
        k += 2;
        continue;
      }
      if (l[k] == '=' || l[k] == ':' || isBlank(l[k])) break;
      ++k;
    }
    if (k > l.size()) k = l.size();
    std::string_view rawKey = l.substr(0, k);
    size_t v = k;
    while (v < l.size() && isBlank(l[v])) ++v;
    // At most one '=' or ':' is taken as the separator, with blanks skipped on both sides, so "k =
    // = v" gives the value "= v" and "k v" uses the blank alone.
    if (v < l.size() && (l[v] == '=' || l[v] == ':')) ++v;
    while (v < l.size() && isBlank(l[v])) ++v;
    auto key = unescape(rawKey, firstLine);
    if (!key.ok()) return key.error();
    auto value = unescape(l.substr(v), firstLine);
    if (!value.ok()) return value.error();
    // A line with an empty key, such as "=x", is dropped, but only after its escapes were checked.
    if (key->empty()) continue;
    flat[*key] = Value(std::move(*value));
  }

  // Dotted keys are sections, as in the other formats. The keys come sorted, so a key that also
  // names a section ("logs" and "logs.dir") is always met before the keys below it.
  Value::Map root;
  for (auto& [key, value] : flat) {
    Value::Map* section = &root;
    size_t start = 0;
    for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', start)) {
      Value& child = (*section)[key.substr(start, dot - start)];
      // operator[] makes a null Value for a new section name, which becomes an empty section here.
      if (child.isNull()) child = Value(Value::Map{});
      if (child.kind() != Value::Kind::kMap) {
        return fail("properties: \"" + key + "\" lies below a key that has a value",
                    ErrorCode::kInvalidArgument);
      }
      section = &child.map();
      start = dot + 1;
    }
    (*section)[key.substr(start)] = std::move(value);
  }
  return root;
}

}  // namespace corvik::config
