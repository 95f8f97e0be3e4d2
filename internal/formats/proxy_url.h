#pragma once
// Proxy settings are parsed as URLs and written back in their canonical form: the scheme in
// lower case, user name and password with reserved characters escaped, path and fragment escaped
// where needed, the query as given. The forms that a URL parser refuses (a colon in the first
// segment of a scheme-less address such as "10.0.0.1:3128", a bad port, a broken escape, control
// characters) are failures.

#include <string>
#include <string_view>

#include "internal/corvik_errors/result.h"

namespace corvik::formats {

// The canonical text of the URL; the empty text stays empty.
Result<std::string> canonicalUrl(std::string_view text);

// The host and the port of a URL's authority ("proxy", "3128"); an IPv6 host loses its brackets
// and a missing port is empty.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> urlHostPort(std::string_view text);

}  // namespace corvik::formats
