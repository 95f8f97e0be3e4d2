/*
 * Implements Value's lenient conversions into text, integer, boolean, text list and duration, plus
 * the shortest text form of a double. The anonymous-namespace helpers do the text parsing: they
 * trim blanks, accept a leading '+', and report failure with a bool or an empty optional, which
 * the conversions turn into the type's empty value. Durations come either from a number counted as
 * seconds or from text with unit suffixes. Anything outside about ±9.2e18 nanoseconds becomes zero
 * rather than overflowing.
 */
#include "internal/corvik_config/value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/core.h>

namespace corvik::config {
namespace {

// The cast to unsigned char is needed because isspace is undefined for negative char values, which
// bytes above 0x7f give where char is signed.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "10." and "10.000" become 10, while ".0" leaves nothing before the dot and fails. from_chars
// reports out-of-range text as an error, so a 20-digit number fails instead of wrapping.
bool parseInt(std::string_view s, int64_t& out) {
  s = trimBlanks(s);
  // "10.000" counts as 10: numbers written by tools that only know floating point.
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    std::string_view tail = s.substr(dot + 1);
    if (tail.find_first_not_of('0') != std::string_view::npos) return false;
    s = s.substr(0, dot);
  }
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// from_chars does not accept a leading '+', so it is stripped first. The isfinite test rejects
// "inf" and "nan", which from_chars would otherwise read.
bool parseDouble(std::string_view s, double& out) {
  s = trimBlanks(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out);
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// 9.2233720368547758e18 is 2^63, so anything at or beyond ±2^63 saturates; everything in between
// truncates toward zero, and NaN gives 0.
int64_t clampToInt(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Example: 1.5 seconds gives 1,500,000,000 ns. A product at or beyond ±9.2e18 ns gives zero.
std::chrono::nanoseconds secondsToNanos(double seconds) {
  double ns = seconds * 1e9;
  if (!std::isfinite(ns) || std::fabs(ns) >= 9.2e18) return {};
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

// "1h30m", "1.5s", "-2m", "300ms", "10us", "10µs", "5ns". Empty on malformed text.
std::optional<std::chrono::nanoseconds> parseDurationText(std::string_view s) {
  // Trace for "1h30m": 1 with unit "h" adds 3.6e12, then 30 with unit "m" adds 1.8e12, for 5.4e12
  // ns. A single sign is allowed only at the front. Every amount needs a unit, except a bare "0".
  s = trimBlanks(s);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  double total = 0;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && (isdigit(static_cast<unsigned char>(s[n])) || s[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    double amount = 0;
    if (!parseDouble(s.substr(0, n), amount)) return std::nullopt;
    s.remove_prefix(n);
    size_t u = 0;
    while (u < s.size() && !isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale = 0;
    // The two byte sequences next to "us" are the UTF-8 spellings of the micro unit that are
    // accepted.
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return std::nullopt;
    total += amount * scale;
  }
  if (!std::isfinite(total) || total >= 9.2e18) return std::nullopt;
  auto ns = std::chrono::nanoseconds(static_cast<int64_t>(total));
  return negative ? -ns : ns;
}

}  // namespace

// fmt's default format gives the shortest text that reads back as the same double. NaN and the
// infinities get fixed spellings.
std::string numberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string Value::toText() const {
  switch (kind()) {
    case Kind::kText: return text();
    case Kind::kInt: return std::to_string(integer());
    case Kind::kDouble: return numberText(number());
    case Kind::kBool: return boolean() ? "true" : "false";
    case Kind::kNull:
    case Kind::kList:
    case Kind::kMap: return {};
  }
  return {};
}

// Text that does not parse, such as "10.5" or "abc", gives 0, as do lists, sections and null.
int64_t Value::toInt() const {
  switch (kind()) {
    case Kind::kInt: return integer();
    case Kind::kDouble: return clampToInt(number());
    case Kind::kBool: return boolean() ? 1 : 0;
    case Kind::kText: {
      int64_t v = 0;
      return parseInt(text(), v) ? v : 0;
    }
    case Kind::kNull:
    case Kind::kList:
    case Kind::kMap: return 0;
  }
  return 0;
}

bool Value::toBool() const {
  switch (kind()) {
    case Kind::kBool: return boolean();
    case Kind::kInt: return integer() != 0;
    case Kind::kDouble: return number() != 0;
    case Kind::kText: {
      // Only "1", "t" and "true", in any case, are true; "yes" and every other text are false.
      std::string t = lowerAscii(trimBlanks(text()));
      return t == "1" || t == "t" || t == "true";
    }
    case Kind::kNull:
    case Kind::kList:
    case Kind::kMap: return false;
  }
  return false;
}

// Text is split at commas and blanks, and empty pieces are dropped. Example: "a, b c" yields a, b,
// c. List elements convert with toText, so a nested list or section becomes "".
std::vector<std::string> Value::toTextList() const {
  std::vector<std::string> out;
  switch (kind()) {
    case Kind::kList:
      for (const auto& item : list()) out.push_back(item.toText());
      break;
    case Kind::kText: {
      std::string_view s = text();
      size_t i = 0;
      while (i < s.size()) {
        size_t j = s.find_first_of(", \t\r\n\v\f", i);
        if (j == std::string_view::npos) j = s.size();
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j + 1;
      }
      break;
    }
    case Kind::kInt:
    case Kind::kDouble:
    case Kind::kBool: out.push_back(toText()); break;
    case Kind::kNull:
    case Kind::kMap: break;
  }
  return out;
}

std::chrono::nanoseconds Value::toDuration() const {
  switch (kind()) {
    case Kind::kInt: return secondsToNanos(static_cast<double>(integer()));
    case Kind::kDouble: return secondsToNanos(number());
    case Kind::kText: {
      double seconds = 0;
      // A bare number such as "90" is read as seconds. A value like "1m30s" fails parseDouble
      // because of the trailing text and goes to the unit parser instead.
      if (parseDouble(text(), seconds)) return secondsToNanos(seconds);
      return parseDurationText(text()).value_or(std::chrono::nanoseconds(0));
    }
    case Kind::kNull:
    case Kind::kBool:
    case Kind::kList:
    case Kind::kMap: return {};
  }
  return {};
}

}  // namespace corvik::config
