#pragma once
// A field of a plain type whose column allows NULL: NULL reads as the type's zero value instead
// of failing the whole read (a single stray NULL would otherwise hide every row of a list).

#include <utility>

namespace corvik::dao {

template <typename T>
struct ZeroIfNull {
  using value_type = T;  // lets the row mapper read it like a nullable field

  T value{};

  ZeroIfNull() = default;
  ZeroIfNull(T v) : value(std::move(v)) {}  // NOLINT: implicit by design
  ZeroIfNull& operator=(T v) {
    value = std::move(v);
    return *this;
  }
  void reset() { value = T{}; }

  operator const T&() const { return value; }  // NOLINT
  const T& operator*() const { return value; }
  const T* operator->() const { return &value; }
  bool operator==(const T& other) const { return value == other; }
};

}  // namespace corvik::dao
