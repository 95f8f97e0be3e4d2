/*
 * Serves HTTP on a listening socket from a thread started in the constructor. serve takes one
 * connection at a time, handles it fully and closes it. handle reads the head up to the blank
 * line, splits the request line and headers, reads the body up to Content-Length, records the
 * request, then calls the handler. The handler is copied under the same mutex that guards the
 * record, so setHandler and requests() can run on the test's thread meanwhile. The destructor sets
 * stop_ and joins, so it waits for any handler still running.
 */
#pragma once
// A loopback HTTP server as the tests play the peers of the service (products, sign-in
// providers, catalogue publishers): it answers every request through the test's handler, one
// connection at a time, and records what it got.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/sockets.h"

namespace corvik::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent, percent-encoding and query included
  std::string head;    // the whole request head, request line and headers
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
  }
  std::string path() const { return target.substr(0, target.find('?')); }
  // Matches one whole header line as sent, such as "Accept: text/html"; head gets a trailing CRLF
  // so the last header matches too.
  bool hasHeader(const std::string& line) const {
    return head.find(line + "\r\n") != std::string::npos;
  }
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type defaults to JSON
  std::chrono::milliseconds delay{0};                        // before the answer is sent
};

class FakeHttp {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  // On 127.0.0.1 and a free port.
  explicit FakeHttp(Handler handler) : FakeHttp("127.0.0.1", 0, std::move(handler)) {}
  FakeHttp(const std::string& address, int port, Handler handler) : handler_(std::move(handler)) {
    fd_ = listenOn(address, port);
    address_ = address;
    port_ = port;
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is checked between accepts and during a response delay, so the join waits at most one
  // accept wait plus the handler in flight.
  ~FakeHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  std::string url(const std::string& path = "") const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t count() const { return requests().size(); }
  void setHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

 private:
  void serve() {
    while (!stop_) {
      // A negative result, none accepted, loops back so stop_ is checked again.
      int c = acceptWithin(fd_, 50);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string in;
    char buf[4096];
    size_t headEnd = std::string::npos;
    // A recv that ends or fails before the blank line drops the connection unrecorded.
    while (headEnd == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      headEnd = in.find("\r\n\r\n");
    }
    FakeRequest r;
    std::string head = in.substr(0, headEnd);
    r.head = head + "\r\n";
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // sp2 is the last space, so "GET /a b?q HTTP/1.1" gives target "/a b?q".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    // pos starts at the CRLF ending the request line; each header is the text from pos+2 to the
    // next CRLF, e.g. head "GET / HTTP/1.1\r\nA: 1" gives pos 14, next npos, line "A: 1". Lines
    // without a colon are skipped.
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // With a repeated Content-Length, the last one wins; std::stoul throws on a value that is
        // not a number.
        if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
        r.headers.emplace_back(name, value);
      }
      pos = next;
    }
    // Whatever arrived after the head in the same reads starts the body.
    r.body = in.substr(headEnd + 4);
    while (r.body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // A closed or failed connection leaves the body shorter than Content-Length.
      if (n <= 0) break;
      r.body.append(buf, static_cast<size_t>(n));
    }
    Handler h;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      // Recording before the handler runs lets count() see a request whose handler is still
      // blocked.
      h = handler_;
    }
    FakeResponse resp = h(r);
    auto until = std::chrono::steady_clock::now() + resp.delay;
    // Sleeps in 10 ms steps so destruction cuts a delay short.
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool typed = false;
    for (const auto& [k, v] : resp.headers) typed |= strcasecmp(k.c_str(), "Content-Type") == 0;
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) +
                      " X\r\nContent-Length: " + std::to_string(resp.body.size()) +
                      "\r\nConnection: close\r\n";
    // JSON is added only when the handler set no Content-Type of any case.
    if (!typed) out += "Content-Type: application/json\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + resp.body;
    for (size_t done = 0; done < out.size();) {
      // MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE; the loop covers partial
      // sends.
      ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  std::string address_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
};

}  // namespace corvik::testing
