#pragma once
// The secret filter every log line passes before it reaches an output.

#include <string>
#include <string_view>

namespace corvik::log {

// Masks cloud credentials from the environment, login parameters, proxy credentials and OpenSSH
// RSA public keys in one JSON line. Reads the environment and the proxy settings at every call.
std::string filterMsg(std::string_view line);

// The filter reads proxy.http and proxy.https through this reader, which the settings store
// installs when it loads (the logger cannot depend on the store, which logs). Unset: no proxy.
using SettingReader = std::string (*)(std::string_view key);
void setSettingReader(SettingReader reader);

}  // namespace corvik::log
