#pragma once
// The layers of the settings store, for the loader, the dump and the tests. Everyone else uses the
// getters of settings.h.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/corvik_config/value.h"

namespace corvik::config::store {

// "logs.maxSize" -> "logs.maxsize".
std::string lowerKey(std::string_view key);
// "db.connection.host" -> "CORVIK_DB_CONNECTION_HOST".
std::string envName(std::string_view key);

// The value the getters read: set > non-empty environment override > file > default. Nothing
// when no source gives one (a null in the file gives none).
std::optional<Value> lookup(std::string_view key);

// Replaces the file layer with flattened, lower-case dotted keys (see flatten()).
void replaceFileValues(std::map<std::string, Value> values);

// Every key the store knows of, sorted: the file's keys (null ones included), the registered
// default config.dir and the keys set since. Environment-only values are not listed.
std::vector<std::string> knownKeys();

// Stores a value in the highest layer.
void setValue(std::string_view key, Value value);

// Back to the empty store with only the default of config.dir.
void resetLayers();

// Flattens a parsed file's nested sections into dotted lower-case keys. Sections inside lists
// stay as they are; an empty section is kept as a key with an empty section as its value.
std::map<std::string, Value> flatten(const Value::Map& sections);

}  // namespace corvik::config::store
