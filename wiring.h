#pragma once
// The composition root of `server`: builds every long-lived instance in start-up order, gives the
// serving loop its handler chain, and owns the two shutdown duties.

#include "internal/corvik_server/http.h"
#include "internal/corvik_server/server_options.h"

namespace corvik {

class Wiring {
 public:
  Wiring();
  ~Wiring();
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;

  // Builds the stores, the job queue, the routes and the background work; fatal on failure.
  // Returns the complete handler chain.
  http::Handler build();
  // Whether the handler chain answers this request without blocking (after build()).
  bool neverBlocks(const http::Request& r) const;
  // After the HTTP server stopped: stops the worker pool ("Worker Pool stopped").
  void stopWorkers();
  // After "Exit": closes the database handle, then the Redis pool.
  void release();

 private:
  struct State;
  State* state_;
};

// The serving loop's options from the settings: all interfaces, `connection.port`, and the TLS
// files when TLS is enabled.
server::ServerOptions serverOptionsFromSettings();

}  // namespace corvik
