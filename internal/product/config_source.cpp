/*
 * Implements the Terraform product step's configuration source by passing each request to the
 * config_toml free functions or to the system DAO. It keeps no state beyond the constructor's
 * values.
 */
#include "internal/product/config_source.h"

#include "internal/product/config_toml.h"

namespace corvik::product {

Result<std::string> ZulConfigSource::configTomlTemplateContent() {
  return GetConfigTomlTemplateContent(settingName_, templatePath_);
}

Result<std::string> ZulConfigSource::withStorageParams(const std::string& content,
                                                       const dao::SystemDO& storage) {
  return GetConfigTomlContentWithStorageParams(content, storage);
}

Result<std::optional<dao::SystemDO>> ZulConfigSource::findSystem(const std::string& id) {
  return systems_.FindById(id);
}

}  // namespace corvik::product
