#pragma once
// Secrets the service generates for its records, from the cryptographic random source, in the
// shapes the schema's column defaults would give them.

#include <string>

#include "internal/corvik_errors/result.h"

namespace corvik::dao {

// `chars` lower-case hex digits (API secret keys: 32, product passwords: 15).
Result<std::string> randomHexSecret(size_t chars);
// A random (version 4) UUID in its text form (API key ids).
Result<std::string> randomUuid();

}  // namespace corvik::dao
