#pragma once
// The Azure settings and environment values, read at the moment of each call and returned as
// they are (defaults and required keys belong to the settings validation).

#include <string>
#include <vector>

namespace corvik::providers::azure_vars {

inline constexpr const char* kVmUsername = "corvik";

std::string SubscriptionId();  // AZURE_SUBSCRIPTION_ID
std::string TenantId();        // AZURE_TENANT_ID
std::string ClientId();        // AZURE_CLIENT_ID
std::string ClientSecret();    // AZURE_CLIENT_SECRET
// Endpoint overrides for tests and private clouds; empty for the public cloud's.
std::string AuthorityHost();                  // AZURE_AUTHORITY_HOST
std::string ResourceManagerEndpoint();        // AZURE_RESOURCE_MANAGER_ENDPOINT
std::string GraphEndpoint();                  // AZURE_GRAPH_ENDPOINT
std::string ResourceGroup();                  // providers.azure.rg
std::string Location();                       // providers.azure.location
std::string VnetId();                         // providers.azure.vnet
std::string VnetRg();                         // providers.azure.vnetrg
std::string SubnetId();                       // providers.azure.subnet
std::string SecurityGroupId();                // providers.azure.sg
std::string EnterpriseApplicationObjectId();  // providers.azure.enterpriseApplicationObjectId
std::string AdminRoleId();                    // providers.azure.adminRoleId
std::string Authority();                      // providers.azure.authority
std::string PackerInstanceType();             // providers.azure.packerInstanceType
// The last "/"-separated segment of VnetId / SubnetId (a bare name gives itself).
std::string VnetName();
std::string SubnetName();
// The product configuration file on an Azure machine.
const std::string& VmConfigTomlPath();
// The scopes the browser client asks for at the Azure AD sign-in.
const std::vector<std::string>& GraphScopes();

}  // namespace corvik::providers::azure_vars
