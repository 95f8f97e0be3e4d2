#include "internal/corvik_server/server.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>

#include "internal/corvik_logs/log.h"
#include "internal/corvik_server/connection.h"
#include "internal/corvik_server/tls.h"

namespace corvik::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// System error texts in the lower-case form operators know from other servers' logs.
std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Runs an I/O context until it is stopped. The connections catch their own failures; should
// anything still escape a completion handler, the thread logs it and serves on.
void runIo(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log::error().err(e.what()).msg("HTTP I/O handler failed");
    } catch (...) {
      log::error().err("unknown exception").msg("HTTP I/O handler failed");
    }
  }
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions opts, http::Handler h);
  ~Impl();

  Status listen();
  void serve();
  Status shutdown(std::chrono::milliseconds deadline);

  // Each I/O thread accepts on the listening socket itself, so connections go to the threads
  // that are free to take them: one that the system keeps busy or off its core takes fewer.
  struct AcceptLoop {
    explicit AcceptLoop(asio::io_context& c) : ioc(c), acceptor(c), retry(c) {}
    asio::io_context& ioc;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::chrono::milliseconds backoff{0};
  };

  void doAccept(AcceptLoop& loop);
  void sweep();
  void stopIo();

  // Declared first: the connections use it while the I/O contexts destroy them.
  ServingState state;
  std::mutex mu;
  bool listening = false;

  std::vector<std::unique_ptr<asio::io_context>> ioContexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> workGuards;
  std::unique_ptr<asio::ssl::context> tlsContext;
  tcp::acceptor acceptor;  // the bound socket; the loops accept on copies of it
  std::vector<std::unique_ptr<AcceptLoop>> acceptLoops;
  asio::steady_timer sweepTimer;
  std::chrono::milliseconds sweepEvery;
  int boundPort = 0;
};

Server::Impl::Impl(ServerOptions opts, http::Handler h)
    : state(std::move(opts), std::move(h)),
      ioContexts([this] {
        std::vector<std::unique_ptr<asio::io_context>> v;
        int n = state.options.ioThreads > 0 ? state.options.ioThreads : defaultIoThreads();
        for (int i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
        return v;
      }()),
      acceptor(*ioContexts.front()),
      sweepTimer(*ioContexts.front()),
      // Deadlines are checked often enough to be kept within about a second, or a quarter of
      // the shorter one when that is shorter (tests).
      sweepEvery(std::clamp(std::min({state.options.headTimeout, state.options.bodyTimeout,
                                      state.options.idleTimeout, state.options.writeTimeout}) /
                                4,
                            std::chrono::milliseconds(10), std::chrono::milliseconds(1000))) {
  for (auto& ioc : ioContexts) workGuards.push_back(asio::make_work_guard(*ioc));
}

Server::Impl::~Impl() {
  state.pool.join();
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

Status Server::Impl::listen() {
  std::lock_guard lock(mu);
  {
    std::lock_guard stateLock(state.mu);
    if (state.shutdownRequested) return fail("http: Server closed");
  }
  const ServerOptions& options = state.options;
  if (options.tls()) {
    auto ctx = makeTlsContext(options.certFile, options.keyFile);
    if (!ctx) return ctx.error();
    tlsContext = std::move(*ctx);
  }
  std::string where = "listen tcp :" + std::to_string(options.port);
  boost::system::error_code ec;
  auto port = static_cast<unsigned short>(options.port);
  // One dual-stack socket for IPv6 and IPv4 where the host has IPv6, IPv4 alone otherwise.
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(tcp::v6(), port), ec);
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) {
      return fail(where + ": bind: " + errorText(ec));
    }
    if (ec) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }
  }
  if (ec || !acceptor.is_open()) {
    ec.clear();
    acceptor.open(tcp::v4(), ec);
    if (ec) return fail(where + ": socket: " + errorText(ec));
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(tcp::v4(), port), ec);
    if (ec) return fail(where + ": bind: " + errorText(ec));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + ": listen: " + errorText(ec));
  boundPort = acceptor.local_endpoint(ec).port();
  for (auto& ioc : ioContexts) {
    int fd = ::dup(acceptor.native_handle());
    if (fd < 0) return fail(where + ": dup: " + std::strerror(errno));
    auto loop = std::make_unique<AcceptLoop>(*ioc);
    loop->acceptor.assign(acceptor.local_endpoint().protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail(where + ": " + errorText(ec));
    }
    acceptLoops.push_back(std::move(loop));
  }
  listening = true;
  return {};
}

void Server::Impl::serve() {
  {
    std::lock_guard lock(mu);
    if (!listening) return;
  }
  for (auto& loop : acceptLoops) {
    asio::post(loop->acceptor.get_executor(), [this, l = loop.get()] { doAccept(*l); });
  }
  asio::post(*ioContexts.front(), [this] { sweep(); });
  std::vector<std::thread> threads;
  for (size_t i = 1; i < ioContexts.size(); ++i) {
    threads.emplace_back([ioc = ioContexts[i].get()] { runIo(*ioc); });
  }
  runIo(*ioContexts.front());
  for (auto& t : threads) t.join();
  state.pool.join();
}

void Server::Impl::doAccept(AcceptLoop& loop) {
  if (!loop.acceptor.is_open()) return;
  auto onAccept = [this, &loop](const boost::system::error_code& ec, Socket socket) {
    if (ec == asio::error::operation_aborted || !loop.acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory, or a connection that died in the backlog: wait a little,
      // growing the wait up to a second, and go on.
      loop.backoff = std::min(std::max(loop.backoff * 2, std::chrono::milliseconds(5)),
                              std::chrono::milliseconds(1000));
      log::error()
          .err(errorText(ec))
          .i64("retryInMs", loop.backoff.count())
          .msg("HTTP accept failed");
      loop.retry.expires_after(loop.backoff);
      loop.retry.async_wait([this, &loop](const boost::system::error_code& e) {
        if (!e) doAccept(loop);
      });
      return;
    }
    loop.backoff = std::chrono::milliseconds(0);
    try {
      startConnection(state, std::move(socket), tlsContext.get());
    } catch (const std::exception& e) {
      // Only this connection is lost (its socket closes with it); accepting goes on.
      log::error().err(e.what()).msg("HTTP connection not started");
    }
    doAccept(loop);
  };
  loop.acceptor.async_accept(loop.ioc.get_executor(), std::move(onAccept));
}

// Closes the connections whose deadline has passed, each on its own I/O thread.
void Server::Impl::sweep() {
  int64_t now = steadyNowNs();
  try {
    for (auto& c : state.snapshot()) {
      if (c->expired(now)) asio::post(c->executor(), [c] { c->closeIfExpired(); });
    }
  } catch (const std::exception& e) {
    log::error().err(e.what()).msg("HTTP connection deadlines not checked");  // next time, then
  }
  sweepTimer.expires_after(sweepEvery);
  sweepTimer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) sweep();
  });
}

Status Server::Impl::shutdown(std::chrono::milliseconds deadline) {
  {
    std::lock_guard lock(state.mu);
    state.shutdownRequested = true;
    state.shuttingDown.store(true);
  }
  asio::post(*ioContexts.front(), [this] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    sweepTimer.cancel();
  });
  for (auto& loop : acceptLoops) {
    asio::post(loop->acceptor.get_executor(), [l = loop.get()] {
      boost::system::error_code ignored;
      l->acceptor.close(ignored);
      l->retry.cancel();
    });
  }
  for (auto& c : state.snapshot()) {
    asio::post(c->executor(), [c] { c->closeIfIdle(); });
  }
  std::unique_lock lock(state.mu);
  if (!state.connectionsGone.wait_for(lock, deadline, [&] { return state.connections.empty(); })) {
    return fail("context deadline exceeded", ErrorCode::kTimeout);
  }
  lock.unlock();
  stopIo();
  return {};
}

void Server::Impl::stopIo() {
  for (auto& g : workGuards) g.reset();
  for (auto& ioc : ioContexts) ioc->stop();
}

// The cores this process may run on (its affinity), not all the machine has.
int usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Requests that never block are answered on the I/O threads, so there is one per core; idle ones
// cost nothing.
int defaultIoThreads() {
  return usableCores();
}

int defaultHandlerThreads() {
  return std::max(4, 2 * static_cast<int>(std::thread::hardware_concurrency()));
}

Server::Server(ServerOptions options, http::Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}
Server::~Server() = default;
Status Server::listen() {
  return impl_->listen();
}
int Server::port() const {
  return impl_->boundPort;
}
void Server::serve() {
  impl_->serve();
}
Status Server::shutdown(std::chrono::milliseconds deadline) {
  return impl_->shutdown(deadline);
}
bool Server::idle() const {
  return impl_->state.pool.idle();
}
size_t Server::connectionCount() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.connections.size();
}

}  // namespace corvik::server
