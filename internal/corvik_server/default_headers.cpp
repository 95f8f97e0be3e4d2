/*
 * Sets fixed security and session headers on each response before the inner handler runs, so the
 * inner handler can still replace any of them.
 */
#include "internal/corvik_server/default_headers.h"

#include <chrono>
#include <string>

namespace corvik::server {

void writeDefaultHeaders(http::ResponseWriter& w, int64_t sessionId) {
  http::Headers& h = w.header();
  h.set("X-Frame-Options", "sameorigin");
  h.set("X-XSS-Protection", "1; mode=block");
  h.set("Strict-Transport-Security", "max-age=31536000");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Content-Security-Policy", kContentSecurityPolicy);
  h.set(kSessionIdHeader, std::to_string(sessionId));
}

http::Handler WithDefaultHeaders(http::Handler inner, int64_t startNanos) {
  return [inner = std::move(inner), startNanos](http::Request& r, http::ResponseWriter& w) {
    // The start time taken once serves as the session id, so it is the same for every request of
    // one process.
    writeDefaultHeaders(w, startNanos);
    inner(r, w);
  };
}

int64_t nowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace corvik::server
