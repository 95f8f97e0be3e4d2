/*
 * Renders every known setting as one nested JSON object, splitting each dotted key into sections,
 * and logs it line by line. Values come from the store's lookup and convert through toJson.
 * Masking is decided per segment by name and per path by the settings catalogue. A key that
 * clashes with another key's section fails the whole render.
 */
#include "internal/corvik_config/dump.h"

#include <nlohmann/json.hpp>

#include "internal/corvik_config/settings_table.h"
#include "internal/corvik_config/store.h"
#include "internal/corvik_logs/log.h"

namespace corvik::config {
namespace {

constexpr std::string_view kFiltered = "[FILTERED]";

nlohmann::json toJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return nullptr;
    case Value::Kind::kText: return v.text();
    case Value::Kind::kInt: return v.integer();
    case Value::Kind::kDouble: return v.number();
    case Value::Kind::kBool: return v.boolean();
    case Value::Kind::kList: {
      auto arr = nlohmann::json::array();
      for (const auto& item : v.list()) arr.push_back(toJson(item));
      return arr;
    }
    case Value::Kind::kMap: {
      auto obj = nlohmann::json::object();
      // Map keys are lowered like top-level segments, so keys differing only in case collapse onto
      // one JSON key.
      for (const auto& [k, item] : v.map()) obj[store::lowerKey(k)] = toJson(item);
      return obj;
    }
  }
  // Reached only for a kind outside the switch.
  return nullptr;
}

bool isSecretKey(const std::string& key) {
  const SettingSpec* setting = findSetting(key);
  return setting && setting->secret == Secret::kYes;
}

}  // namespace

bool isMaskedSegment(std::string_view segment) {
  std::string s = store::lowerKey(segment);
  // Example: bindPassword lowers to bindpassword, which ends with password and is masked;
  // passwordHint is not.
  return s == "username" || s == "password" || s == "dbname" || s == "user" || s == "secret" ||
         s.ends_with("password");
}

Result<std::string> renderSettingsDump() {
  auto root = nlohmann::json::object();
  for (const std::string& key : store::knownKeys()) {
    std::optional<Value> value = store::lookup(key);
    nlohmann::json* node = &root;
    size_t start = 0;
    bool masked = false;
    std::string path;
    // Walk down the sections; a masked section hides everything below it.
    while (true) {
      size_t dot = key.find('.', start);
      std::string segment =
          key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      path += (path.empty() ? "" : ".") + segment;
      // The walk stops at the last segment or at the first masked section: for a.password.x it
      // stops at password and writes "[FILTERED]" there, hiding x and every later key below it.
      if (dot == std::string::npos || isMaskedSegment(segment) || isSecretKey(path)) {
        masked = isMaskedSegment(segment) || isSecretKey(path);
        auto& slot = (*node)[segment];
        if (masked) {
          slot = kFiltered;
        } else if (slot.is_object() && !slot.empty()) {
          return fail("cannot render setting \"" + key + "\": it is also a section",
                      ErrorCode::kInvalidArgument);
        } else {
          slot = value ? toJson(*value) : nlohmann::json(nullptr);
        }
        break;
      }
      auto& child = (*node)[segment];
      if (child.is_null()) child = nlohmann::json::object();
      if (!child.is_object()) {
        return fail("cannot render setting \"" + key + "\": \"" + path + "\" has a value",
                    ErrorCode::kInvalidArgument);
      }
      node = &child;
      start = dot + 1;
    }
  }
  try {
    // Invalid UTF-8 in values is replaced instead of throwing; the catch covers any other dump
    // failure.
    return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("cannot render the settings: ") + e.what(), ErrorCode::kInternal);
  }
}

void logSettingsDump() {
  auto text = renderSettingsDump();
  if (!text.ok()) log::fatal().err(text.error()).msg("");
  std::string_view rest = *text;
  // Each line goes out as its own debug message; a last line without a newline is handled by the
  // npos break.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    log::debug().msg(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

}  // namespace corvik::config
