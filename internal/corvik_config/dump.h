#pragma once
// The settings dump logged at start-up: every key the store knows (the file's keys and config.dir),
// with the values the getters would read (environment overrides included), as one JSON document
// with two blanks of indentation, keys in lower case and sorted, sections as nested objects.
// Secrets are masked: the value of every key whose last segment is "username", "password",
// "dbname", "user" or "secret", or ends in "password" in any case (auth.ldap.bindPassword), and of
// every key the catalogue marks secret, reads "[FILTERED]" whatever its type; a masked section is
// masked whole.

#include <string>
#include <string_view>

#include "internal/corvik_errors/result.h"

namespace corvik::config {

// True when a key with this last segment has its value masked in the dump.
bool isMaskedSegment(std::string_view segment);

// The dump as text. Fails when a key is both a value and a section.
Result<std::string> renderSettingsDump();

// Logs the dump line by line at debug level; a render failure is fatal (no message).
void logSettingsDump();

}  // namespace corvik::config
