#include "internal/providers/cloud.h"

#include "internal/corvik_logs/log.h"
#include "internal/providers/aws_vars/aws_vars.h"
#include "internal/providers/azure_vars/azure_vars.h"

namespace corvik::providers {

namespace {
Result<std::string> unknownCloud(const std::string& prefix, const std::string& cloud,
                                 std::string_view message) {
  Error e(prefix + cloud);
  log::error().err(e).msg(message);
  return e;
}
}  // namespace

Result<std::string> VmUsername(const std::string& cloud) {
  if (cloud == azureProvider.Id) return std::string(azure_vars::kVmUsername);
  if (cloud == awsProvider.Id) return std::string(aws_vars::kVmUsername);
  return unknownCloud("cannot get username for system in ", cloud,
                      "Cannot get username for system");
}

Result<std::string> VmConfigTomlPath(const std::string& cloud) {
  if (cloud == azureProvider.Id) return azure_vars::VmConfigTomlPath();
  if (cloud == awsProvider.Id) return aws_vars::VmConfigTomlPath();
  return unknownCloud("cannot get vm's config.toml path for system in ", cloud,
                      "Cannot get vm's config.toml path for system");
}

Result<std::string> PackerInstanceType(const std::string& cloud) {
  if (cloud == azureProvider.Id) return azure_vars::PackerInstanceType();
  if (cloud == awsProvider.Id) return aws_vars::PackerInstanceType();
  return unknownCloud("cannot get packer instance type for ", cloud,
                      "Cannot get packer instance type");
}

}  // namespace corvik::providers
