#include "internal/corvik_server/handlers/plain_handlers.h"

#include <algorithm>
#include <cctype>

#include "internal/corvik_logs/log.h"
#include "internal/httpclient/http_client.h"
#include "internal/text/ascii.h"

namespace corvik::server::handlers {
namespace {

// The path elements under which the browser client's files lie.
constexpr std::string_view kKnownPrefixes[] = {"dist"};

void emptyAnswer(http::ResponseWriter& w, int status) {
  w.writeHeader(status);
}

}  // namespace

namespace {

constexpr int kStatsBoardPort = 8050;
constexpr size_t kMaxBoardAnswerBytes = 64 * 1024 * 1024;

// Headers of one connection, never forwarded by a proxy; the session token stays with the service.
bool dropped(std::string_view name) {
  static constexpr std::string_view kNames[] = {"connection",
                                                "keep-alive",
                                                "proxy-authenticate",
                                                "proxy-authorization",
                                                "te",
                                                "trailer",
                                                "transfer-encoding",
                                                "upgrade",
                                                "content-length",
                                                "x-corvik-token",
                                                "proxy-connection"};
  for (auto n : kNames) {
    if (text::equalFold(n, name)) return true;
  }
  return false;
}

std::string clientAddress(const std::string& remote) {
  if (!remote.empty() && remote.front() == '[') return remote.substr(1, remote.find(']') - 1);
  size_t colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

}  // namespace

std::string statsBoardUrl(const std::string& host) {
  return "http://" + host + ":" + std::to_string(kStatsBoardPort);
}

http::Handler statsBoardHandler(std::function<std::string()> boardHost) {
  return [boardHost = std::move(boardHost)](http::Request& r, http::ResponseWriter& w) {
    const std::string board = statsBoardUrl(boardHost());
    log::debug()
        .boolean("statsBoard", true)
        .msgf("Reverse proxy: {} -> {}{}", r.target, board, r.rawPath);
    httpclient::Request out{.method = r.method,
                            .url = board + r.target,
                            .body = r.body,
                            .maxBodyBytes = kMaxBoardAnswerBytes,
                            .followRedirects = false};
    std::string forwarded;
    for (const auto& [name, value] : r.headers.all()) {
      if (dropped(name)) continue;
      if (text::equalFold(name, "X-Forwarded-For")) {
        forwarded = value;
        continue;
      }
      out.headers.emplace_back(name, value);
    }
    std::string client = clientAddress(r.remoteAddr);
    if (!client.empty()) {
      out.headers.emplace_back("X-Forwarded-For",
                               forwarded.empty() ? client : forwarded + ", " + client);
    }
    auto answer = httpclient::send(out);
    if (!answer.ok()) {
      log::error().boolean("statsBoard", true).err(answer.error()).msg("http: proxy error");
      emptyAnswer(w, 502);
      return;
    }
    for (const auto& [name, value] : answer->headers) {
      if (!dropped(name)) w.header().add(name, value);
    }
    w.writeHeader(static_cast<int>(answer->status));
    w.write(answer->body);
  };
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
