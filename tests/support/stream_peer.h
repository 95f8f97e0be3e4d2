#pragma once
// Both ends of large HTTP transfers for the streaming tests, none of which ever holds a body:
//  - patternByte/PatternHash: bodies generated on the fly and their FNV-1a hash;
//  - StreamingBoard: a loopback stand-in for the statistics board that hashes what it receives
//    (Content-Length or chunked) and answers by the request's path;
//  - StreamClient: sends a generated body (either framing) and reads an answer (either framing)
//    into a hash.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "tests/support/sockets.h"

namespace corvik::testing {

inline char patternByte(uint64_t i) {
  return static_cast<char>((i ^ (i >> 11) ^ (i >> 19)) * 31);
}

struct PatternHash {
  uint64_t hash = 1469598103934665603ull;
  uint64_t bytes = 0;
  void add(std::string_view data) {
    for (char c : data) {
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    bytes += data.size();
  }
  // The hash of the first `n` pattern bytes.
  static PatternHash of(uint64_t n) {
    PatternHash h;
    std::string piece;
    for (uint64_t at = 0; at < n;) {
      size_t len = static_cast<size_t>(std::min<uint64_t>(64 * 1024, n - at));
      fillPattern(piece, at, len);
      h.add(piece);
      at += len;
    }
    return h;
  }
  static void fillPattern(std::string& out, uint64_t from, size_t len) {
    out.resize(len);
    for (size_t k = 0; k < len; ++k) out[k] = patternByte(from + k);
  }
  std::string text() const { return std::to_string(bytes) + ":" + std::to_string(hash); }
};

inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends `n` pattern bytes, raw or as chunks of at most 64 KiB.
inline bool sendPattern(int fd, uint64_t n, bool chunked) {
  std::string piece;
  for (uint64_t at = 0; at < n;) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(64 * 1024, n - at));
    PatternHash::fillPattern(piece, at, len);
    if (chunked) {
      char size[32];
      snprintf(size, sizeof size, "%zx\r\n", len);
      piece.insert(0, size);
      piece += "\r\n";
    }
    if (!sendAll(fd, piece)) return false;
    at += len;
  }
  return !chunked || sendAll(fd, "0\r\n\r\n");
}

// A message read by either end: its head, the hash of its body and the body's start.
struct ReceivedMessage {
  std::string method;  // requests
  std::string target;
  int status = 0;  // answers
  std::vector<std::pair<std::string, std::string>> headers;
  PatternHash body;
  std::string text;  // the first 64 KiB of the body
  bool complete = false;

  std::string header(std::string_view name) const { return headerValue(headers, name); }
  bool has(std::string_view name) const { return headerCount(headers, name) > 0; }
};

template <bool isRequest>
class HashingParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  explicit HashingParser(ReceivedMessage& out) : out_(out) {
    this->body_limit(boost::none);
    this->eager(true);
  }

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int,
                       error_code&) override {
    out_.method.assign(method.data(), method.size());
    out_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int status, string_view, int, error_code&) override {
    out_.status = status;
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    out_.headers.emplace_back(std::string(name.data(), name.size()),
                              std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return take(body);
  }
  void on_finish_impl(error_code&) override { out_.complete = true; }

  size_t take(string_view body) {
    std::string_view piece(body.data(), body.size());
    out_.body.add(piece);
    if (out_.text.size() < 64 * 1024) out_.text.append(piece.substr(0, 64 * 1024));
    return body.size();
  }

  ReceivedMessage& out_;
};

// Reads from `fd` into `parser` until `done()`; false when the peer closed or failed first.
template <class Parser, class Done>
bool readInto(int fd, Parser& parser, std::string& pending, Done done,
              const std::atomic<bool>* stop = nullptr) {
  char buf[64 * 1024];
  for (;;) {
    if (done()) return true;
    if (!pending.empty()) {
      boost::beast::error_code ec;
      size_t used = parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (ec && ec != boost::beast::http::error::need_more) return false;
      if (!ec && used > 0) continue;
      if (done()) return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (stop && stop->load()) return false;
    int ready = ::poll(&p, 1, stop ? 50 : 30'000);
    if (ready < 0) return false;
    if (ready == 0) {
      if (stop) continue;
      return false;  // a peer silent for half a minute has failed the test
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return false;
    if (n == 0) {
      // The end of a body that runs until the connection closes.
      boost::beast::error_code ec;
      parser.put_eof(ec);
      return !ec && done();
    }
    pending.append(buf, static_cast<size_t>(n));
  }
}

// The statistics board stand-in, on its fixed port of a loopback address of the test's own. One
// request per connection, each connection on a thread of its own. It reads the whole request and
// answers by path:
//   /board/download?bytes=N[&chunked=1]  N pattern bytes, with Content-Length or chunked
//   /board/cut?bytes=N                   announces N bytes, sends half of them and closes
//   anything else                        200, "<method> <target> <bytes>:<hash>", with the
//                                        header X-Board: yes and a hop-by-hop X-Hop
class StreamingBoard {
 public:
  explicit StreamingBoard(const std::string& address, int port = 8050) {
    fd_ = listenOn(address, port);
    acceptor_ = std::thread([this] { serve(); });
  }
  ~StreamingBoard() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  StreamingBoard(const StreamingBoard&) = delete;
  StreamingBoard& operator=(const StreamingBoard&) = delete;

  std::vector<ReceivedMessage> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = acceptWithin(fd_, 50);
      if (c < 0) continue;
      connections_.emplace_back([this, c] {
        handle(c);
        ::close(c);
      });
    }
  }

  static uint64_t param(const std::string& target, const std::string& name) {
    size_t at = target.find(name + "=");
    return at == std::string::npos ? 0 : std::stoull(target.substr(at + name.size() + 1));
  }

  void handle(int c) {
    ReceivedMessage r;
    HashingParser<true> parser(r);
    std::string pending;
    if (!readInto(
            c, parser, pending, [&] { return parser.is_done(); }, &stop_))
      return;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    std::string path = r.target.substr(0, r.target.find('?'));
    uint64_t bytes = param(r.target, "bytes");
    if (path == "/board/download") {
      bool chunked = param(r.target, "chunked") == 1;
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n"
                      : "Content-Length: " + std::to_string(bytes) + "\r\n";
      if (sendAll(c, head + "\r\n")) sendPattern(c, bytes, chunked);
    } else if (path == "/board/cut") {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
      if (sendAll(c, head)) sendPattern(c, bytes / 2, false);
    } else {
      std::string body = r.method + " " + r.target + " " + r.body.text();
      sendAll(c,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Board: yes\r\n"
              "Connection: close, X-Hop\r\nX-Hop: 1\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's alone until it is joined
  mutable std::mutex mu_;
  std::vector<ReceivedMessage> requests_;
};

// A client connection to 127.0.0.1:port for large transfers.
class StreamClient {
 public:
  explicit StreamClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~StreamClient() { ::close(fd_); }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) { return sendAll(fd_, bytes); }
  bool sendPattern(uint64_t n, bool chunked) {
    return corvik::testing::sendPattern(fd_, n, chunked);
  }

  // One answer; `complete` is false when the connection ended before its body did. `head`: the
  // request was HEAD.
  ReceivedMessage read(bool head = false) {
    ReceivedMessage m;
    HashingParser<false> parser(m);
    if (head) parser.skip(true);
    readInto(fd_, parser, pending_, [&] { return parser.is_done(); });
    return m;
  }

  // Whether the server closed the connection (after what was read so far).
  bool closedByPeer() {
    if (!pending_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace corvik::testing
