#pragma once
// The process-wide settings store. Keys are dotted and case-insensitive ("logs.maxSize" ==
// "logs.maxsize"). Precedence, highest first: values set during validation, the non-empty
// environment variable CORVIK_<KEY_WITH_UNDERSCORES> (looked up at every read), the configuration
// file, the registered default of config.dir. Getters take a key of the table (keys:: in
// settings_table.h) and never fail: a missing or unconvertible value reads as the type's empty
// value. Written only inside initConfig (and by tests); read-only after.
// The conversion rules of the getters are listed in value.h; the readers of the eight file formats
// in readers.h; the catalogue of keys with their defaults in settings_table.h; the two profiles in
// validation.h.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/corvik_config/settings_table.h"

namespace corvik::config {

enum class ConfigType : int { kApplication = 1, kBackup = 2 };

inline constexpr int kHTTPSPort = 443;
inline constexpr int kHTTPPort = 80;

// Loads config.<ext> from config.dir, logs the masked dump, fills the computed defaults and
// validates with the given profile. Ends the process (fatal log, exit 1) on any failure: "Cannot
// read config", a render failure of the dump, "Config is invalid" after every problem was logged
// at error level, or "Unknown config type %d". Also installs the log filter's reader of
// proxy.http / proxy.https.
void initConfig(ConfigType type);

// Any setting as text (a list reads as "").
std::string getString(SettingKey key);
int64_t getInt(IntKey key);
bool getBool(BoolKey key);
std::vector<std::string> getStringList(ListKey key);
std::chrono::nanoseconds getDuration(SettingKey key);

// True when some source gives the key a value (an empty text counts, a null does not).
bool isSet(SettingKey key);

// Stores a value with the highest precedence; it keeps the type given here, as a file's value
// keeps the type the file gave it.
void set(SettingKey key, std::string_view value);
void set(SettingKey key, const char* value);
void set(SettingKey key, int64_t value);
void set(SettingKey key, int value);
void set(SettingKey key, double value);
void set(SettingKey key, bool value);
void set(SettingKey key, std::vector<std::string> value);

// True when tls.keyFile or tls.certFile reads as non-empty text.
bool isTLSEnabled();
// True when providers.azure.publicIpEnabled or providers.aws.publicIpEnabled is true.
bool isPublicIpEnabled();

// Empties the store (all sources but the environment). For tests only.
void resetForTest();

}  // namespace corvik::config
