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

std::string SubscriptionId() {
  return env("AZURE_SUBSCRIPTION_ID");
}
std::string TenantId() {
  return env("AZURE_TENANT_ID");
}
std::string ClientId() {
  return env("AZURE_CLIENT_ID");
}
std::string ClientSecret() {
  return env("AZURE_CLIENT_SECRET");
}
std::string AuthorityHost() {
  return env("AZURE_AUTHORITY_HOST");
}
std::string ResourceManagerEndpoint() {
  return env("AZURE_RESOURCE_MANAGER_ENDPOINT");
}
std::string GraphEndpoint() {
  return env("AZURE_GRAPH_ENDPOINT");
}
std::string ResourceGroup() {
  return config::getString(config::keys::kProvidersAzureRg);
}
std::string Location() {
  return config::getString(config::keys::kProvidersAzureLocation);
}
std::string VnetId() {
  return config::getString(config::keys::kProvidersAzureVnet);
}
std::string VnetRg() {
  return config::getString(config::keys::kProvidersAzureVnetrg);
}
std::string SubnetId() {
  return config::getString(config::keys::kProvidersAzureSubnet);
}
std::string SecurityGroupId() {
  return config::getString(config::keys::kProvidersAzureSg);
}
std::string EnterpriseApplicationObjectId() {
  return config::getString(config::keys::kProvidersAzureEnterpriseApplicationObjectId);
}
std::string AdminRoleId() {
  return config::getString(config::keys::kProvidersAzureAdminRoleId);
}
std::string Authority() {
  return config::getString(config::keys::kProvidersAzureAuthority);
}
std::string PackerInstanceType() {
  return config::getString(config::keys::kProvidersAzurePackerInstanceType);
}
std::string VnetName() {
  return utils::lastElement(VnetId(), "/");
}
std::string SubnetName() {
  return utils::lastElement(SubnetId(), "/");
}

const std::string& VmConfigTomlPath() {
  static const std::string path = fmt::format("/home/{}/zul-config/config.toml", kVmUsername);
  return path;
}

const std::vector<std::string>& GraphScopes() {
  static const std::vector<std::string> scopes{"user.read"};
  return scopes;
}

}  // namespace corvik::providers::azure_vars
