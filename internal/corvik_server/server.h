#pragma once
// The HTTP/1.1 server of `server` and the serving loop around it.
//
// Reads and writes are asynchronous on one or two I/O threads, so idle keep-alive connections and
// slow clients cost no thread. Handlers may block (database, Redis, SSH) and run on a fixed pool of
// handler threads, never on the I/O threads. A request reaches its handler with its whole body
// read (at most `maxBodyBytes`); a response of up to kStreamThreshold bytes is sent when the
// handler returns, a larger one is streamed while the handler writes (chunked unless the handler
// set Content-Length), with the handler thread waiting for the client to take each piece.
//
// There are no read, write or idle time-outs. TLS, when configured, is fixed: TLS 1.2 and newer,
// the curves P-521, P-384 and P-256, four TLS 1.2 suites in the server's order, HTTP/1.1 only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <atomic>
#include <string>

#include "internal/corvik_errors/result.h"
#include "internal/corvik_server/http.h"
#include "internal/timing/timings.h"

namespace corvik::server {

// How long the shutdown waits for requests under way after the interrupt signal.
inline constexpr std::chrono::milliseconds kShutdownTimeout = timing::Timings{}.serverShutdown;
// Bounds of a request; past them the server answers 431 or 413 and closes the connection.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxBodyBytes = 32 * 1024 * 1024;
// Responses up to this size are sent in one piece with Content-Length.
inline constexpr size_t kStreamThreshold = 256 * 1024;

struct ServerOptions {
  int port = 0;  // 0: a free port chosen by the system (see Server::port())
  // Both empty: plain HTTP. Otherwise HTTPS with these PEM files (the certificate file may hold
  // the chain).
  std::string certFile;
  std::string keyFile;
  size_t maxHeaderBytes = kMaxHeaderBytes;
  size_t maxBodyBytes = kMaxBodyBytes;
  int ioThreads = 0;       // 0: defaultIoThreads()
  int handlerThreads = 0;  // 0: defaultHandlerThreads()

  bool tls() const { return !certFile.empty() || !keyFile.empty(); }
};

int defaultIoThreads();
// max(4, 2 * cores).
int defaultHandlerThreads();

// The listening address of the settings (all interfaces, `connection.port`) and the TLS files
// when TLS is enabled.
ServerOptions optionsFromSettings();

class Server {
 public:
  Server(ServerOptions options, http::Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS files and binds the port. Fails like "listen tcp :8080: bind: address already
  // in use"; fails too once shutdown() was called.
  Status listen();
  // The bound port (after listen()).
  int port() const;
  // Accepts and serves until shutdown() completes; the calling thread is one of the I/O threads.
  // Returns at once when listen() did not succeed.
  void serve();
  // From any thread: stops accepting, closes idle connections and waits up to `deadline` for the
  // requests under way. Fails ("context deadline exceeded") when some are still running then; the
  // server is left as it is in that case.
  Status shutdown(std::chrono::milliseconds deadline);

  // Connections open right now (for tests).
  size_t connectionCount() const;

  struct Impl;  // defined in server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

// What the serving loop and its listener task share: the server, once built, and whether the
// shutdown has begun.
class ServerHandle {
 public:
  void publish(std::shared_ptr<Server> server) {
    std::lock_guard lock(mu_);
    server_ = std::move(server);
  }
  std::shared_ptr<Server> get() const {
    std::lock_guard lock(mu_);
    return server_;
  }
  std::atomic<bool> stopping{false};

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Server> server_;
};

// Builds the server from the settings around `handler`, publishes it in `handle`, logs how it
// serves and serves; returns when serving ends. A plain listener that fails is fatal ("ListenAndServe
// thrown error."); a TLS one is logged at error level and the process runs on without a listener.
void startServer(const http::Handler& handler, ServerHandle& handle);

// Runs startServer on a thread of its own, waits for the interrupt signal, then shuts the server
// down within kShutdownTimeout (fatal "Error occurred during server shutdown" when that fails).
// Returns once the server has stopped. Only the first interrupt counts; later ones are ignored for
// the rest of the process's life.
void ServeAndListen(const http::Handler& handler);

}  // namespace corvik::server
