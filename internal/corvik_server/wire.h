#pragma once
// The byte-level pieces of HTTP/1.1 that the server writes itself: response heads, the Date
// value, the Content-Type guess and the split of a request target. Kept apart from the I/O code so
// they can be tested on their own.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/corvik_server/http.h"

namespace corvik::server::wire {

// RFC 9110 IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t t);

// 1xx, 204 and 304 responses never carry a body.
bool statusAllowsBody(int status);

// The Content-Type for a body whose handler named none: HTML, plain text or octet-stream.
std::string_view sniffContentType(std::string_view body);

enum class Framing {
  kNone,        // no body and no length (HEAD without a known length, 1xx, 204)
  kLength,      // Content-Length: contentLength
  kChunked,     // Transfer-Encoding: chunked
  kUntilClose,  // the body ends when the connection closes (HTTP/1.0 clients)
};

struct Head {
  int status = 200;
  const http::Headers* headers = nullptr;  // the handler's; framing fields among them are ignored
  Framing framing = Framing::kLength;
  uint64_t contentLength = 0;
  bool close = false;        // "Connection: close"
  bool keepAlive10 = false;  // "Connection: keep-alive" for an HTTP/1.0 client that asked for it
  std::string_view date;     // added unless the handler set Date
};

// Appends the status line, the header fields and the blank line. Field names and values lose any
// CR, LF or NUL, so a handler cannot split the response.
void appendHead(std::string& out, const Head& head);

// A request target split into its parts. Origin form ("/a/b?x=1"), absolute form
// ("http://host/a?x") and "*" are understood.
struct Target {
  std::string rawPath;
  std::string rawQuery;
  std::string authority;  // only in absolute form
};
Target splitTarget(std::string_view target);

}  // namespace corvik::server::wire
