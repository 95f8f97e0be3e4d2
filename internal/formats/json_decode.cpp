/*
 * Builds the error texts of the JSON decoder: the kind of the offending value (numbers with their
 * text), the dotted field path or "(document)" at the top, and the wanted type, as
 * kInvalidArgument.
 */
#include "internal/formats/json_decode.h"

#include <fmt/core.h>

namespace corvik::formats::detail {

std::string jsonKind(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number " + v.dump();
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error typeError(const nlohmann::json& v, std::string_view path, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", jsonKind(v),
                           path.empty() ? "(document)" : path, type),
               ErrorCode::kInvalidArgument);
}

}  // namespace corvik::formats::detail
