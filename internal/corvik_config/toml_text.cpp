#include "internal/corvik_config/toml_text.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace corvik::config {
namespace {

// The table headers that opened arrays of tables, as a tree of their key paths: a header's path
// is absolute, and each array of tables along it adds the level of its last element. A new element
// of an array starts without the arrays of tables the previous one held.
struct HeaderPaths {
  bool arrayOfTables = false;
  std::map<std::string, std::unique_ptr<HeaderPaths>, std::less<>> below;
};

// A lenient lexer: it tells keys from values, reads table headers and skips strings and comments,
// and leaves every judgement of validity to the parser. It tracks the depth each value lands at:
// a key's parts count from the table it is written in (the header's, or an inline table's), and an
// array's elements lie one level below the array.
class DepthScan {
 public:
  explicit DepthScan(std::string_view t) : t_(t) {}

  size_t run() {
    startStatement();
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
        // A new statement, unless inside an array or inline table.
        if (open_.empty()) startStatement();
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
        continue;
      }
      if (c == '#') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
        continue;
      }
      bool fine = true;
      switch (expect_) {
        case Expect::kKey: fine = key(c); break;
        case Expect::kValue: fine = value(c); break;
        case Expect::kNext: next(c); break;
      }
      if (!fine) return line_;
    }
    return 0;
  }

 private:
  enum class Expect { kKey, kValue, kNext };
  struct Open {
    char kind;     // '[' an array, '{' an inline table
    size_t depth;  // its own
  };

  static bool fits(size_t depth) { return depth <= kMaxTomlDepth; }

  void startStatement() { startKey(tableDepth_); }
  void startKey(size_t base) {
    expect_ = Expect::kKey;
    keyBase_ = base;
    keyParts_ = 0;
  }

  bool key(char c) {
    if (c == '[' && open_.empty() && keyParts_ == 0) return header();
    if (c == '.') {
      ++i_;
      return true;
    }
    if (c == '=') {
      ++i_;
      expect_ = Expect::kValue;
      valueDepth_ = keyBase_ + keyParts_;
      return true;
    }
    if (c == '}' && !open_.empty() && open_.back().kind == '{') {  // "{}" or a trailing comma
      ++i_;
      open_.pop_back();
      expect_ = Expect::kNext;
      return true;
    }
    // A part: quoted, or bare up to the next character that ends one. Whether the parts are
    // separated by dots is the parser's judgement; each counts.
    ++keyParts_;
    if (c == '"' || c == '\'') {
      skipString(c, nullptr);
    } else {
      ++i_;
      while (i_ < t_.size() && !endsBarePart(t_[i_])) ++i_;
    }
    return fits(keyBase_ + keyParts_);
  }

  bool value(char c) {
    if (c == ']' && !open_.empty() && open_.back().kind == '[') {  // "[]" or a trailing comma
      ++i_;
      open_.pop_back();
      expect_ = Expect::kNext;
      return true;
    }
    if (!fits(valueDepth_)) return false;
    if (c == '"' || c == '\'') {
      skipString(c, nullptr);
      expect_ = Expect::kNext;
      return true;
    }
    ++i_;
    if (c == '[') {
      open_.push_back({'[', valueDepth_});
      ++valueDepth_;  // its elements
    } else if (c == '{') {
      open_.push_back({'{', valueDepth_});
      startKey(valueDepth_);
    } else {
      expect_ = Expect::kNext;  // a scalar: the rest of it changes no depth
    }
    return true;
  }

  void next(char c) {
    if (c == '"' || c == '\'') {
      skipString(c, nullptr);
      return;
    }
    ++i_;
    if (open_.empty()) return;
    const Open top = open_.back();
    if (c == ',') {
      if (top.kind == '[') {
        expect_ = Expect::kValue;
        valueDepth_ = top.depth + 1;
      } else {
        startKey(top.depth);
      }
    } else if ((c == ']' && top.kind == '[') || (c == '}' && top.kind == '{')) {
      open_.pop_back();
    }
  }

  // "[a.b]" or "[[a.b]]": the table's depth, which the keys of the statements below it count
  // from. Each array of tables on the path adds the level of its element, and "[[" one more.
  bool header() {
    ++i_;
    const bool array = i_ < t_.size() && t_[i_] == '[';
    if (array) ++i_;
    std::vector<std::string> path;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == ' ' || c == '\t' || c == '.') {
        ++i_;
        continue;
      }
      if (c == ']') {
        ++i_;
        if (array && i_ < t_.size() && t_[i_] == ']') ++i_;
        break;
      }
      if (c == '\n' || c == '#' || c == '[' || c == '=') break;  // not a header: the parser says so
      std::string part;
      if (c == '"' || c == '\'') {
        skipString(c, &part);
      } else {
        const size_t start = i_;
        while (i_ < t_.size() && !endsBarePart(t_[i_])) ++i_;
        part.assign(t_.substr(start, i_ - start));
      }
      path.push_back(std::move(part));
      if (!fits(path.size())) return false;
    }
    size_t depth = path.size() + (array ? 1 : 0);
    HeaderPaths* node = &headers_;
    for (size_t k = 0; k < path.size(); ++k) {
      auto it = node->below.find(path[k]);
      if (it == node->below.end()) {
        if (!array) break;
        it = node->below.emplace(path[k], std::make_unique<HeaderPaths>()).first;
      }
      node = it->second.get();
      if (k + 1 < path.size() && node->arrayOfTables) ++depth;
    }
    if (!fits(depth)) return false;
    if (array && !path.empty()) {
      node->arrayOfTables = true;
      node->below.clear();
    }
    tableDepth_ = depth;
    expect_ = Expect::kNext;  // the rest of the line is a comment or the parser's to refuse
    return true;
  }

  static bool endsBarePart(char c) {
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case '#':
      case '.':
      case '=':
      case '"':
      case '\'':
      case '[':
      case ']':
      case '{':
      case '}':
      case ',': return true;
      default: return false;
    }
  }

  // Skips a basic ("...", escapes) or literal ('...') string, one-line or multi-line; into `out`,
  // when given, goes its value, as a key compares with others.
  void skipString(char quote, std::string* out) {
    const bool multi = t_.compare(i_, 3, std::string(3, quote)) == 0;
    i_ += multi ? 3 : 1;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '\\' && quote == '"') {
        if (i_ + 1 < t_.size() && t_[i_ + 1] == '\n') ++line_;
        if (out)
          unescape(out);
        else
          i_ += 2;
        continue;
      }
      if (c == '\n') {
        if (!multi) return;  // unterminated: the parser says so
        ++line_;
      }
      if (c == quote && (!multi || t_.compare(i_, 3, std::string(3, quote)) == 0)) {
        i_ += multi ? 3 : 1;
        // Up to two more quotes may close a multi-line string ("""a""""").
        while (multi && i_ < t_.size() && t_[i_] == quote) ++i_;
        return;
      }
      if (out) out->push_back(c);
      ++i_;
    }
  }

  // The escape at i_ of a basic string, its value appended to `out`. One the parser refuses is
  // kept as written.
  void unescape(std::string* out) {
    const char e = i_ + 1 < t_.size() ? t_[i_ + 1] : '\0';
    static constexpr std::string_view kFrom = "btnfr\"\\", kTo = "\b\t\n\f\r\"\\";
    if (size_t at = kFrom.find(e); e != '\0' && at != std::string_view::npos) {
      out->push_back(kTo[at]);
      i_ += 2;
      return;
    }
    const size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
    uint32_t code = 0;
    bool hex = digits > 0 && i_ + 2 + digits <= t_.size();
    for (size_t k = 0; hex && k < digits; ++k) {
      const char h = t_[i_ + 2 + k];
      const int v = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
      if (v < 0) hex = false;
      code = code * 16 + static_cast<uint32_t>(v);
    }
    if (!hex) {
      out->push_back('\\');
      ++i_;
      return;
    }
    appendUtf8(code, out);
    i_ += 2 + digits;
  }

  static void appendUtf8(uint32_t code, std::string* out) {
    auto byte = [out](uint32_t b) { out->push_back(static_cast<char>(b)); };
    if (code < 0x80) {
      byte(code);
    } else if (code < 0x800) {
      byte(0xC0 | (code >> 6));
      byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      byte(0xE0 | (code >> 12));
      byte(0x80 | ((code >> 6) & 0x3F));
      byte(0x80 | (code & 0x3F));
    } else {
      byte(0xF0 | ((code >> 18) & 0x07));
      byte(0x80 | ((code >> 12) & 0x3F));
      byte(0x80 | ((code >> 6) & 0x3F));
      byte(0x80 | (code & 0x3F));
    }
  }

  std::string_view t_;
  size_t i_ = 0;
  size_t line_ = 1;
  std::vector<Open> open_;  // arrays and inline tables open at this point
  Expect expect_ = Expect::kKey;
  size_t tableDepth_ = 0;  // of the table of the last header
  size_t keyBase_ = 0;     // depth of the table the key being read is in
  size_t keyParts_ = 0;    // of the key being read, so far
  size_t valueDepth_ = 0;  // of the value expected next
  HeaderPaths headers_;
};

// Equal as documents, NaN equal to NaN: the writer prints every NaN as "nan", without its sign.
// Both are no deeper than kMaxTomlDepth, so the recursion is bounded.
bool sameDocument(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (const auto* ta = a.as_table()) {
    const auto* tb = b.as_table();
    if (ta->size() != tb->size()) return false;
    for (const auto& [key, child] : *ta) {
      const toml::node* other = tb->get(key.str());
      if (!other || !sameDocument(child, *other)) return false;
    }
    return true;
  }
  if (const auto* aa = a.as_array()) {
    const auto* ab = b.as_array();
    if (aa->size() != ab->size()) return false;
    for (size_t i = 0; i < aa->size(); ++i) {
      if (!sameDocument(*aa->get(i), *ab->get(i))) return false;
    }
    return true;
  }
  if (const auto* fa = a.as_floating_point()) {
    const double x = fa->get(), y = b.as_floating_point()->get();
    return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
  }
  if (const auto* v = a.as_string()) return v->get() == b.as_string()->get();
  if (const auto* v = a.as_integer()) return v->get() == b.as_integer()->get();
  if (const auto* v = a.as_boolean()) return v->get() == b.as_boolean()->get();
  if (const auto* v = a.as_date()) return v->get() == b.as_date()->get();
  if (const auto* v = a.as_time()) return v->get() == b.as_time()->get();
  if (const auto* v = a.as_date_time()) return v->get() == b.as_date_time()->get();
  return false;
}

}  // namespace

size_t tooDeepAtLine(std::string_view text) {
  return DepthScan(text).run();
}

size_t tomlDepth(const toml::table& doc) {
  size_t deepest = 0;
  // Without recursion: a tree built by hand may be as deep as it likes.
  std::vector<std::pair<const toml::node*, size_t>> todo{{&doc, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    if (const auto* table = node->as_table()) {
      for (const auto& [key, child] : *table) todo.emplace_back(&child, depth + 1);
    } else if (const auto* array = node->as_array()) {
      for (const auto& child : *array) todo.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

Result<toml::table> parseTomlText(std::string_view text) {
  if (size_t line = tooDeepAtLine(text)) {
    return fail("toml: line " + std::to_string(line) + ": nested deeper than " +
                    std::to_string(kMaxTomlDepth) + " levels",
                ErrorCode::kInvalidArgument);
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return fail("toml: line " + std::to_string(begin.line) + ", column " +
                    std::to_string(begin.column) + ": " + std::string(e.description()),
                ErrorCode::kInvalidArgument);
  }
}

Result<std::string> writeTomlText(const toml::table& doc) {
  if (tomlDepth(doc) > kMaxTomlDepth) {
    return fail("toml: nested deeper than " + std::to_string(kMaxTomlDepth) + " levels",
                ErrorCode::kInvalidArgument);
  }
  constexpr auto kFlags =
      toml::toml_formatter::default_flags &
      ~(toml::format_flags::allow_literal_strings | toml::format_flags::allow_multi_line_strings);
  std::ostringstream out;
  try {
    out << toml::toml_formatter(doc, kFlags);
  } catch (const std::exception& e) {
    return fail(std::string("toml: ") + e.what());
  }
  // The library writes some documents as text that reads back as another one or not at all (a key
  // holding a single quote, tab or line feed may go out bare): refused rather than stored so.
  auto back = parseTomlText(out.str());
  if (!back.ok() || !sameDocument(doc, *back)) {
    return fail("toml: the document cannot be written so that it reads back the same",
                ErrorCode::kInvalidArgument);
  }
  return out.str();
}

}  // namespace corvik::config
