#include "internal/corvik_server/serving.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "internal/corvik_logs/log.h"
#include "internal/utils/interrupt.h"

namespace corvik::server {

void startServer(const http::Handler& handler, const ServerOptions& options, ServerHandle& handle) {
  std::string address = ":" + std::to_string(options.port);
  std::string portText = options.port == 80 || options.port == 443 ? "" : address;
  auto server = std::make_shared<Server>(options, handler);
  handle.publish(server);
  log::info().msg("Server listening");
  if (options.tls()) {
    log::info().msg("Using HTTPS");
    log::info().msgf("Open https://localhost{}", portText);
  } else {
    log::warn().msg("Using HTTP");
    log::info().msgf("Open http://localhost{}", portText);
  }
  // The shutdown may have begun before the server was published; it then never serves.
  if (handle.stopping.load()) return;
  if (Status st = server->listen(); !st) {
    if (handle.stopping.load()) return;
    if (options.tls()) {
      log::error().err(st.error()).msg("ListenAndServe thrown error.");
      return;
    }
    log::fatal().err(st.error()).msg("ListenAndServe thrown error.");
  }
  server->serve();
}

Status raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail(std::string("getrlimit: ") + std::strerror(errno));
  }
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail(std::string("setrlimit: ") + std::strerror(errno));
  }
  return {};
}

void ServeAndListen(const http::Handler& handler, const ServerOptions& options,
                    ServerHandle& handle) {
  if (Status st = raiseOpenFileLimit(); !st) {
    log::warn().err(st.error()).msg("Cannot raise the open file limit");
  }
  std::thread listener([&] { startServer(handler, options, handle); });

  // Only the first interrupt counts. The subscription stays for the rest of the process, so a
  // second interrupt during the orderly shutdown does not end the process either.
  auto interrupted = std::make_shared<std::promise<void>>();
  auto fired = std::make_shared<std::atomic<bool>>(false);
  std::future<void> signal = interrupted->get_future();
  utils::onInterrupt([interrupted, fired] {
    if (!fired->exchange(true)) interrupted->set_value();
  });
  signal.wait();

  handle.stopping.store(true);
  if (std::shared_ptr<Server> server = handle.get()) {
    if (Status st = server->shutdown(kShutdownTimeout); !st) {
      log::fatal().err(st.error()).msg("Error occurred during server shutdown");
    }
  }
  listener.join();
  handle.publish(nullptr);  // the server and what its handler holds go now
}

}  // namespace corvik::server
