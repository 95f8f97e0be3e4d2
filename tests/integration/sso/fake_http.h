#pragma once
// A loopback HTTP server of the tests: each request is answered by the handler the test gives,
// one connection at a time, and every request line and header block is recorded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvik::testing {

struct FakeRequest {
  std::string method;
  std::string path;  // as sent, percent-encoding included
  std::string head;  // the whole request head
  bool hasHeader(const std::string& line) const { return head.find(line + "\r\n") != std::string::npos; }
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class FakeHttp {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeHttp(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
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
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      FakeRequest r;
      size_t sp1 = req.find(' ');
      size_t sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
      if (sp2 != std::string::npos) {
        r.method = req.substr(0, sp1);
        r.path = req.substr(sp1 + 1, sp2 - sp1 - 1);
      }
      r.head = req.substr(0, req.find("\r\n\r\n") + 2);
      Handler h;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        h = handler_;
      }
      FakeReply reply = h(r);
      auto until = std::chrono::steady_clock::now() + reply.delay;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                        " X\r\nContent-Type: application/json\r\nConnection: close\r\n"
                        "Content-Length: " +
                        std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
      size_t sent = 0;
      while (sent < out.size()) {
        ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
  std::thread thread_;
};

}  // namespace corvik::testing
