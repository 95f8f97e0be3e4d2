#pragma once
// The Zul configuration the Terraform product step writes onto a new machine.

#include <string>

#include "internal/db/dao/system.h"
#include "internal/providers/terraform/driver.h"

namespace corvik::product {

class ZulConfigSource final : public terraform::ProductConfigSource {
 public:
  // `templatePath` is the value of the setting `settingName`.
  ZulConfigSource(std::string settingName, std::string templatePath, const dao::SystemDao& systems)
      : settingName_(std::move(settingName)),
        templatePath_(std::move(templatePath)),
        systems_(systems) {}
  Result<std::string> configTomlTemplateContent() override;
  Result<std::string> withStorageParams(const std::string& content,
                                        const dao::SystemDO& storage) override;
  Result<std::optional<dao::SystemDO>> findSystem(const std::string& id) override;

 private:
  std::string settingName_, templatePath_;
  const dao::SystemDao& systems_;
};

}  // namespace corvik::product
