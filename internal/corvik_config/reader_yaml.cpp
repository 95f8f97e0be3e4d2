/*
 * Loads YAML with yaml-cpp and converts the node tree into Values. parseYaml requires a mapping at
 * the top, and an empty document gives an empty map. fromYaml walks the nodes recursively and
 * refuses a key that is not a scalar, naming its line. resolvePlain types each unquoted scalar as
 * null, boolean, integer or floating-point number, or else leaves it text. A YAML::Exception from
 * loading or from the walk becomes a kInvalidArgument failure prefixed "yaml: ".
 */
#include <charconv>
#include <cmath>

#include <yaml-cpp/yaml.h>

#include "internal/corvik_config/readers.h"

namespace corvik::config {
namespace {

bool isDigits(std::string_view s, bool (*digit)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!digit(c)) return false;
  }
  return true;
}

// An unquoted scalar by the YAML core schema, with the 1.1 booleans that older files still use.
Value resolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes",
                                               "YES",  "on",   "On",   "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No",
                                                "NO",    "off",   "Off",   "OFF"};
  for (auto t : kTrue) {
    if (s == t) return Value(true);
  }
  for (auto f : kFalse) {
    if (s == f) return Value(false);
  }
  std::string_view body = s;
  bool negative = false;
  // s is non-empty here, so body has a first character; a lone sign leaves body empty, which
  // matches nothing below and stays text.
  if (body.front() == '-' || body.front() == '+') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  auto dec = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; };
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  int base = 0;
  std::string_view digits;
  // A sign may precede the prefix, so "-0x10" reads as -16; "017" has no prefix and reads as
  // decimal 17.
  if (body.size() > 2 && body.substr(0, 2) == "0x" && isDigits(body.substr(2), hex)) {
    base = 16, digits = body.substr(2);
  } else if (body.size() > 2 && body.substr(0, 2) == "0o" && isDigits(body.substr(2), oct)) {
    base = 8, digits = body.substr(2);
  } else if (isDigits(body, dec)) {
    base = 10, digits = body;
  }
  if (base != 0) {
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (!negative && u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      // A negative value may reach 2^63, so "-9223372036854775808" gives INT64_MIN through the
      // unsigned wrap of 0 - u; "-5" wraps to 2^64 - 5 and converts to -5.
      if (negative && u <= static_cast<uint64_t>(INT64_MAX) + 1) {
        return Value(static_cast<int64_t>(0 - u));
      }
    }
    return Value(s);  // too large for an integer: keep the digits as written
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Value(negative ? -HUGE_VAL : HUGE_VAL);
  }
  // Unlike .inf, .nan is matched on s rather than body, so a signed ".nan" stays text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::nan(""));
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = 0, intDigits = 0, fracDigits = 0;
  while (i < body.size() && dec(body[i])) ++i, ++intDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && dec(body[i])) ++i, ++fracDigits;
  }
  bool mantissa = intDigits > 0 || fracDigits > 0;
  if (mantissa && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    size_t expStart = j;
    while (j < body.size() && dec(body[j])) ++j;
    // An 'e' without exponent digits pushes i past the end, so "1e" and "1e+" stay text.
    i = j > expStart ? j : body.size() + 1;
  }
  if (mantissa && i == body.size()) {
    double d = 0;
    std::string_view num = body;
    // The sign was stripped because std::from_chars does not accept a leading '+'; it is applied
    // to the result instead.
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
    if (ec == std::errc() && p == num.data() + num.size()) return Value(negative ? -d : d);
  }
  return Value(s);
}

Result<Value> fromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return Value();
    case YAML::NodeType::Scalar:
      // yaml-cpp tags plain scalars "?" and quoted ones "!".
      if (node.Tag() == "?") return resolvePlain(node.Scalar());
      // Quoted scalars keep their text, so "true" in quotes stays the text true.
      return Value(node.Scalar());
    case YAML::NodeType::Sequence: {
      Value::List list;
      for (const auto& item : node) {
        auto v = fromYaml(item);
        if (!v.ok()) return v;
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case YAML::NodeType::Map: {
      Value::Map map;
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) {
          // Mark().line counts from zero, hence the + 1.
          return fail("yaml: line " + std::to_string(entry.first.Mark().line + 1) +
                          ": a key must be a scalar",
                      ErrorCode::kInvalidArgument);
        }
        auto v = fromYaml(entry.second);
        if (!v.ok()) return v;
        // A key met twice keeps the value it was given last.
        map[entry.first.Scalar()] = std::move(*v);
      }
      return Value(std::move(map));
    }
  }
  return Value();
}

}  // namespace

Result<Value::Map> parseYaml(std::string_view text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return fail(std::string("yaml: ") + e.what(), ErrorCode::kInvalidArgument);
  }
  // An empty document gives an empty map rather than an error.
  if (doc.IsNull() || !doc.IsDefined()) return Value::Map{};
  if (!doc.IsMap())
    return fail("yaml: the top level must be a mapping", ErrorCode::kInvalidArgument);
  // Walking the nodes is wrapped too, so a YAML::Exception thrown by a node accessor is reported
  // like a load failure.
  try {
    auto v = fromYaml(doc);
    if (!v.ok()) return v.error();
    return v->map();
  } catch (const YAML::Exception& e) {
    return fail(std::string("yaml: ") + e.what(), ErrorCode::kInvalidArgument);
  }
}

}  // namespace corvik::config
