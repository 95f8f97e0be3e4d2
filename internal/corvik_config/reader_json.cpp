/*
 * Converts JSON text into the configuration Value tree with nlohmann::json. parseJson parses the
 * whole text, refuses a top level that is not an object, and hands the document to fromJson, which
 * maps each JSON kind to a Value recursively; parse exceptions become kInvalidArgument failures
 * prefixed "json: ".
 */
#include <nlohmann/json.hpp>

#include "internal/corvik_config/readers.h"

namespace corvik::config {
namespace {

// Binary and discarded nodes, which plain JSON text does not produce, read as null.
Value fromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      // Unsigned numbers above INT64_MAX become doubles, so 18446744073709551615 turns into the
      // double 2^64 and loses its exact digits.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::List list;
      for (const auto& item : j) list.push_back(fromJson(item));
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      Value::Map map;
      for (const auto& [k, v] : j.items()) map[k] = fromJson(v);
      return Value(std::move(map));
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: return Value();
  }
  return Value();
}

}  // namespace

Result<Value::Map> parseJson(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what(), ErrorCode::kInvalidArgument);
  }
  if (!doc.is_object()) {
    return fail("json: the top level must be an object", ErrorCode::kInvalidArgument);
  }
  return fromJson(doc).map();
}

}  // namespace corvik::config
