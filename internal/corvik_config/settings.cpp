/*
 * Keeps the process-wide settings in one Layers object and implements the typed getters and
 * setters over it. lookup lower-cases the key and tries the set layer, the CORVIK_ environment
 * variable, the file layer and the defaults in that order. flatten turns nested sections into the
 * dotted lower-case keys that replaceFileValues stores in the file layer, replacing all of it. The
 * public getters convert what lookup returns and give the type's empty value when it finds
 * nothing.
 */
#include "internal/corvik_config/settings.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "internal/corvik_config/store.h"

namespace corvik::config {
namespace store {
namespace {

// The store is written at start-up and read from every task afterwards; the lock keeps a test
// that sets values while background threads read from tearing the maps. Never log while holding
// it: the log filter reads the store.
struct Layers {
  std::shared_mutex mu;
  std::map<std::string, Value, std::less<>> set;
  std::map<std::string, Value, std::less<>> file;
  // This layer is seeded with config.dir = "./" only, here and again in resetLayers.
  std::map<std::string, Value, std::less<>> defaults{
      {lowerKey(keys::kConfigDir.name()), Value("./")}};
};

Layers& layers() {
  static Layers* l = new Layers;  // never destroyed: log lines may read it during exit
  return *l;
}

// Section names are lower-cased on the way down, so {"Logs": {"MaxSize": 5}} becomes
// "logs.maxsize" = 5; an empty section is kept as a leaf holding the empty map.
void flattenInto(const Value::Map& sections, const std::string& prefix,
                 std::map<std::string, Value>& out) {
  for (const auto& [name, value] : sections) {
    std::string key = prefix + lowerKey(name);
    if (value.kind() == Value::Kind::kMap && !value.map().empty()) {
      flattenInto(value.map(), key + ".", out);
    } else {
      out[key] = value;
    }
  }
}

}  // namespace

std::string lowerKey(std::string_view key) {
  std::string s(key);
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// "logs.maxSize" becomes CORVIK_LOGS_MAXSIZE.
std::string envName(std::string_view key) {
  std::string name = "CORVIK_";
  for (char c : key)
    name += c == '.' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return name;
}

std::optional<Value> lookup(std::string_view key) {
  std::string k = lowerKey(key);
  Layers& l = layers();
  {
    std::shared_lock lock(l.mu);
    // The shared lock is let go before getenv and taken again for the file and default layers.
    if (auto it = l.set.find(k); it != l.set.end()) return it->second;
  }
  // Looked up at every read so that the environment of the moment wins over the file.
  if (const char* v = getenv(envName(k).c_str()); v && *v) return Value(std::string(v));
  std::shared_lock lock(l.mu);
  if (auto it = l.file.find(k); it != l.file.end()) {
    // A null in the file stops the search instead of falling through, so a file's config.dir set
    // to null hides the "./" default.
    if (it->second.isNull()) return std::nullopt;
    return it->second;
  }
  if (auto it = l.defaults.find(k); it != l.defaults.end()) return it->second;
  return std::nullopt;
}

void replaceFileValues(std::map<std::string, Value> values) {
  Layers& l = layers();
  std::unique_lock lock(l.mu);
  l.file.clear();
  // Keys are lower-cased again; of two that differ only in case the first in sorted order wins,
  // since emplace does not overwrite.
  for (auto& [k, v] : values) l.file.emplace(lowerKey(k), std::move(v));
}

// Lists the keys of the three layers once each, sorted; a key given only by an environment
// variable is not listed.
std::vector<std::string> knownKeys() {
  Layers& l = layers();
  std::shared_lock lock(l.mu);
  std::map<std::string, bool, std::less<>> all;
  for (const auto* layer : {&l.set, &l.file, &l.defaults}) {
    for (const auto& [k, v] : *layer) all[k] = true;
  }
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& [k, v] : all) out.push_back(k);
  return out;
}

void setValue(std::string_view key, Value value) {
  Layers& l = layers();
  std::unique_lock lock(l.mu);
  l.set[lowerKey(key)] = std::move(value);
}

std::map<std::string, Value> flatten(const Value::Map& sections) {
  std::map<std::string, Value> out;
  flattenInto(sections, "", out);
  return out;
}

void resetLayers() {
  Layers& l = layers();
  std::unique_lock lock(l.mu);
  l.set.clear();
  l.file.clear();
  l.defaults = {{lowerKey(keys::kConfigDir.name()), Value("./")}};
}

}  // namespace store

std::string getString(SettingKey key) {
  auto v = store::lookup(key.name());
  return v ? v->toText() : std::string();
}
int64_t getInt(IntKey key) {
  auto v = store::lookup(key.name());
  return v ? v->toInt() : 0;
}
bool getBool(BoolKey key) {
  auto v = store::lookup(key.name());
  return v && v->toBool();
}
std::vector<std::string> getStringList(ListKey key) {
  auto v = store::lookup(key.name());
  return v ? v->toTextList() : std::vector<std::string>{};
}
std::chrono::nanoseconds getDuration(SettingKey key) {
  auto v = store::lookup(key.name());
  return v ? v->toDuration() : std::chrono::nanoseconds(0);
}
bool isSet(SettingKey key) {
  return store::lookup(key.name()).has_value();
}

void set(SettingKey key, std::string_view value) {
  store::setValue(key.name(), Value(value));
}
void set(SettingKey key, const char* value) {
  store::setValue(key.name(), Value(value));
}
void set(SettingKey key, int64_t value) {
  store::setValue(key.name(), Value(value));
}
void set(SettingKey key, int value) {
  store::setValue(key.name(), Value(value));
}
void set(SettingKey key, double value) {
  store::setValue(key.name(), Value(value));
}
void set(SettingKey key, bool value) {
  store::setValue(key.name(), Value(value));
}
// Each string becomes a text Value in the list.
void set(SettingKey key, std::vector<std::string> value) {
  Value::List list;
  list.reserve(value.size());
  for (auto& item : value) list.emplace_back(std::move(item));
  store::setValue(key.name(), Value(std::move(list)));
}

bool isTLSEnabled() {
  // Either file alone being non-empty is enough.
  return !getString(keys::kTlsKeyFile).empty() || !getString(keys::kTlsCertFile).empty();
}
bool isPublicIpEnabled() {
  return getBool(keys::kProvidersAzurePublicIpEnabled) ||
         getBool(keys::kProvidersAwsPublicIpEnabled);
}

void resetForTest() {
  store::resetLayers();
}

}  // namespace corvik::config
