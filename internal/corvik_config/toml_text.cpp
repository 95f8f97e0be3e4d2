#include "internal/corvik_config/toml_text.h"

#include <string>
#include <vector>

namespace corvik::config {
namespace {

// A lenient lexer: it tells keys from values and skips strings and comments, and leaves every
// judgement of validity to the parser. Depth at a point is the open arrays and inline tables
// plus the parts of the key being read, plus those of the table header the statement is in (one
// more for "[[").
class DepthScan {
 public:
  explicit DepthScan(std::string_view t) : t_(t) {}

  size_t run() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
        // A new statement, unless inside an array (which may span lines).
        if (!inArray()) startKey();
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
      if (c == '"' || c == '\'') {
        skipString(c);
        atStatementStart_ = false;
        continue;
      }
      if (inKey_) {
        if (c == '[' && atStatementStart_ && stack_.empty()) {
          // Table header: "[a.b]" or "[[a.b]]".
          parts_ = 1;
          ++i_;
          if (i_ < t_.size() && t_[i_] == '[') {
            ++parts_;
            ++i_;
          }
          base_ = 0;
          if (!fits(parts_)) return line_;
          atStatementStart_ = false;
          inHeader_ = true;
          continue;
        }
        atStatementStart_ = false;
        if (c == '.') {
          ++parts_;
          if (!fits(base_ + stack_.size() + parts_)) return line_;
        } else if (c == '=' && !inHeader_) {
          inKey_ = false;
          keyParts_ = parts_;
        } else if (c == ']' && inHeader_) {
          inHeader_ = false;
          base_ = parts_;
        } else if (c == '}' && !stack_.empty()) {  // "{}" or a trailing comma
          stack_.pop_back();
          inKey_ = false;
        }
        ++i_;
        continue;
      }
      // A value.
      if (c == '[' || c == '{') {
        stack_.push_back(c);
        if (!fits(base_ + keyParts_ + stack_.size())) return line_;
        if (c == '{') startKey();
      } else if ((c == ']' || c == '}') && !stack_.empty()) {
        stack_.pop_back();
      } else if (c == ',' && !stack_.empty() && stack_.back() == '{') {
        startKey();
      }
      ++i_;
    }
    return 0;
  }

 private:
  bool inArray() const { return !stack_.empty() && stack_.back() == '['; }
  bool fits(size_t depth) const { return depth <= kMaxTomlDepth; }
  void startKey() {
    inKey_ = true;
    inHeader_ = false;
    parts_ = 1;
    atStatementStart_ = stack_.empty();
  }

  // Skips a basic ("...", escapes) or literal ('...') string, one-line or multi-line.
  void skipString(char quote) {
    const bool multi = t_.compare(i_, 3, std::string(3, quote)) == 0;
    i_ += multi ? 3 : 1;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '\\' && quote == '"') {
        if (i_ + 1 < t_.size() && t_[i_ + 1] == '\n') ++line_;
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
      ++i_;
    }
  }

  std::string_view t_;
  size_t i_ = 0;
  size_t line_ = 1;
  std::vector<char> stack_;  // open '[' arrays and '{' inline tables
  bool inKey_ = true;
  bool inHeader_ = false;
  bool atStatementStart_ = true;
  size_t parts_ = 1;     // of the key or header being read
  size_t keyParts_ = 0;  // of the key whose value is being read
  size_t base_ = 0;      // of the last table header
};

}  // namespace

size_t tooDeepAtLine(std::string_view text) {
  return DepthScan(text).run();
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

}  // namespace corvik::config
