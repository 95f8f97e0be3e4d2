#include "internal/corvik_server/handlers/plain_handlers.h"

#include "internal/corvik_logs/log.h"

namespace corvik::server::handlers {
namespace {

// The path elements under which the browser client's files lie.
constexpr std::string_view kKnownPrefixes[] = {"dist"};

void emptyAnswer(http::ResponseWriter& w, int status) {
  w.writeHeader(status);
}

}  // namespace

http::Handler statsBoardHandler() {
  return [](http::Request&, http::ResponseWriter& w) { emptyAnswer(w, 502); };
}

// "(^.*)/(dist)(.*)" replaced by "$2$3": "dist" and everything behind the last "/dist" in the
// path; "/dist/" when the path holds no "/dist".
std::string routeWebclientPath(const std::string& path) {
  size_t best = std::string::npos;
  for (std::string_view prefix : kKnownPrefixes) {
    size_t pos = path.rfind("/" + std::string(prefix));
    if (pos != std::string::npos && (best == std::string::npos || pos > best)) best = pos;
  }
  if (best == std::string::npos) return "/dist/";
  return path.substr(best + 1);
}

http::Handler corvikWebclientHandler(http::Handler inner) {
  return [inner = std::move(inner)](http::Request& r, http::ResponseWriter& w) {
    http::Request routed = r;
    routed.path = routeWebclientPath(r.path);
    routed.rawPath = routed.path;
    log::debug().str("frontend", "yes").msgf("Request {} routed to {} ", r.path, routed.path);
    inner(routed, w);
  };
}

}  // namespace corvik::server::handlers
