/*
 * Converts job argument values to and from JSON text. operator== compares numbers by value across
 * the int, uint and double kinds. appendJson writes values with HTML-safe string escapes and the
 * number layout from formatDouble, and fails on NaN or infinity. Parser is a recursive-descent
 * reader that moves one cursor over a string_view, stops at the first error and reports its
 * offset, limits nesting depth, and reads every number as a double.
 */
#include "work/value.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/core.h>

#include "internal/text/hex.h"
#include "internal/text/json_string.h"
#include "internal/text/utf8.h"

namespace corvik::work {

using text::appendUtf8;

bool operator==(const Value& a, const Value& b) {
  // Numbers of different kinds compare by value, so int 3, uint 3 and double 3.0 are all equal;
  // other pairs compare the stored variant, so values of different non-numeric kinds are never
  // equal.
  if (a.isNumber() && b.isNumber()) {
    auto asLongDouble = [](const Value& v) -> long double {
      switch (v.kind()) {
        case Value::Kind::kInt: return static_cast<long double>(v.asInt());
        case Value::Kind::kUint: return static_cast<long double>(v.asUint());
        default: return v.asDouble();
      }
    };
    return asLongDouble(a) == asLongDouble(b);
  }
  return a.v_ == b.v_;
}

std::string_view kindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "nil";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt: return "int64";
    case Value::Kind::kUint: return "uint64";
    case Value::Kind::kDouble: return "float64";
    case Value::Kind::kString: return "string";
    case Value::Kind::kList: return "list";
    case Value::Kind::kObject: return "map";
  }
  // Reached only if kind() returns a value outside the listed enumerators.
  return "unknown";
}

std::string plainText(const Value& v) {
  // Strings come back unquoted and null as "nil"; non-finite doubles are formatted with fmt
  // because appendJson rejects them, and everything else is written as JSON.
  if (v.isString()) return v.asString();
  if (v.kind() == Value::Kind::kNull) return "nil";
  if (v.kind() == Value::Kind::kDouble && !std::isfinite(v.asDouble())) {
    return fmt::format("{}", v.asDouble());
  }
  std::string out;
  (void)appendJson(out, v);
  return out;
}

void appendJsonString(std::string& out, std::string_view s) {
  // The queue's readers expect HTML-safe text and the short escapes for \b and \f.
  text::appendJsonString(out, s, {.shortControlEscapes = true, .escapeHtml = true});
}

std::string formatDouble(double d) {
  // Zero is handled first and keeps its sign, so -0.0 gives "-0".
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  double a = std::fabs(d);
  // Shortest round-trip digits, laid out as fixed notation inside [1e-6, 1e21) and as exponent
  // notation outside it; a whole value in range has no fraction.
  char buf[64];
  // Shortest round-trip scientific form: 1234.5 gives "1.2345e+03", so mant is "1.2345" and exp10
  // is 3.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto ePos = sci.find('e');
  std::string mant = sci.substr(0, ePos);
  int exp10 = std::stoi(sci.substr(ePos + 1));
  // Traces: 1234.5 has digits "12345" and pointPos 4, giving "1234.5"; 0.00012 ("1.2e-04") has
  // pointPos -3, giving "0." plus "000" plus "12"; 1e20 has digits "1" and pointPos 21, giving "1"
  // followed by twenty zeros.
  if (a < 1e21 && a >= 1e-6) {
    bool neg = d < 0;
    std::string digits;
    for (char ch : mant) {
      if (ch >= '0' && ch <= '9') digits += ch;
    }
    std::string out = neg ? "-" : "";
    int pointPos = exp10 + 1;  // digits before the decimal point
    if (pointPos <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-pointPos), '0');
      out += digits;
    } else if (static_cast<size_t>(pointPos) >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(pointPos) - digits.size(), '0');
    } else {
      out += digits.substr(0, static_cast<size_t>(pointPos));
      out += '.';
      out += digits.substr(static_cast<size_t>(pointPos));
    }
    return out;
  }
  // Outside the range the exponent loses its leading zero: 1.5e-7 arrives as "1.5e-07" and leaves
  // as "1.5e-7", and 1e21 gives "1e+21".
  std::string out = mant;
  out += 'e';
  out += exp10 < 0 ? '-' : '+';
  out += std::to_string(exp10 < 0 ? -exp10 : exp10);
  return out;
}

Status appendJson(std::string& out, const Q& q) {
  out += '{';
  bool first = true;
  // Members are written in the map's iteration order; on a failure the function returns at once
  // and leaves out partly written.
  for (const auto& [k, v] : q) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, k);
    out += ':';
    if (auto st = appendJson(out, v); !st) return st;
  }
  out += '}';
  return {};
}

Status appendJson(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; return {};
    case Value::Kind::kBool: out += v.asBool() ? "true" : "false"; return {};
    case Value::Kind::kInt: out += std::to_string(v.asInt()); return {};
    case Value::Kind::kUint: out += std::to_string(v.asUint()); return {};
    case Value::Kind::kDouble: {
      double d = v.asDouble();
      // NaN and infinity have no JSON form, so they fail here instead of being written.
      if (!std::isfinite(d)) {
        return fail(fmt::format("json: unsupported value: {}", d), ErrorCode::kInvalidArgument);
      }
      out += formatDouble(d);
      return {};
    }
    case Value::Kind::kString: appendJsonString(out, v.asString()); return {};
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.asList()) {
        if (!first) out += ',';
        first = false;
        if (auto st = appendJson(out, e); !st) return st;
      }
      out += ']';
      return {};
    }
    case Value::Kind::kObject: return appendJson(out, v.asObject());
  }
  return {};
}

Result<std::string> toJson(const Q& q) {
  std::string out;
  if (auto st = appendJson(out, q); !st) return st.error();
  return out;
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> parseDocument() {
    // A document is a single value, and after it only whitespace may remain before the end.
    auto v = parseValue(0);
    if (!v) return v;
    skipWs();
    if (i_ != s_.size()) return bad("trailing data");
    return v;
  }

 private:
  // Each nested object or list adds one to the depth, so nesting is limited to 256 levels.
  static constexpr int kMaxDepth = 256;

  Failure bad(std::string_view what) const {
    // The reported offset is the cursor position at the point of failure.
    return fail(fmt::format("json: {} at offset {}", what, i_), ErrorCode::kInvalidArgument);
  }
  void skipWs() {
    // Only the four JSON whitespace characters are skipped.
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool literal(std::string_view word) {
    // Matches a prefix only: "nullx" reads as null here, and the trailing "x" fails later.
    if (s_.substr(i_, word.size()) == word) {
      i_ += word.size();
      return true;
    }
    return false;
  }

  Result<Value> parseValue(int depth) {
    if (depth > kMaxDepth) return bad("nesting too deep");
    skipWs();
    if (i_ >= s_.size()) return bad("unexpected end");
    char c = s_[i_];
    if (c == '{') return parseObject(depth);
    if (c == '[') return parseList(depth);
    if (c == '"') {
      auto s = parseString();
      if (!s) return s.error();
      return Value(std::move(*s));
    }
    if (literal("null")) return Value();
    if (literal("true")) return Value(true);
    if (literal("false")) return Value(false);
    // Anything that is not a container, string or literal is tried as a number, which reports
    // "invalid value" when no digit follows.
    return parseNumber();
  }

  Result<Value> parseObject(int depth) {
    ++i_;
    Q out;
    skipWs();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return Value(std::move(out));
    }
    while (true) {
      skipWs();
      if (i_ >= s_.size() || s_[i_] != '"') return bad("expected a key");
      auto key = parseString();
      if (!key) return key.error();
      skipWs();
      if (i_ >= s_.size() || s_[i_] != ':') return bad("expected ':'");
      ++i_;
      auto v = parseValue(depth + 1);
      if (!v) return v;
      // For a duplicate key the later member replaces the earlier one.
      out.insert_or_assign(std::move(*key), std::move(*v));
      skipWs();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return Value(std::move(out));
      }
      return bad("expected ',' or '}'");
    }
  }

  Result<Value> parseList(int depth) {
    ++i_;
    List out;
    skipWs();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return Value(std::move(out));
    }
    while (true) {
      auto v = parseValue(depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
      skipWs();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return Value(std::move(out));
      }
      return bad("expected ',' or ']'");
    }
  }

  Result<unsigned> hex4() {
    // Consumes exactly four hex digits and advances the cursor past them.
    if (i_ + 4 > s_.size()) return bad("short \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d = text::hexDigitValue(c);
      if (d < 0) return bad("bad \\u escape");
      v = (v << 4) | static_cast<unsigned>(d);
    }
    return v;
  }

  Result<std::string> parseString() {
    ++i_;  // opening quote
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return bad("unterminated string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      // Raw control bytes below 0x20 are rejected; bytes of 0x80 and above are copied through
      // without any UTF-8 check.
      if (static_cast<unsigned char>(c) < 0x20) return bad("control character in string");
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return bad("unterminated escape");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return cp.error();
          char32_t v = *cp;
          if (text::isHighSurrogate(v) && s_.substr(i_, 2) == "\\u") {
            size_t save = i_;
            i_ += 2;
            auto lo = hex4();
            if (!lo) return lo.error();
            if (text::isLowSurrogate(*lo)) {
              v = text::joinSurrogates(v, *lo);
            } else {
              i_ = save;
            }
          }
          appendUtf8(out, text::replaceLoneSurrogate(v));
          break;
        }
        default: return bad("bad escape");
      }
    }
  }

  Result<Value> parseNumber() {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    auto digits = [&] {
      size_t n = 0;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        ++i_;
        ++n;
      }
      return n;
    };
    // A leading zero is taken alone, so in "01" the number ends after the "0" and the "1" fails
    // later as trailing data or a missing separator.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return bad("invalid value");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return bad("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return bad("invalid number");
    }
    double d = 0;
    // Every number becomes a double, so "7" parses as kind double, and integers above 2^53 are
    // rounded to the nearest double.
    auto res = std::from_chars(s_.data() + start, s_.data() + i_, d);
    if (res.ec == std::errc::result_out_of_range) {
      // A literal whose magnitude is outside the double range, such as 1e400, fails here instead
      // of becoming infinity.
      return bad("number out of range");
    }
    if (res.ec != std::errc()) return bad("invalid number");
    return Value(d);
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<Value> parseJson(std::string_view text) {
  // Each call gets a fresh parser starting at offset 0.
  return Parser(text).parseDocument();
}

}  // namespace corvik::work
