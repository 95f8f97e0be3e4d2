#pragma once
// Which cloud endpoints the service talks to: https anywhere, plain http only on this machine
// (local stand-ins of the clouds). TLS verification is never switched off.

#include <string>

namespace corvik::cloud {

bool acceptableEndpoint(const std::string& url);
// The scheme, host and port of a URL ("https://host:port"), or empty when it does not parse.
std::string origin(const std::string& url);

}  // namespace corvik::cloud
