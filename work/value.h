#pragma once
// Job arguments: `Q` maps text keys to JSON values.
//
// The queue's JSON text is part of its stored format: unique keys are built from it, and a worker
// that rebuilds a key from arguments read back from Redis must produce the same text as the
// enqueuer did. So the writer is fixed: compact; object keys in ascending byte order; "<", ">",
// "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029; bytes that are not
// valid UTF-8 as \ufffd; control characters as \b \f \n \r \t or \u00xx; integers in plain
// decimal; a whole floating value below 1e21 written without a fraction (3.0 -> "3"), other
// floating values in the shortest text that reads back to the same double (1e21 and above, and
// below 1e-6, in exponent form "1e+21", "1e-7"). NaN and infinities have no JSON form: writing
// one fails before anything is sent.
//
// Reading gives every number as a double, whatever its text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/corvik_errors/result.h"

namespace corvik::work {

class Value;
using List = std::vector<Value>;
using Q = std::map<std::string, Value>;  // std::string orders keys by unsigned byte value

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kList, kObject };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit by design, as every constructor below
  Value(bool b) : v_(b) {}  // NOLINT
  template <typename T,
            std::enable_if_t<
                std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  Value(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             std::is_unsigned_v<T>,
                                         int> = 0>
  Value(T u) : v_(static_cast<uint64_t>(u)) {}       // NOLINT
  Value(double d) : v_(d) {}                         // NOLINT
  Value(float f) : v_(static_cast<double>(f)) {}     // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(List l) : v_(std::move(l)) {}                // NOLINT
  Value(Q o) : v_(std::move(o)) {}                   // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::kNull; }
  bool isString() const { return kind() == Kind::kString; }
  bool isNumber() const {
    return kind() == Kind::kInt || kind() == Kind::kUint || kind() == Kind::kDouble;
  }

  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  uint64_t asUint() const { return std::get<uint64_t>(v_); }
  double asDouble() const { return std::get<double>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const List& asList() const { return std::get<List>(v_); }
  const Q& asObject() const { return std::get<Q>(v_); }

  // Structural equality; numbers of different kinds are equal when they denote the same value.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, List, Q> v_;
};

// Name of a value's kind for failure texts: "nil", "bool", "int64", "uint64", "float64",
// "string", "list", "map".
std::string_view kindName(const Value& v);
// Plain text of a value for failure texts: a text as it is, numbers and booleans as in JSON,
// lists and maps as their JSON text.
std::string plainText(const Value& v);

// Appends the JSON text of a value; fails on NaN or an infinity.
Status appendJson(std::string& out, const Value& v);
Status appendJson(std::string& out, const Q& q);
// Appends a JSON string literal (with quotes) using the queue's escapes.
void appendJsonString(std::string& out, std::string_view s);
// The queue's text of a double (see the header comment); the number must be finite.
std::string formatDouble(double d);

Result<std::string> toJson(const Q& q);
// Parses one JSON value; every number becomes a double.
Result<Value> parseJson(std::string_view text);

}  // namespace corvik::work
