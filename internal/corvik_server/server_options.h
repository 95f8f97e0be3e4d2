#pragma once
// How a Server is set up. Built by the composition root (from the settings) or by tests; the
// serving loop reads nothing else.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "internal/corvik_server/http.h"
#include "internal/timing/timings.h"

namespace corvik::server {

// How long the shutdown waits for requests under way after the interrupt signal.
inline constexpr std::chrono::milliseconds kShutdownTimeout = timing::Timings{}.serverShutdown;
// Bounds of a request; past them the server answers 431 or 413 and closes the connection. The
// trailers of a chunked body count against the head's bound.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxBodyBytes = 32 * 1024 * 1024;
// The extensions of one chunk line; past it the request is refused with 400.
inline constexpr size_t kMaxChunkExtensionBytes = 1024;
// Responses up to this size are sent in one piece with Content-Length.
inline constexpr size_t kStreamThreshold = 256 * 1024;
// A slow, silent or stalled client may not hold a connection (a descriptor) forever:
//  - the first request's head must be complete this long after the accept (the TLS handshake
//    included), a later one's this long after its first byte;
//  - a request body must make progress at least this often;
//  - a connection between requests is closed after kIdleTimeout;
//  - an answer being written must be taken by the client, some bytes at least, this often.
// A request whose body has arrived has no time limit while its handler runs.
inline constexpr std::chrono::seconds kHeadTimeout{60};
inline constexpr std::chrono::seconds kBodyTimeout{60};
inline constexpr std::chrono::minutes kIdleTimeout{5};
inline constexpr std::chrono::seconds kWriteTimeout{60};
// The allocator is trimmed once no large request was done for this long and none runs (see
// AllocatorTrimmer).
inline constexpr std::chrono::seconds kAllocatorTrimQuiet{1};

// Tells, before its handler runs, that a request is answered without blocking (no database,
// Redis, SSH or remote server: file servers, routing answers, redirects, refusals). Such requests
// run on the I/O thread, the others on the handler pool.
using NeverBlocks = std::function<bool(const http::Request&)>;

// Tells, from its request line alone (method, target and path are set, no headers yet), that a
// request goes to a route that reads its body as it arrives (http::BodyReader). Such requests run
// on the handler pool as soon as their head is read, and their body has no bound on its size.
using StreamsBody = std::function<bool(const http::Request&)>;

struct ServerOptions {
  int port = 0;  // 0: a free port chosen by the system (see Server::port())
  // Both empty: plain HTTP. Otherwise HTTPS with these PEM files (the certificate file may hold
  // the chain).
  std::string certFile;
  std::string keyFile;
  size_t maxHeaderBytes = kMaxHeaderBytes;
  size_t maxBodyBytes = kMaxBodyBytes;
  std::chrono::milliseconds headTimeout = kHeadTimeout;
  std::chrono::milliseconds bodyTimeout = kBodyTimeout;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
  int ioThreads = 0;       // 0: defaultIoThreads()
  int handlerThreads = 0;  // 0: defaultHandlerThreads()
  // Empty: every request goes to the handler pool.
  NeverBlocks neverBlocks;
  // Empty: every body is read whole, within maxBodyBytes, before the handler runs.
  StreamsBody streamsBody;

  bool tls() const { return !certFile.empty() || !keyFile.empty(); }
};

// One per core the process may run on.
int defaultIoThreads();
// max(4, 2 * cores).
int defaultHandlerThreads();

}  // namespace corvik::server
