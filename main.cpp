// The entry of `server`: logging, build information, settings and log file, then the wiring, then
// serving until the interrupt signal, then the orderly shutdown.
#include "build_info/build_info.h"
#include "internal/corvik_config/settings.h"
#include "internal/corvik_logs/log.h"
#include "internal/corvik_logs/setup.h"
#include "internal/corvik_server/allocator.h"
#include "internal/corvik_server/serving.h"
#include "internal/utils/interrupt.h"
#include "wiring.h"

int main() {
  using namespace corvik;
  server::limitAllocatorRetention();
  // Then, before any thread exists, so every thread inherits the blocked interrupt signal.
  utils::installInterruptWatcher();

  // Until the settings are read, events go to the console only.
  log::setupConsole();
  build_info::initBuildInfo();
  build_info::printBuildInfo();
  config::initConfig(config::ConfigType::kApplication);
  namespace keys = config::keys;
  log::setupConsoleAndFile({.dir = config::getString(keys::kLogsDir),
                            .maxSizeMB = config::getInt(keys::kLogsMaxSize),
                            .maxBackups = config::getInt(keys::kLogsMaxBackups),
                            .maxAgeDays = config::getInt(keys::kLogsMaxAge),
                            .compress = config::getBool(keys::kLogsCompress)});

  // The service wiring builds the stores, the job queue, the routes and the background work and
  // hands back the complete handler chain (default headers outermost).
  Wiring wiring;
  http::Handler handler = wiring.build();

  server::ServerOptions serverOptions = serverOptionsFromSettings();
  serverOptions.neverBlocks = [&wiring](const http::Request& r) { return wiring.neverBlocks(r); };
  serverOptions.streamsBody = [&wiring](const http::Request& r) { return wiring.streamsBody(r); };
  server::ServeAndListen(handler, serverOptions, wiring.serverHandle());

  log::info().msg("Server stopped");
  wiring.stopWorkers();
  log::info().msg("Exit");
  wiring.release();
  return 0;
}
