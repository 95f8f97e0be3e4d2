#pragma once
// Statement arguments. Every argument is bound as a parameter ($1, $2, ...), never spliced into
// the SQL text. An argument wrapped with `sensitive()` is always logged as "[FILTERED]"; callers
// can also pass mask values, and an argument of the same kind and equal value is masked too.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvik::db {

// Microseconds, as the server stores them; the range reaches back to the zero time (year 1),
// which a nanosecond clock cannot hold.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, int64_t, double, std::string>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}  // NOLINT: implicit by design, as all below
  Value(bool b) : v_(b) {}                // NOLINT
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
      : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::floating_point F>
  Value(F f) : v_(static_cast<double>(f)) {}         // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  // Timestamps travel as UTC text without zone ("2024-05-01 12:00:00.000000"), matching the
  // schema's timestamp-without-time-zone columns.
  Value(Timestamp t);  // NOLINT
  template <typename T>
  Value(const std::optional<T>& o) : Value() {  // NOLINT
    if (o) *this = Value(*o);
  }
  // PostgreSQL array literal of texts ({"a","b"}).
  static Value textArray(const std::vector<std::string>& items);
  // PostgreSQL array literal of the items' parameter texts, NULL for a null item; the statement
  // casts it to the element type (`$1::int[]`), so a list is written by one statement.
  static Value array(const std::vector<Value>& items);

  const Storage& storage() const { return v_; }
  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool isSensitive() const { return sensitive_; }

  // The parameter text handed to libpq (unset for NULL).
  std::optional<std::string> paramText() const;
  // JSON form for the statement's log line.
  std::string logJson() const;

  bool sameKindAndValue(const Value& other) const { return v_ == other.v_; }

 private:
  friend Value sensitive(Value v);
  Storage v_;
  bool sensitive_ = false;
};

// Marks an argument so that every log line shows it as "[FILTERED]".
inline Value sensitive(Value v) {
  v.sensitive_ = true;
  return v;
}

using Args = std::vector<Value>;

// The argument, or "[FILTERED]" when it is marked sensitive or matches a mask value of the same
// kind.
std::string filteredArgJson(const Value& arg, const Args& mask);
// The JSON array of the arguments as the log shows them.
std::string argsLogJson(const Args& args, const Args& mask);

}  // namespace corvik::db
