/*
 * Turns statement arguments into the text libpq receives and into the JSON shown on log lines. A
 * timestamp is formatted once, at construction, as zone-less UTC text with six fractional digits.
 * The two array builders emit PostgreSQL array literals with every item double-quoted. paramText
 * and logJson each visit the stored variant; filteredArgJson and argsLogJson mask arguments before
 * they reach a log line.
 */
#include "internal/db/value.h"

#include <ctime>

#include <fmt/core.h>

#include "internal/corvik_logs/log.h"

namespace corvik::db {

Value::Value(Timestamp t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Integer division truncates toward zero, so for us = -1 this gives secs = 0 and frac = -1; the
  // correction below turns that into secs = -1 and frac = 999999, which formats as 1969-12-31
  // 23:59:59.999999.
  time_t secs = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  // The year is padded by hand: strftime writes year 1 as "1", which the server reads as 2001.
  v_ = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

namespace {
void appendArrayItem(std::string& out, std::string_view item) {
  out += '"';
  for (char c : item) {
    // Quoting every item keeps an empty string, or an item containing a comma or brace, as one
    // element, and keeps the text NULL from reading as a null element; for example a"b becomes
    // "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}
}  // namespace

Value Value::textArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    appendArrayItem(out, items[i]);
  }
  out += '}';
  return Value(std::move(out));
}

Value Value::array(const std::vector<Value>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    // Each item uses its own parameter text, so a bool item becomes "true" and a timestamp item
    // its formatted UTC text.
    auto text = items[i].paramText();
    if (text) {
      appendArrayItem(out, *text);
    } else {
      // An unquoted NULL is the array literal's null element, which is distinct from the quoted
      // text "NULL".
      out += "NULL";
    }
  }
  out += '}';
  return Value(std::move(out));
}

std::optional<std::string> Value::paramText() const {
  struct Visitor {
    std::optional<std::string> operator()(std::nullptr_t) const { return std::nullopt; }
    std::optional<std::string> operator()(bool b) const { return b ? "true" : "false"; }
    std::optional<std::string> operator()(int64_t i) const { return std::to_string(i); }
    // fmt's default formatting gives the shortest text that reads back as the same double.
    std::optional<std::string> operator()(double d) const { return fmt::format("{}", d); }
    std::optional<std::string> operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, v_);
}

std::string Value::logJson() const {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const {
      std::string out;
      // Only strings need JSON escaping; the other kinds are already valid JSON tokens.
      log::appendJsonString(out, s);
      return out;
    }
  };
  return std::visit(Visitor{}, v_);
}

std::string filteredArgJson(const Value& arg, const Args& mask) {
  // The sensitive flag is checked first, so a marked argument is masked even when no mask values
  // are passed.
  if (arg.isSensitive()) return "\"[FILTERED]\"";
  for (const auto& m : mask) {
    // The comparison covers both the variant's kind and its value, so a mask of int64 5 does not
    // hide the string "5".
    if (arg.sameKindAndValue(m)) return "\"[FILTERED]\"";
  }
  return arg.logJson();
}

std::string argsLogJson(const Args& args, const Args& mask) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ',';
    out += filteredArgJson(args[i], mask);
  }
  out += ']';
  return out;
}

}  // namespace corvik::db
