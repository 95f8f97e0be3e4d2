/*
 * Runs start-up configuration in a fixed order: install the proxy reader for the log filter, load
 * the config file, log the masked dump, then check the type and validate. Each failure goes to a
 * fatal log.
 */
#include "internal/corvik_config/dump.h"
#include "internal/corvik_config/readers.h"
#include "internal/corvik_config/settings.h"
#include "internal/corvik_config/validation.h"
#include "internal/corvik_logs/filter.h"
#include "internal/corvik_logs/log.h"

namespace corvik::config {

void initConfig(ConfigType type) {
  // The log filter masks the proxy credentials; it reads them from here on.
  log::setProxyReader([] {
    return log::ProxyUrls{getString(keys::kProxyHttp), getString(keys::kProxyHttps)};
  });

  log::info().msgf("Reading config from {}", getString(keys::kConfigDir));
  if (Status st = loadConfigFile(); !st.ok())
    log::fatal().err(st.error()).msg("Cannot read config");

  logSettingsDump();

  if (type != ConfigType::kApplication && type != ConfigType::kBackup) {
    log::fatal().msgf("Unknown config type {}", static_cast<int>(type));
  }
  if (Status st = validateConfig(type); !st.ok())
    log::fatal().err(st.error()).msg("Config is invalid");
}

}  // namespace corvik::config
