#include "internal/providers/azure_vars/azure_vars.h"

#include <cstdlib>

#include <fmt/core.h>

#include "internal/corvik_config/settings.h"
#include "internal/utils/fs.h"

namespace corvik::providers::azure_vars {

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

std::string SubscriptionId() { return env("AZURE_SUBSCRIPTION_ID"); }
std::string TenantId() { return env("AZURE_TENANT_ID"); }
std::string ClientId() { return env("AZURE_CLIENT_ID"); }
std::string ClientSecret() { return env("AZURE_CLIENT_SECRET"); }
std::string ResourceGroup() { return config::getString("providers.azure.rg"); }
std::string Location() { return config::getString("providers.azure.location"); }
std::string VnetId() { return config::getString("providers.azure.vnet"); }
std::string VnetRg() { return config::getString("providers.azure.vnetrg"); }
std::string SubnetId() { return config::getString("providers.azure.subnet"); }
std::string SecurityGroupId() { return config::getString("providers.azure.sg"); }
std::string EnterpriseApplicationObjectId() {
  return config::getString("providers.azure.enterpriseApplicationObjectId");
}
std::string AdminRoleId() { return config::getString("providers.azure.adminRoleId"); }
std::string Authority() { return config::getString("providers.azure.authority"); }
std::string PackerInstanceType() {
  return config::getString("providers.azure.packerInstanceType");
}
std::string VnetName() { return utils::lastElement(VnetId(), "/"); }
std::string SubnetName() { return utils::lastElement(SubnetId(), "/"); }

const std::string& VmConfigTomlPath() {
  static const std::string path = fmt::format("/home/{}/zul-config/config.toml", kVmUsername);
  return path;
}

const std::vector<std::string>& GraphScopes() {
  static const std::vector<std::string> scopes{"user.read"};
  return scopes;
}

}  // namespace corvik::providers::azure_vars
