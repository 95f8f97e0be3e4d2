#pragma once
// The serving loop of `server`: the listener task (`startServer`) and the loop that runs it until
// the interrupt signal and then shuts the server down (`ServeAndListen`).

#include <atomic>
#include <memory>
#include <mutex>

#include "internal/corvik_server/server.h"

namespace corvik::server {

// What the serving loop, its listener task and the rest of the process share: the server, while
// it is built and serving, and whether the shutdown has begun.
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
  // Whether no request runs (Server::idle), also while no server is published.
  bool idle() const {
    std::shared_ptr<Server> server = get();
    return !server || server->idle();
  }
  std::atomic<bool> stopping{false};

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Server> server_;
};

// Builds the server around `handler`, publishes it in `handle`, logs how it serves and serves;
// returns when serving ends. A plain listener that fails is fatal ("ListenAndServe thrown
// error."); a TLS one is logged at error level and the process runs on without a listener.
void startServer(const http::Handler& handler, const ServerOptions& options, ServerHandle& handle);

// Raises the soft limit of open descriptors to the hard limit, so that many connections do not
// leave new clients unanswered. Fails only when the limits cannot be read or set.
Status raiseOpenFileLimit();

// Raises the descriptor limit, runs startServer on a thread of its own, waits for the interrupt
// signal, then shuts the server down within kShutdownTimeout (fatal "Error occurred during server
// shutdown" when that fails). Returns once the server has stopped, when `handle` no longer holds
// it. Only the first interrupt counts; later ones are ignored for the rest of the process's life.
void ServeAndListen(const http::Handler& handler, const ServerOptions& options,
                    ServerHandle& handle);

}  // namespace corvik::server
