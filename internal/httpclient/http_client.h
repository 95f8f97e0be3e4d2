#pragma once
// The one client for outbound HTTP calls (update plans, cloud and product interfaces, sign-in
// providers). Every call has a time-out and a cap on the body it accepts, and only http and https
// are spoken, also on redirects, so an address from outside cannot make the service read files or
// reach other protocols.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "internal/corvik_errors/result.h"

namespace corvik::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{60'000};  // the whole call, redirects included
  size_t maxBodyBytes = 10 * 1024 * 1024;
  bool followRedirects = true;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

// Fails on a transport failure, a time-out (ErrorCode::kTimeout), a body over the cap or a
// protocol other than http/https; any status code is a response.
Result<Response> send(const Request& request);

}  // namespace corvik::httpclient
