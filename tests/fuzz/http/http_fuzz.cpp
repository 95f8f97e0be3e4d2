// Whole request byte streams (heads, chunked bodies, trailers, extensions, pipelined requests)
// through a real Server on loopback: each input is sent on a connection of its own, the sending
// side is shut, and everything the server answers is read until it closes. The server must
// neither crash nor hang, and whatever it answers starts as an HTTP/1.1 response.
//
// Paths starting "/i" run on the I/O thread, the rest on the handler pool; paths starting "/s"
// stream their body (read by the handler, unless the path holds "skip"); "/big" streams a large
// response, "/throw" throws, "/flush" flushes half way.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/corvik_logs/log.h"
#include "internal/corvik_server/server.h"

namespace {

using namespace corvik;

void handle(http::Request& r, http::ResponseWriter& w) {
  if (r.bodyReader && r.path.find("skip") == std::string::npos) {
    char buf[1024];
    for (;;) {
      auto n = r.bodyReader->read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      if (r.body.size() < 16384) r.body.append(buf, *n);
    }
  }
  if (r.path.find("throw") != std::string::npos) throw std::runtime_error("handler failure");
  w.header().set("X-Path", r.path);
  if (r.path.find("big") != std::string::npos) {
    std::string piece(8192, 'b');
    for (int i = 0; i < 40; ++i) w.write(piece);
    return;
  }
  w.write(r.method + " " + r.target + " " + r.body);
  if (r.path.find("flush") != std::string::npos) w.flush();
  for (const auto& [name, value] : r.headers.all()) w.write(name + "=" + value + "\n");
}

// Refusals and handler failures are expected here; their lines would only slow the run.
class Discard final : public log::Writer {
 public:
  Status write(std::string_view) override { return {}; }
};

struct Fixture {
  Fixture() {
    log::setOutputs({std::make_shared<Discard>()});
    server::ServerOptions o;
    // Small bounds, so that short inputs reach them.
    o.maxHeaderBytes = 4096;
    o.maxBodyBytes = 8192;
    o.ioThreads = 1;
    o.handlerThreads = 2;
    o.neverBlocks = [](const http::Request& r) { return r.path.rfind("/i", 0) == 0; };
    o.streamsBody = [](const http::Request& r) { return r.path.rfind("/s", 0) == 0; };
    server = std::make_unique<server::Server>(o, handle);
    if (!server->listen().ok()) std::abort();
    thread = std::thread([this] { server->serve(); });
  }
  std::unique_ptr<server::Server> server;
  std::thread thread;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // serves until the process ends
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int port = fixture().server->port();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closing with a reset leaves no TIME_WAIT behind, which would use up the local ports within
  // seconds at this rate; the client closes only after the server's end of stream.
  linger noWait{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &noWait, sizeof noWait);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // libFuzzer's timer signal interrupts the call; the connection then completes on its own.
    int error = errno;
    if (error == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    }
    if (error != 0) {
      fprintf(stderr, "connect: %s\n", strerror(error));
      std::abort();
    }
  }
  // The server may refuse and close before taking everything; the rest then cannot be sent.
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!answer.empty() && std::string_view(answer).substr(0, 9) != "HTTP/1.1 ") {
    fprintf(stderr, "answer does not start as a response (%zu bytes): %.200s\n", answer.size(),
            answer.c_str());
    std::abort();
  }
  return 0;
}
