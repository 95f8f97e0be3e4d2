#pragma once
// Decoding JSON documents of peers into records the way their writers expect: object keys match
// field names exactly or, failing that, regardless of ASCII letter case; unknown keys are
// ignored; null or absent values leave the field as it was (zero for a fresh record); a value of
// the wrong type or an integer out of the field's range fails the whole decode.
//
//   struct Output {
//     std::string type; int64_t count = 0;
//     static const formats::JsonFields<Output>& jsonFields() {
//       static const auto f = formats::JsonFields<Output>().field("type", &Output::type)
//           .field("count", &Output::count);
//       return f;
//     }
//   };
//   Output out; Status st = formats::decodeJson(text, out);
//
// Supported field types: std::string, bool, integers, floating point, std::optional of any,
// std::vector and std::map<std::string, ...> of any, records with jsonFields(), and
// nlohmann::json for a value kept as it came.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/corvik_errors/result.h"
#include "internal/text/ascii.h"

namespace corvik::formats {

template <typename T>
concept JsonRecord = requires {
  T::jsonFields();
};

namespace detail {

std::string jsonKind(const nlohmann::json& v);
Error typeError(const nlohmann::json& v, std::string_view path, std::string_view type);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
Status readValue(const nlohmann::json& v, T& out, const std::string& path);

}  // namespace detail

template <typename T>
class JsonFields {
 public:
  template <typename M>
  JsonFields field(std::string key, M T::*member) && {
    fields_.push_back(
        {std::move(key), [member](const nlohmann::json& v, T& out, const std::string& path) {
           return detail::readValue(v, out.*member, path);
         }});
    return std::move(*this);
  }

  Status read(const nlohmann::json& obj, T& out, const std::string& path) const {
    if (obj.is_null()) return {};
    if (!obj.is_object()) return detail::typeError(obj, path, "object");
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const Field* f = find(it.key());
      if (!f) continue;
      Status st = f->read(it.value(), out, path.empty() ? f->key : path + "." + f->key);
      if (!st.ok()) return st;
    }
    return {};
  }

 private:
  struct Field {
    std::string key;
    std::function<Status(const nlohmann::json&, T&, const std::string&)> read;
  };
  const Field* find(std::string_view key) const {
    for (const auto& f : fields_)
      if (f.key == key) return &f;
    for (const auto& f : fields_)
      if (text::equalFold(f.key, key)) return &f;
    return nullptr;
  }
  std::vector<Field> fields_;
};

namespace detail {

template <typename T>
Status readValue(const nlohmann::json& v, T& out, const std::string& path) {
  if (v.is_null()) return {};
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return typeError(v, path, "string");
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return typeError(v, path, "bool");
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // Only integer literals qualify; 1.0 and 1e3 are numbers of another kind.
    using L = std::numeric_limits<T>;
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(L::max())) return typeError(v, path, "integer in range");
      out = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return typeError(v, path, "unsigned integer");
        if (static_cast<uint64_t>(i) > static_cast<uint64_t>(L::max()))
          return typeError(v, path, "integer in range");
      } else {
        if (i < static_cast<int64_t>(L::min()) || i > static_cast<int64_t>(L::max()))
          return typeError(v, path, "integer in range");
      }
      out = static_cast<T>(i);
    } else {
      return typeError(v, path, "integer");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return typeError(v, path, "number");
    double d = v.get<double>();
    if constexpr (std::is_same_v<T, float>) {
      if (d > std::numeric_limits<float>::max() || d < -std::numeric_limits<float>::max())
        return typeError(v, path, "number in range");
    }
    out = static_cast<T>(d);
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    Status st = readValue(v, inner, path);
    if (!st.ok()) return st;
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return typeError(v, path, "array");
    T items;
    items.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      typename T::value_type item{};
      Status st = readValue(v[i], item, path + "[" + std::to_string(i) + "]");
      if (!st.ok()) return st;
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) return typeError(v, path, "object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type item{};
      Status st = readValue(it.value(), item, path + "." + it.key());
      if (!st.ok()) return st;
      out[it.key()] = std::move(item);
    }
  } else if constexpr (JsonRecord<T>) {
    return T::jsonFields().read(v, out, path);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this field type");
  }
  return {};
}

}  // namespace detail

// Parses the text and decodes it into `out`; a syntax error is a failure too.
template <typename T>
Status decodeJson(std::string_view text, T& out) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("json: cannot parse the document");
  return detail::readValue(doc, out, "");
}

}  // namespace corvik::formats
