/*
 * Converts the toml++ tree that parseTomlText produces into the Value tree. fromToml maps strings,
 * integers, floating-point numbers, booleans, arrays and tables recursively, and writes any other
 * node, such as a date or time, as its TOML text through toml++'s stream output; parseToml passes
 * parse failures on unchanged.
 */
#include <sstream>

#include "internal/corvik_config/readers.h"
#include "internal/corvik_config/toml_text.h"

namespace corvik::config {
namespace {

Value fromToml(const toml::node& node) {
  if (auto v = node.as_string()) return Value(std::string(v->get()));
  if (auto v = node.as_integer()) return Value(static_cast<int64_t>(v->get()));
  if (auto v = node.as_floating_point()) return Value(v->get());
  if (auto v = node.as_boolean()) return Value(v->get());
  if (auto arr = node.as_array()) {
    Value::List list;
    for (const auto& item : *arr) list.push_back(fromToml(item));
    return Value(std::move(list));
  }
  if (auto tbl = node.as_table()) {
    Value::Map map;
    for (const auto& [k, v] : *tbl) map[std::string(k.str())] = fromToml(v);
    return Value(std::move(map));
  }
  // Dates and times: their TOML text.
  std::ostringstream out;
  node.visit([&out](const auto& n) { out << n; });
  return Value(out.str());
}

}  // namespace

Result<Value::Map> parseToml(std::string_view text) {
  auto table = parseTomlText(text);
  if (!table.ok()) return table.error();
  return fromToml(*table).map();
}

}  // namespace corvik::config
