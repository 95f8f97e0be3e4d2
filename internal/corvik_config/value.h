#pragma once
// One setting's value as its source gave it: text, integer, floating-point number, boolean, list,
// or a section (only inside lists; top-level sections are flattened into dotted keys). The
// conversions are the typed getters' rules; none of them fails, an unconvertible value gives the
// type's empty value.
//
//   text     text as is; integers in decimal; numbers in their shortest form; booleans as
//            "true"/"false"; lists, sections and null as ""
//   integer  integers as is; numbers truncated toward zero; booleans 1/0; text holding a decimal
//            integer (surrounding blanks and a ".000" tail allowed, so "10.0" is 10 but "10.5"
//            is not a number); anything else 0
//   boolean  booleans as is; numbers true when not 0; text "1", "t", "true", "0", "f", "false"
//            in any case (surrounding blanks allowed); anything else false
//   list     lists element by element as text; text split at commas and blanks with empty
//            pieces dropped ("a, b c" is [a b c]); other scalars as a one-element list; null []
//   duration text with units as in "1h30m", "1.5s", "300ms", "10us", "5ns"; a bare number, text
//            or not, counts seconds; anything else 0

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvik::config {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;
  enum class Kind { kNull, kText, kInt, kDouble, kBool, kList, kMap };

  Value() = default;
  Value(std::string v) : v_(std::move(v)) {}         // NOLINT: values convert implicitly by design
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}       // NOLINT
  Value(int64_t v) : v_(v) {}                        // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}      // NOLINT
  Value(double v) : v_(v) {}                         // NOLINT
  Value(bool v) : v_(v) {}                           // NOLINT
  Value(List v) : v_(std::move(v)) {}                // NOLINT
  Value(Map v) : v_(std::move(v)) {}                 // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::kNull; }

  const std::string& text() const { return std::get<std::string>(v_); }
  int64_t integer() const { return std::get<int64_t>(v_); }
  double number() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  const List& list() const { return std::get<List>(v_); }
  const Map& map() const { return std::get<Map>(v_); }
  List& list() { return std::get<List>(v_); }
  Map& map() { return std::get<Map>(v_); }

  std::string toText() const;
  int64_t toInt() const;
  bool toBool() const;
  std::vector<std::string> toTextList() const;
  std::chrono::nanoseconds toDuration() const;

  bool operator==(const Value& other) const = default;

 private:
  std::variant<std::monostate, std::string, int64_t, double, bool, List, Map> v_;
};

// Text in the shortest form that reads back as the same number ("1.5", "1e+21").
std::string numberText(double v);

}  // namespace corvik::config
