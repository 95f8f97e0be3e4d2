#pragma once
// The cloud operations of systems and images on Azure, over Resource Manager: start, deallocate
// and resize a machine, read and store its state, name it, delete a managed image, delete a
// machine's disk and detach the public address from its network interface. Machines, interfaces
// and addresses are created and destroyed by Terraform.

#include <functional>

#include "internal/cloud/operations.h"
#include "internal/db/dao/instance_type.h"
#include "internal/providers/azure/arm.h"

namespace corvik::azure {

// Read at every operation (built in wiring from the environment and the settings).
struct AzureOptions {
  ArmOptions arm;
  std::string resourceGroup;  // providers.azure.rg: every resource lives there
  std::string location;       // providers.azure.location
};

int32_t azureStatusCodeToVMStatusCode(const std::string& code, const dao::SystemDO& system);

class AzureOperations final : public cloud::CloudOperations {
 public:
  AzureOperations(std::function<AzureOptions()> options, const dao::SystemDao& systems,
                  const dao::InstanceTypeDao& instanceTypes)
      : options_(std::move(options)), systems_(systems), instanceTypes_(instanceTypes) {}

  Status StartSystem(const cloud::Deadline& ctx, dao::SystemDO& system) override;
  Status StopSystem(const cloud::Deadline& ctx, dao::SystemDO& system) override;
  Status ScaleSystem(const cloud::Deadline& ctx, dao::SystemDO& system) override;
  // A failed query is stored and returned as -1000 without its failure (it is logged); only a
  // failed store is returned.
  VmStatus SyncVMStatus(const cloud::Deadline& ctx, dao::SystemDO& system) override;
  Result<std::optional<std::string>> EnsureCloudId(dao::SystemDO& system) override;
  Status DeleteImage(const cloud::Deadline& ctx, const dao::ImageDO& image) override;
  // The machine's operating-system disk ("<cloud id>-osdisk1").
  Status DeleteDisk(const cloud::Deadline& ctx, const dao::SystemDO& system);
  // Clears the public address of every IP configuration of the machine's network interface; a
  // missing interface is success.
  Status DisassociateNetworkInterface(const cloud::Deadline& ctx, const dao::SystemDO& system);

 private:
  // getAuthorizer and the client makers in one: a client with a fresh token.
  Result<ArmClient> getClient(const AzureOptions& o) const;
  VmStatus vmStatus(const cloud::Deadline& ctx, dao::SystemDO& system, const AzureOptions& o);
  Error handleError(const cloud::Deadline& ctx, dao::SystemDO& system, Error e);
  // Start, Deallocate and CreateOrUpdate of a machine, awaited.
  Status vmOperation(const cloud::Deadline& ctx, const ArmClient& client, const AzureOptions& o,
                     const std::string& method, const std::string& name, const std::string& verb,
                     const std::optional<nlohmann::json>& body);

  std::function<AzureOptions()> options_;
  const dao::SystemDao& systems_;
  const dao::InstanceTypeDao& instanceTypes_;
};

}  // namespace corvik::azure
