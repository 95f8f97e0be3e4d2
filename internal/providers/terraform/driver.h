#pragma once
// The Terraform driver: one system's runs over the shared template directories, each with its
// own state files, run logs and secrets file. Runs that pass variables go through the program
// runner with a time-out; output reads and state removals collect the output instead.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/corvik_errors/result.h"
#include "internal/db/dao/system.h"

namespace corvik::terraform {

inline constexpr std::chrono::minutes kOperationTimeout{30};

// The template directories, relative to the working directory.
inline constexpr const char* kTemplatesAwsDir = "assets/terraform_assets/templates/aws/";
inline constexpr const char* kTemplatesAzureDir = "assets/terraform_assets/templates/azure/";
inline constexpr const char* kTemplatesPipDir =
    "assets/terraform_assets/templates/azure/public_ip/";
inline constexpr const char* kTemplatesAADLoginExtensionDir =
    "assets/terraform_assets/templates/azure/aad_login_extension";
inline constexpr const char* kTemplatesZulDir = "assets/terraform_assets/templates/zul/";
inline constexpr const char* kTemplatesBRISEL3Dir = "assets/terraform_assets/templates/brisel-3/";
inline constexpr const char* kTemplatesBRISELStorageDir =
    "assets/terraform_assets/templates/storage/";
inline constexpr const char* kTemplatesProxy = "assets/terraform_assets/templates/proxy/";

inline constexpr const char* kSSHAuthMethodAADLoginExtension = "aad-login-extension";

// The settings and environment values the runs read; built in wiring at each call.
struct DriverOptions {
  std::string terraformPath = "/usr/bin/terraform";
  dao::SystemSettings system;  // key files of version-1 systems, logs.dir, address choices
  bool proxyEnabled = false;
  std::string noProxy, httpProxy, httpsProxy;
  std::string awsOwner, awsSgId, awsSubnetId;
  bool awsPublicIpEnabled = false;
  std::string azureSubscriptionId, azureTenantId, azureClientId, azureClientSecret;
  std::string azureRg, azureLocation, azureSubnet, azureSg;
  bool azurePublicIpEnabled = false;
  std::chrono::nanoseconds operationTimeout = kOperationTimeout;
};

// One run that passes variables.
struct TfOperation {
  std::string templateRoot;  // the run's working directory
  std::string stateSuffix;   // "<suffix>.tfstate"; also names the run's log file
  std::string operation;     // "apply", "refresh" or "destroy"
  bool autoApprove = false;
  std::string principalId;  // the owner's Azure AD object id, or empty
  std::string publicIpId;   // only in the machine apply of a system with a public address
};

struct TfCommand {
  std::vector<std::string> args;
  // Values that never go on a command line (the product password, the Azure client secret, a
  // proxy URL carrying credentials): written to the 0600 file that args name with -var-file.
  std::vector<std::pair<std::string, std::string>> secrets;
};

// The argument list of a run; `secretsFile` is the path the -var-file option names.
Result<TfCommand> tfArgs(const TfOperation& op, const dao::SystemDO& system,
                         const DriverOptions& options, const std::string& secretsFile);
// The tags map in the form Terraform reads on the command line: {"label"="value",...}.
std::string tfTags(const dao::SystemDO& system);
// The proxy options of the products' Java virtual machines; a URL that does not parse fails.
Result<std::string> javaProxyOptsFromProxyUrls(const std::string& noProxy,
                                               const std::string& httpProxy,
                                               const std::string& httpsProxy);
std::string javaNoProxyOpt(const std::string& noProxy);

Result<std::string> getCloudTemplatesRoot(const std::string& cloud);
Result<std::string> getProductTemplatesRoot(const std::string& product);
Result<std::string> getProductStateSuffix(const std::string& product);
// The machine's name on Azure (the last segment of the resource id), the id itself on AWS.
std::string extractCloudId(const std::string& value, const std::string& cloud);

// What the product step needs beyond Terraform: the product configuration and the linked
// storage system.
class ProductConfigSource {
 public:
  virtual ~ProductConfigSource() = default;
  virtual Result<std::string> configTomlTemplateContent() = 0;
  virtual Result<std::string> withStorageParams(const std::string& content,
                                                const dao::SystemDO& storage) = 0;
  virtual Result<std::optional<dao::SystemDO>> findSystem(const std::string& id) = 0;
};

// Terraform operations on one system; the jobs take this so they can run with a stand-in.
class Driver {
 public:
  virtual ~Driver() = default;
  // Creates the resources and configures the machine; sets the record's addresses.
  virtual Status Apply(const std::string& principalId, dao::SystemDO& system) = 0;
  virtual Status Refresh(const std::string& principalId, const dao::SystemDO& system) = 0;
  virtual Status Destroy(const std::string& principalId, const dao::SystemDO& system) = 0;
  virtual Result<std::string> PublicIP(const std::string& principalId,
                                       const dao::SystemDO& system) = 0;
  virtual Result<std::string> PrivateIP(const std::string& principalId,
                                        const dao::SystemDO& system) = 0;
  virtual Result<std::string> CloudId(const std::string& principalId,
                                      const dao::SystemDO& system) = 0;
};

class TerraformDriver : public Driver {
 public:
  TerraformDriver(std::function<DriverOptions()> options, ProductConfigSource& products)
      : options_(std::move(options)), products_(products) {}

  Status Apply(const std::string& principalId, dao::SystemDO& system) override;
  Status Refresh(const std::string& principalId, const dao::SystemDO& system) override;
  Status Destroy(const std::string& principalId, const dao::SystemDO& system) override;
  Result<std::string> PublicIP(const std::string& principalId,
                               const dao::SystemDO& system) override;
  Result<std::string> PrivateIP(const std::string& principalId,
                                const dao::SystemDO& system) override;
  Result<std::string> CloudId(const std::string& principalId, const dao::SystemDO& system) override;

  // One run that passes variables, with its secrets file and log file.
  Status tfExec(const TfOperation& op, const dao::SystemDO& system, const DriverOptions& o);
  // `terraform output` on the state of `suffix`, after a refresh; the trimmed output.
  Result<std::string> output(const std::string& principalId, const dao::SystemDO& system,
                             const std::string& suffix, const std::string& name,
                             const std::vector<std::string>& extraArgs = {});
  // Removes one resource from the machine's state; no state file is a success.
  Status tfStateRm(const dao::SystemDO& system, const std::string& address, const DriverOptions& o);

 private:
  Status refresh(const std::string& principalId, const dao::SystemDO& system,
                 const DriverOptions& o);
  Status provisionProduct(const std::string& principalId, const dao::SystemDO& system,
                          const DriverOptions& o);
  std::function<DriverOptions()> options_;
  ProductConfigSource& products_;
};

}  // namespace corvik::terraform
