#pragma once
// A blocking HTTP/1.1 client over plain TCP for the server tests: exact bytes go out, responses
// are parsed as they arrive. Every read gives up after a time limit, so a server that never
// answers fails the test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/sockets.h"
#include "tests/support/wait.h"

namespace corvik::testing {

struct RawResponse {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const { return headerValue(headers, name); }
  bool has(std::string_view name) const { return headerCount(headers, name) > 0; }
  size_t count(std::string_view name) const { return headerCount(headers, name); }
};

class RawConnection {
 public:
  // The read limit is used as given: a bound on a failing test goes through scaledLimit, as the
  // default does; a pace the test keeps to does not.
  explicit RawConnection(
      int port, std::chrono::milliseconds readLimit = scaledLimit(std::chrono::seconds(10))) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(readLimit.count() / 1000),
               static_cast<suseconds_t>(readLimit.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(RawConnection&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_), pending_(std::move(o.pending_)) {}
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One response. `head`: the request was HEAD, so no body follows whatever the head says.
  std::optional<RawResponse> read(bool head = false) {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse r;
    std::string headText = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    size_t lineEnd = headText.find("\r\n");
    r.statusLine = headText.substr(0, lineEnd);
    if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
    size_t pos = lineEnd + 2;
    while (pos < headText.size()) {
      size_t e = headText.find("\r\n", pos);
      std::string line = headText.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(line.substr(0, colon),
                             v == std::string::npos ? std::string() : line.substr(v));
    }
    if (head || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
    if (r.has("Content-Length")) {
      size_t n = std::stoul(r.header("Content-Length"));
      while (pending_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      r.body = pending_.substr(0, n);
      pending_.erase(0, n);
    } else if (strcasecmp(r.header("Transfer-Encoding").c_str(), "chunked") == 0) {
      for (;;) {
        size_t e;
        while ((e = pending_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        size_t size = std::stoul(pending_.substr(0, e), nullptr, 16);
        pending_.erase(0, e + 2);
        while (pending_.size() < size + 2) {
          if (!fill()) return std::nullopt;
        }
        r.body += pending_.substr(0, size);
        pending_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else {
      while (fill()) {
      }
      r.body = std::move(pending_);
      pending_.clear();
    }
    return r;
  }

  // True when the server closed the connection (EOF or reset) with nothing more to read.
  bool closedByPeer() {
    if (!pending_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n > 0) pending_.push_back(c);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Everything up to EOF (or the read time-out).
  std::string readAll() {
    while (fill()) {
    }
    return std::exchange(pending_, {});
  }

  // Reads whatever arrives next (at least one byte, or nothing on EOF/time-out).
  std::string readSome() {
    if (pending_.empty()) fill();
    return std::exchange(pending_, {});
  }

  int fd() const { return fd_; }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// "GET /path HTTP/1.1" with Host and the extra lines (each ending in \r\n).
inline std::string simpleRequest(std::string_view method, std::string_view target,
                                 std::string_view extra = "") {
  std::string r;
  r += method;
  r += ' ';
  r += target;
  r += " HTTP/1.1\r\nHost: localhost\r\n";
  r += extra;
  r += "\r\n";
  return r;
}

}  // namespace corvik::testing
