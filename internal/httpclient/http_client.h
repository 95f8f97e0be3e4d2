#pragma once
// The one client for outbound HTTP calls (update plans, cloud and product interfaces, sign-in
// providers, the statistics board proxy). Every call has a cap on the body it accepts and, unless
// its caller needs otherwise, a time-out, and only http and https are spoken, also on redirects,
// so an address from outside cannot make the service read files or reach other protocols.
//
// send() holds the whole answer; stream() takes the request body from a reader and hands the
// answer on as it arrives, so neither body is ever held whole.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/corvik_errors/result.h"

namespace corvik::httpclient {

// A body cap that is no cap, for streamed answers, which are never held whole.
inline constexpr size_t kNoBodyCap = std::numeric_limits<size_t>::max();

struct Request {
  std::string method = "GET";
  std::string url;
  // A header with an empty value is sent empty.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole call, redirects included; 0: none (a proxy, whose answers may take any time).
  std::chrono::milliseconds timeout{60'000};
  // Until the connection stands; 0: the client's default (five minutes).
  std::chrono::milliseconds connectTimeout{0};
  size_t maxBodyBytes = 10 * 1024 * 1024;
  bool followRedirects = true;
  // Sends the caller's headers only: none of the client's own Accept, Content-Type or Expect.
  bool onlyGivenHeaders = false;
};

struct ResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

struct Response : ResponseHead {
  std::string body;
};

// Fails on a transport failure, a time-out (ErrorCode::kTimeout), a body over the cap or a
// protocol other than http/https; any status code is a response.
Result<Response> send(const Request& request);

struct StreamHandlers {
  // The request body, piece by piece: fills the buffer and gives the count, 0 at the end; a failure
  // ends the call. Empty: the body is Request::body.
  std::function<Result<size_t>(char* buffer, size_t size)> readBody;
  // The length of what readBody gives, when known; otherwise the body is sent chunked.
  std::optional<uint64_t> bodyLength;
  // The head of the final answer (no interim or redirect answer), once, before any body piece;
  // false ends the call.
  std::function<bool(const ResponseHead&)> onHead;
  // The next piece of the answer's body; false ends the call. The client reads no further while
  // it runs, so a slow consumer slows the peer down.
  std::function<bool(std::string_view)> onBody;
};

// Fails like send(), and also when a handler ended the call (with the reader's failure when that
// was the cause). On success gives the head that onHead got.
Result<ResponseHead> stream(const Request& request, const StreamHandlers& handlers);

}  // namespace corvik::httpclient
