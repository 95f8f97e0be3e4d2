// Placeholder store until the file readers and validation land: environment overrides and set()
// values only.
#include "internal/corvik_config/settings.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

namespace corvik::config {
namespace {
std::map<std::string, std::string> gValues;
std::string lower(std::string_view k) {
  std::string s(k);
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  return s;
}
const char* envOverride(std::string_view key) {
  std::string name = "CORVIK_";
  for (char c : key) name += c == '.' ? '_' : static_cast<char>(::toupper(c));
  const char* v = getenv(name.c_str());
  return v && *v ? v : nullptr;
}
}  // namespace

void initConfig(ConfigType) {}
std::string getString(std::string_view key) {
  if (auto it = gValues.find(lower(key)); it != gValues.end()) return it->second;
  if (const char* v = envOverride(key)) return v;
  return {};
}
int64_t getInt(std::string_view key) { return atoll(getString(key).c_str()); }
bool getBool(std::string_view key) { return getString(key) == "true"; }
std::vector<std::string> getStringList(std::string_view) { return {}; }
std::chrono::nanoseconds getDuration(std::string_view) { return {}; }
bool isSet(std::string_view key) { return gValues.count(lower(key)) || envOverride(key); }
void set(std::string_view key, std::string_view value) { gValues[lower(key)] = std::string(value); }
void set(std::string_view key, const char* value) { set(key, std::string_view(value)); }
void set(std::string_view key, int64_t value) { set(key, std::to_string(value)); }
void set(std::string_view key, bool value) { set(key, value ? "true" : "false"); }
void set(std::string_view, std::vector<std::string>) {}
bool isTLSEnabled() { return !getString("tls.keyFile").empty() || !getString("tls.certFile").empty(); }
bool isPublicIpEnabled() {
  return getBool("providers.azure.publicIpEnabled") || getBool("providers.aws.publicIpEnabled");
}
void resetForTest() { gValues.clear(); }

}  // namespace corvik::config
