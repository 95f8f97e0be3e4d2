#pragma once
// The HTTP/1.1 server of `server`.
//
// Reads and writes are asynchronous on one or two I/O threads, so idle keep-alive connections and
// slow clients cost no thread. Handlers that may block (database, Redis, SSH) run on a fixed pool
// of handler threads; those that never block (see ServerOptions::neverBlocks) run on the I/O
// thread. A request reaches its handler with its whole body read (at most `maxBodyBytes`), except
// on the routes that ServerOptions::streamsBody names: there the handler runs once the head is read
// and reads the body as it arrives (http::BodyReader), while the connection reads the socket only
// as far as the handler keeps up (kMaxQueuedBodyBytes queued at most). A response of up to
// kStreamThreshold bytes is sent when the handler returns, a larger one from a pool handler is
// streamed while the handler writes (chunked unless the handler set Content-Length), with the
// handler thread waiting for the client to take each piece. A body the handler hands over whole
// (writeOwned) or that the process keeps for its life (writeShared, the embedded files) is sent
// from where it is, not copied.
//
// A connection's first request head must arrive within `headTimeout` of the accept, a later one
// within `headTimeout` of its first byte; a request body that makes no progress for `bodyTimeout`
// closes the connection, and so does `idleTimeout` between requests, and an answer of which the
// client takes nothing for `writeTimeout`. A handler has no time limit.
// TLS, when configured, is fixed (see tls.h).

#include <chrono>
#include <cstddef>
#include <memory>

#include "internal/corvik_errors/result.h"
#include "internal/corvik_server/http.h"
#include "internal/corvik_server/server_options.h"

namespace corvik::server {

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

  // No request runs or waits for a handler thread: the test the server's own allocator trimmer
  // waits for, and that of any other trimmer of the process (see AllocatorTrimmer).
  bool idle() const;

  // Connections open right now (for tests).
  size_t connectionCount() const;

  struct Impl;  // defined in server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvik::server
