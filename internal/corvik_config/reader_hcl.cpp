// The HCL subset that configuration files use:
//
//   # comment, // comment, /* comment */
//   logs { dir = "/var/log/corvik"  maxSize = 100 }
//   db "connection" { host = "localhost", port = 5432 }
//   mailing.recipients = ["a@example.org", "b@example.org"]
//   motd = <<EOF
//   text
//   EOF
//
// Blocks and `key = { ... }` objects are sections; repeated blocks of one name merge, a repeated
// value replaces the earlier one. Interpolations ("${...}") stay text.
#include <algorithm>
#include <charconv>
#include <vector>

#include "internal/corvik_config/readers.h"
#include "internal/text/utf8.h"

namespace corvik::config {

using text::appendUtf8;
namespace {

// A recursive-descent parser over one string view with a single cursor pos_: each method reads
// from pos_ and leaves it after what it consumed, and errors report the cursor's position. The
// view is not copied, so the text must outlive the parser.
class HclParser {
 public:
  explicit HclParser(std::string_view text) : s_(text) {}

  Result<Value::Map> parseFile() {
    Value::Map root;
    auto st = parseBody(root, /*nested=*/false);
    if (!st.ok()) return st.error();
    return root;
  }

 private:
  // Counts lines and columns from 1 up to the cursor; each byte, a tab or part of a multi-byte
  // character included, is one column.
  Error errorHere(std::string_view what) const {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return Error("hcl: line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                     std::string(what),
                 ErrorCode::kInvalidArgument);
  }

  bool atEnd() const { return pos_ >= s_.size(); }
  // Returns '\0' past the end, so callers compare without checking atEnd first.
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  // Skips blanks and comments; with `newlines` also line breaks. Fails on an unclosed /* */.
  Status skip(bool newlines) {
    // Line comments stop before their line break, so with `newlines` false the break still ends
    // the item.
    while (!atEnd()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || (newlines && c == '\n')) {
        ++pos_;
      } else if (c == '#' || (c == '/' && peek(1) == '/')) {
        while (!atEnd() && peek() != '\n') ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        // A block comment may span lines even when `newlines` is false.
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return errorHere("unclosed comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  static bool isIdentStart(char c) {
    // Every byte from 0x80 up counts as a letter, so UTF-8 names pass byte by byte unchecked.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  static bool isIdentChar(char c) {
    // Dots and dashes belong to a key, so `mailing.recipients = ...` is stored under the single
    // key "mailing.recipients".
    return isIdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }

  // Items until the end of the text (top level) or the closing brace (nested).
  Status parseBody(Value::Map& into, bool nested) {
    // Items may be parted by line breaks or one comma; an item right after another on the same
    // line is accepted too, as in `dir = "x"  maxSize = 100`.
    while (true) {
      if (auto st = skip(true); !st.ok()) return st;
      if (atEnd()) {
        if (nested) return errorHere("missing '}'");
        return {};
      }
      if (peek() == '}') {
        if (!nested) return errorHere("unexpected '}'");
        ++pos_;
        return {};
      }
      if (auto st = parseItem(into); !st.ok()) return st;
      if (auto st = skip(false); !st.ok()) return st;
      if (peek() == ',') ++pos_;
    }
  }

  Result<std::string> parseKey() {
    if (peek() == '"') return parseQuoted();
    // A quoted key may hold any text, dots and blanks included.
    if (!isIdentStart(peek())) return errorHere("expected a key");
    size_t start = pos_;
    while (!atEnd() && isIdentChar(peek())) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // key = value | key [labels...] { body }
  Status parseItem(Value::Map& into) {
    std::vector<std::string> keys;
    // Collects the key and its labels: `db "connection" {` gives keys db and connection and stops
    // at the brace.
    while (true) {
      auto key = parseKey();
      if (!key.ok()) return key.error();
      keys.push_back(std::move(*key));
      if (auto st = skip(false); !st.ok()) return st;
      if (peek() == '=' || peek() == ':' || peek() == '{') break;
      if (peek() != '"' && !isIdentStart(peek()))
        return errorHere("expected '=' or '{' after a key");
    }
    Value value;
    if (peek() == '{') {
      if (auto st = parseObjectInto(value); !st.ok()) return st;
    } else {
      // Only a block takes labels: `a b = 1` fails here.
      if (keys.size() > 1) return errorHere("a labelled block needs '{'");
      ++pos_;
      if (auto st = skip(false); !st.ok()) return st;
      auto v = parseValue();
      if (!v.ok()) return v.error();
      value = std::move(*v);
    }
    // Labels nest: `a "b" { ... }` is a.b.
    Value::Map* section = &into;
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
      Value& child = (*section)[keys[i]];
      // A label that named a plain value before becomes a section, and that value is dropped.
      if (child.kind() != Value::Kind::kMap) child = Value(Value::Map{});
      section = &child.map();
    }
    // Merging into the last key lets repeated blocks combine: `logs { a = 1 }` then `logs { b = 2
    // }` gives logs with both a and b.
    merge((*section)[keys.back()], std::move(value));
    return {};
  }

  static void merge(Value& into, Value value) {
    // Only two sections merge, key by key and recursively; any other pair, a section over a value
    // included, lets the newer value win whole.
    if (into.kind() == Value::Kind::kMap && value.kind() == Value::Kind::kMap) {
      for (auto& [k, v] : value.map()) merge(into.map()[k], std::move(v));
      return;
    }
    into = std::move(value);
  }

  Status parseObjectInto(Value& out) {
    ++pos_;  // '{'
    Value::Map map;
    if (auto st = parseBody(map, /*nested=*/true); !st.ok()) return st;
    out = Value(std::move(map));
    return {};
  }

  Result<Value> parseValue() {
    char c = peek();
    if (c == '"') {
      auto s = parseQuoted();
      if (!s.ok()) return s.error();
      return Value(std::move(*s));
    }
    if (c == '<' && peek(1) == '<') return parseHeredoc();
    if (c == '[') return parseList();
    if (c == '{') {
      Value v;
      if (auto st = parseObjectInto(v); !st.ok()) return st.error();
      return v;
    }
    // A leading '.', '+' or '-' goes to parseNumber, which rejects what from_chars cannot read, so
    // `-foo` is a malformed number rather than a word.
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return parseNumber();
    if (isIdentStart(c)) {
      size_t start = pos_;
      while (!atEnd() && isIdentChar(peek())) ++pos_;
      std::string_view word = s_.substr(start, pos_ - start);
      if (word == "true") return Value(true);
      if (word == "false") return Value(false);
      // The cursor goes back to the word so the error points at its start.
      pos_ = start;
      return errorHere("unexpected word '" + std::string(word) + "' (text needs quotes)");
    }
    return errorHere("expected a value");
  }

  Result<Value> parseList() {
    ++pos_;  // '['
    Value::List list;
    while (true) {
      // Line breaks and comments may sit between elements, and a trailing comma before ']' is
      // accepted.
      if (auto st = skip(true); !st.ok()) return st.error();
      if (atEnd()) return errorHere("missing ']'");
      if (peek() == ']') {
        ++pos_;
        return Value(std::move(list));
      }
      auto v = parseValue();
      if (!v.ok()) return v;
      list.push_back(std::move(*v));
      if (auto st = skip(true); !st.ok()) return st.error();
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ']') {
        return errorHere("expected ',' or ']' in a list");
      }
    }
  }

  Result<Value> parseNumber() {
    size_t start = pos_;
    if (peek() == '-' || peek() == '+') ++pos_;
    // Hex reads only the digits and applies the sign after, so -0x10 gives -16; a value above
    // INT64_MAX fails as out of range.
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      pos_ += 2;
      size_t digits = pos_;
      while (!atEnd() && isxdigit(static_cast<unsigned char>(peek()))) ++pos_;
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s_.data() + digits, s_.data() + pos_, v, 16);
      if (digits == pos_ || ec != std::errc() || p != s_.data() + pos_) {
        pos_ = start;
        return errorHere("malformed number");
      }
      return Value(s_[start] == '-' ? -v : v);
    }
    bool isFloat = false;
    // Digits, dots and exponents are taken greedily with no shape check; from_chars decides, so
    // 1.2.3 reaches it and fails.
    while (!atEnd()) {
      char c = peek();
      if (c >= '0' && c <= '9') {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E') {
        isFloat = true;
        ++pos_;
        if ((c == 'e' || c == 'E') && (peek() == '+' || peek() == '-')) ++pos_;
      } else {
        break;
      }
    }
    std::string_view text = s_.substr(start, pos_ - start);
    // from_chars does not take a leading '+', so it is dropped: `+5` gives 5.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (isFloat) {
      double d = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      // Any dot or exponent makes a double: `1e3` is 1000.0, not an integer.
      if (ec == std::errc() && p == text.data() + text.size()) return Value(d);
    } else {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) return Value(v);
    }
    pos_ = start;
    return errorHere("malformed number");
  }

  Result<std::string> parseQuoted() {
    ++pos_;  // '"'
    std::string out;
    while (true) {
      // Strings end at a line break; multi-line text needs a heredoc.
      if (atEnd() || peek() == '\n') return errorHere("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) return errorHere("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          size_t n = e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          auto [p, ec] =
              std::from_chars(s_.data() + pos_, s_.data() + std::min(pos_ + n, s_.size()), cp, 16);
          if (ec != std::errc() || p != s_.data() + pos_ + n || cp > 0x10FFFF) {
            return errorHere("malformed unicode escape");
          }
          pos_ += n;
          appendUtf8(out, cp);
          break;
        }
        // The cursor steps back to the escape letter so the error points at it.
        default: --pos_; return errorHere(std::string("unknown escape '\\") + e + "'");
      }
    }
  }

  // <<EOF ... EOF, and <<-EOF whose lines lose their common indentation.
  Result<Value> parseHeredoc() {
    pos_ += 2;
    bool indented = peek() == '-';
    if (indented) ++pos_;
    size_t start = pos_;
    while (!atEnd() && isIdentChar(peek())) ++pos_;
    std::string anchor(s_.substr(start, pos_ - start));
    if (anchor.empty()) return errorHere("heredoc needs an anchor");
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\r')) ++pos_;
    // Only blanks may follow the anchor on its line: `<<EOF x` fails.
    if (peek() != '\n') return errorHere("heredoc anchor must end its line");
    ++pos_;
    std::vector<std::string_view> lines;
    while (true) {
      if (atEnd()) return errorHere("heredoc without its closing " + anchor);
      size_t end = s_.find('\n', pos_);
      if (end == std::string_view::npos) end = s_.size();
      std::string_view line = s_.substr(pos_, end - pos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string_view trimmed = line;
      while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
        trimmed.remove_prefix(1);
      while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t'))
        trimmed.remove_suffix(1);
      pos_ = end;
      // The closing line matches after trimming blanks, so an indented anchor ends the heredoc in
      // both forms.
      if (trimmed == anchor) break;
      lines.push_back(line);
      // Steps over the line break; at the end of the text pos_ stays, and the next pass reports
      // the missing anchor.
      if (pos_ < s_.size()) ++pos_;
    }
    size_t indent = 0;
    // Blank lines do not count toward the common indent. Example: lines "    a" and "  b" give
    // indent 2, so the text is "  a\nb\n".
    if (indented) {
      indent = std::string_view::npos;
      for (auto line : lines) {
        size_t n = line.find_first_not_of(" \t");
        if (n != std::string_view::npos) indent = std::min(indent, n);
      }
      if (indent == std::string_view::npos) indent = 0;
    }
    std::string out;
    for (auto line : lines) {
      // min keeps blank lines shorter than the indent in range; every line, the last included,
      // ends with '\n'.
      out.append(line.substr(std::min(indent, line.size())));
      out += '\n';
    }
    return Value(std::move(out));
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// The parser holds a view of `text` only for this call.
Result<Value::Map> parseHcl(std::string_view text) {
  return HclParser(text).parseFile();
}

}  // namespace corvik::config
