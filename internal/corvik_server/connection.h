#pragma once
// The connections of a server. Each accepted socket gets a Connection that reads a request,
// hands it to the handler (on its I/O thread when the request never blocks, on the handler pool
// otherwise), writes the response and then reads the next request or closes. What the server and
// its connections share lives in ServingState, which outlives every connection.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "internal/corvik_server/allocator.h"
#include "internal/corvik_server/handler_pool.h"
#include "internal/corvik_server/server_options.h"

namespace corvik::server {

using Socket =
    boost::asio::ip::tcp::socket::rebind_executor<boost::asio::io_context::executor_type>::other;

class ConnectionBase;

struct ServingState {
  explicit ServingState(ServerOptions opts, http::Handler h);

  // False once the shutdown began; the connection then closes at once.
  bool add(const std::shared_ptr<ConnectionBase>& conn);
  void remove(ConnectionBase* conn);
  // Every open connection.
  std::vector<std::shared_ptr<ConnectionBase>> snapshot();

  const ServerOptions options;
  const http::Handler handler;
  std::atomic<bool> shuttingDown{false};
  std::mutex mu;  // guards what follows up to the pool
  std::condition_variable connectionsGone;
  std::unordered_map<ConnectionBase*, std::weak_ptr<ConnectionBase>> connections;
  bool shutdownRequested = false;
  HandlerPool pool;
  AllocatorTrimmer trimmer;
};

class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  explicit ConnectionBase(ServingState& server) : server_(server) {}
  virtual ~ConnectionBase() { server_.remove(this); }
  // Both run on the connection's I/O thread.
  virtual void closeIfIdle() = 0;
  // Closes the connection when one of its deadlines has passed.
  virtual void closeIfExpired() = 0;
  virtual boost::asio::io_context::executor_type executor() = 0;
  // Whether a deadline is set and passed at `nowNs` (steady clock); from any thread.
  bool expired(int64_t nowNs) const { return passed(deadlineNs_, nowNs) || writeExpired(nowNs); }

 protected:
  bool writeExpired(int64_t nowNs) const { return passed(writeDeadlineNs_, nowNs); }
  static bool passed(const std::atomic<int64_t>& deadline, int64_t nowNs) {
    int64_t d = deadline.load(std::memory_order_relaxed);
    return d != 0 && d <= nowNs;
  }

  ServingState& server_;
  // The steady-clock times by which the next step must have happened; 0: none. Checked by the
  // server's sweep, so a request costs no timer operation. Reading (the head, the body, the next
  // request) and writing have one each: a streamed request's body may still come in while its
  // answer goes out.
  std::atomic<int64_t> deadlineNs_{0};
  std::atomic<int64_t> writeDeadlineNs_{0};
};

// The steady clock in nanoseconds, as the deadlines hold it.
int64_t steadyNowNs();

// Starts serving an accepted socket; over TLS when `tls` is set.
void startConnection(ServingState& state, Socket socket, boost::asio::ssl::context* tls);

}  // namespace corvik::server
