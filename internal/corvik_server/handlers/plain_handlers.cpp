#include "internal/corvik_server/handlers/plain_handlers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <vector>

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
// An unreachable board is told within this; once connected, a transfer may take as long as the
// client and the board need.
constexpr std::chrono::seconds kBoardConnectTimeout{30};

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (text::equalFold(n, name)) return true;
  }
  return false;
}

// Headers of one connection, never forwarded by a proxy, and those the Connection header names.
bool hopByHop(std::string_view name, const std::vector<std::string>& connectionTokens) {
  if (oneOf(name, {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
                   "trailer", "transfer-encoding", "upgrade", "proxy-connection"})) {
    return true;
  }
  for (const std::string& token : connectionTokens) {
    if (text::equalFold(token, name)) return true;
  }
  return false;
}

std::vector<std::string> connectionTokens(const std::vector<std::string>& values) {
  std::vector<std::string> tokens;
  for (const std::string& value : values) {
    size_t pos = 0;
    while (pos <= value.size()) {
      size_t comma = value.find(',', pos);
      if (comma == std::string::npos) comma = value.size();
      std::string token = value.substr(pos, comma - pos);
      token.erase(0, token.find_first_not_of(" \t"));
      token.erase(token.find_last_not_of(" \t") + 1);
      if (!token.empty()) tokens.push_back(std::move(token));
      pos = comma + 1;
    }
  }
  return tokens;
}

std::string clientAddress(const std::string& remote) {
  if (!remote.empty() && remote.front() == '[') return remote.substr(1, remote.find(']') - 1);
  size_t colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

// The request to the board: everything but the hop-by-hop headers and the session token, which
// stays with the service; the framing of the body is the client's own.
httpclient::Request boardRequest(const http::Request& r, const std::string& board) {
  httpclient::Request out{.method = r.method,
                          // Path and query only: an absolute-form target carries a scheme and
                          // host of its own.
                          .url = board + r.rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery),
                          .timeout = std::chrono::milliseconds(0),
                          .connectTimeout = kBoardConnectTimeout,
                          .maxBodyBytes = httpclient::kNoBodyCap,
                          .followRedirects = false,
                          .onlyGivenHeaders = true};
  std::vector<std::string> tokens = connectionTokens(r.headers.values("Connection"));
  std::string forwarded;
  for (const auto& [name, value] : r.headers.all()) {
    if (hopByHop(name, tokens) || oneOf(name, {"content-length", "expect", "x-corvik-token"})) {
      continue;
    }
    if (text::equalFold(name, "X-Forwarded-For")) {
      forwarded = forwarded.empty() ? value : forwarded + ", " + value;
      continue;
    }
    out.headers.emplace_back(name, value);
  }
  std::string client = clientAddress(r.remoteAddr);
  if (!client.empty()) {
    out.headers.emplace_back("X-Forwarded-For",
                             forwarded.empty() ? client : forwarded + ", " + client);
  }
  return out;
}

// The declared length of the client's body, when it has one and is not chunked.
std::optional<uint64_t> declaredLength(const http::Request& r) {
  std::string v = r.headers.get("Content-Length");
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(v);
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
    httpclient::Request out = boardRequest(r, board);

    httpclient::StreamHandlers io;
    bool chunked = r.headers.has("Transfer-Encoding");
    std::optional<uint64_t> length = declaredLength(r);
    if (r.bodyReader && (chunked || (length && *length > 0))) {
      io.readBody = [&r](char* buffer, size_t size) { return r.bodyReader->read(buffer, size); };
      io.bodyLength = chunked ? std::nullopt : length;
    } else {
      out.body = r.body;
    }

    // The board's head is passed on with its first body piece, or at the end: until then a
    // failure can still be answered 502.
    std::optional<httpclient::ResponseHead> head;
    bool committed = false;
    auto commit = [&] {
      if (committed || !head) return;
      committed = true;
      std::vector<std::string> tokens;
      for (const auto& [name, value] : head->headers) {
        if (text::equalFold(name, "Connection")) tokens.push_back(value);
      }
      tokens = connectionTokens(tokens);
      bool chunkedAnswer = !head->header("Transfer-Encoding").empty();
      for (const auto& [name, value] : head->headers) {
        if (hopByHop(name, tokens)) continue;
        // The length holds as the board gave it unless the board chunked its answer.
        if (chunkedAnswer && text::equalFold(name, "Content-Length")) continue;
        w.header().add(name, value);
      }
      w.writeHeader(static_cast<int>(head->status));
    };
    io.onHead = [&](const httpclient::ResponseHead& h) {
      head = h;
      return true;
    };
    io.onBody = [&](std::string_view piece) {
      commit();
      w.write(piece);
      w.flush();  // waits while the client takes it: a slow client slows the board down
      return !w.failed();
    };

    auto answer = httpclient::stream(out, io);
    if (answer.ok()) {
      commit();
      return;
    }
    if (w.failed()) {
      log::debug().boolean("statsBoard", true).err(answer.error()).msg("http: client went away");
      return;
    }
    log::error().boolean("statsBoard", true).err(answer.error()).msg("http: proxy error");
    if (committed) {
      w.abort();  // the client must not take a cut answer for a whole one
      return;
    }
    emptyAnswer(w, 502);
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
