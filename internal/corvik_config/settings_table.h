#pragma once
// The catalogue of the server's settings: one row per key with its type, its default (fixed, or
// computed from other settings and the environment), whether it is a secret, and what it is for.
// The server profile fills the defaults from this table and the settings dump masks its secrets
// (besides the masking by key name that also covers keys the table does not know). Keys of the
// file that the table does not list are kept and dumped, but nothing reads them.

#include <optional>
#include <span>
#include <string_view>

#include "internal/corvik_config/value.h"

namespace corvik::config {

enum class SettingType { kText, kInt, kBool, kList };

struct DefaultRule {
  enum class Kind { kNone, kFixed, kComputed };
  Kind kind = Kind::kNone;
  // kFixed: the value as text, converted by the setting's type ("1000" for an integer).
  std::string_view text;
  // kComputed: works the value out from the store as it is (see applyDefaults in validation.h).
  Value (*compute)() = nullptr;
  // kComputed: the rule in words, for readers of the table.
  std::string_view explanation;
};

constexpr DefaultRule noDefault() { return {}; }
constexpr DefaultRule fixedDefault(std::string_view text) {
  return {DefaultRule::Kind::kFixed, text, nullptr, {}};
}
constexpr DefaultRule computedDefault(Value (*compute)(), std::string_view explanation) {
  return {DefaultRule::Kind::kComputed, {}, compute, explanation};
}

enum class Secret { kNo, kYes };

struct SettingSpec {
  std::string_view key;
  SettingType type;
  DefaultRule defaultRule;
  Secret secret;
  std::string_view description;
};

// Every row, in catalogue order.
std::span<const SettingSpec> settingsTable();

// The row of a key (any case); nullptr for keys the table does not list.
const SettingSpec* findSetting(std::string_view key);

// The default of a row worked out now; nothing when the row has none.
std::optional<Value> defaultValue(const SettingSpec& setting);

// The names that switch a cloud on automatically when every one of them is set.
std::span<const std::string_view> azureAutoEnableNames();
std::span<const std::string_view> awsAutoEnableNames();

// True when the store has a value under each name, or an environment variable of exactly that
// name exists (also with empty text).
bool areAllVarsSet(std::span<const std::string_view> names);

}  // namespace corvik::config
