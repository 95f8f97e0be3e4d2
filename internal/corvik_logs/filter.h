#pragma once
// The secret filter every log line passes before it reaches an output.

#include <string>
#include <string_view>

namespace corvik::log {

// Masks cloud credentials from the environment, login parameters, proxy credentials and OpenSSH
// RSA public keys in one JSON line. Reads the environment and the proxy settings at every call.
std::string filterMsg(std::string_view line);

}  // namespace corvik::log
