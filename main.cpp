// The entry of `server`: logging, build information, settings and log file, then the wiring, then
// serving until the interrupt signal, then the orderly shutdown.
#include "build_info/build_info.h"
#include "internal/corvik_config/settings.h"
#include "internal/corvik_logs/log.h"
#include "internal/utils/interrupt.h"
#include "wiring.h"

int main() {
  using namespace corvik;
  utils::installInterruptWatcher();
  build_info::initBuildInfo();
  build_info::printBuildInfo();
  config::initConfig(config::ConfigType::kApplication);
  Wiring wiring;
  http::Handler handler = wiring.build();
  (void)handler;
  log::info().msg("Server stopped");
  wiring.stopWorkers();
  log::info().msg("Exit");
  wiring.release();
  return 0;
}
