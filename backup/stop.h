#pragma once
// The failure that ends the tool: the fatal event's message and, where the code has one, the
// failure behind it. The entry logs it as one fatal event and exits with status 1.

#include <string>

#include "internal/corvik_errors/result.h"

namespace corvik::backup {

inline Error stop(std::string message) {
  return Error(std::move(message));
}
inline Error stop(std::string message, const Error& cause) {
  return Error::wrap(message, cause);
}

// The fatal event's message: the text without its cause.
inline std::string stopMessage(const Error& e) {
  if (!e.cause()) return e.text();
  const size_t tail = e.cause()->text().size() + 2;
  return e.text().size() >= tail ? e.text().substr(0, e.text().size() - tail) : e.text();
}

}  // namespace corvik::backup
