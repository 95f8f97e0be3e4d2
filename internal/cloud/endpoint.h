#pragma once
// Which cloud endpoints the service talks to: https anywhere, plain http only on this machine
// (local stand-ins of the clouds). TLS verification is never switched off.

#include <optional>
#include <string>

namespace corvik::cloud {

// The pieces of an absolute http(s) URL as the HTTP client will use them.
struct UrlParts {
  std::string scheme;    // lower case
  std::string hostPort;  // as written: "host", "host:port", "[::1]:port"
  std::string host;      // without the port
  std::string path;      // "/" when empty; without query and fragment
};
// None for anything but http/https URLs with a host and no user part.
std::optional<UrlParts> parseUrl(const std::string& url);

bool acceptableEndpoint(const std::string& url);
// "scheme://host:port" of a URL, or empty when it does not parse.
std::string origin(const std::string& url);

}  // namespace corvik::cloud
