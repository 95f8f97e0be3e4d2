#include "internal/providers/azure/azure.h"

#include "internal/cloud/power.h"
#include "internal/corvik_logs/log.h"
#include "internal/utils/fs.h"

namespace corvik::azure {

namespace {
constexpr const char* kVirtualMachines = "Microsoft.Compute/virtualMachines";
constexpr const char* kDisks = "Microsoft.Compute/disks";
constexpr const char* kImages = "Microsoft.Compute/images";
constexpr const char* kNetworkInterfaces = "Microsoft.Network/networkInterfaces";
}  // namespace

int32_t azureStatusCodeToVMStatusCode(const std::string& code, const dao::SystemDO& system) {
  if (code == "PowerState/running") return dao::VMStatusRunning;
  if (code == "PowerState/starting") return dao::VMStatusStarting;
  if (code == "PowerState/deallocated") return dao::VMStatusDeallocated;
  if (code == "PowerState/deallocating") return dao::VMStatusDeallocating;
  if (code == "ProvisioningState/creating") return dao::VMStatusProvisioning;
  if (code == "ProvisioningState/deleting") return dao::VMStatusTerminating;
  if (code == "ProvisioningState/succeeded") return dao::VMStatusRunning;
  system.LogError().msg("unknown azure status code " + code);
  return dao::VMStatusUnknown;
}

Result<ArmClient> AzureOperations::getClient(const AzureOptions& o) const {
  auto client = ArmClient::make(o.arm);
  if (!client.ok()) log::error().err(client.error()).msg("");
  return client;
}

Error AzureOperations::handleError(const cloud::Deadline& ctx, dao::SystemDO& system, Error e) {
  (void)SyncVMStatus(ctx, system);
  system.LogError().err(e).msg("");
  return e;
}

Status AzureOperations::vmOperation(const cloud::Deadline& ctx, const ArmClient& client,
                                    const AzureOptions& o, const std::string& method,
                                    const std::string& name, const std::string& verb,
                                    const std::optional<nlohmann::json>& body) {
  std::string path = client.resourcePath(o.resourceGroup, kVirtualMachines, name) + verb;
  auto op = client.begin(method, path, kComputeApiVersion, ctx, body);
  if (!op.ok()) return op.error();
  return client.wait(*op, ctx);
}

Status AzureOperations::StartSystem(const cloud::Deadline& ctx, dao::SystemDO& system) {
  AzureOptions o = options_();
  auto client = getClient(o);
  if (!client.ok()) return handleError(ctx, system, client.error());
  Status st = cloud::startMachine(systems_, system.Id, [&] {
    return vmOperation(ctx, *client, o, "POST", system.CloudId.value_or(""), "/start",
                       std::nullopt);
  });
  if (!st.ok()) return handleError(ctx, system, st.error());
  return {};
}

Status AzureOperations::StopSystem(const cloud::Deadline& ctx, dao::SystemDO& system) {
  AzureOptions o = options_();
  auto client = getClient(o);
  if (!client.ok()) return handleError(ctx, system, client.error());
  Status st = cloud::stopMachine(systems_, system.Id, [&] {
    return vmOperation(ctx, *client, o, "POST", system.CloudId.value_or(""), "/deallocate",
                       std::nullopt);
  });
  if (!st.ok()) return handleError(ctx, system, st.error());
  return {};
}

Status AzureOperations::ScaleSystem(const cloud::Deadline& ctx, dao::SystemDO& system) {
  AzureOptions o = options_();
  auto client = getClient(o);
  if (!client.ok()) return handleError(ctx, system, client.error());
  auto type = instanceTypes_.FindById(system.NewInstanceType.value_or(""));
  if (!type.ok()) return handleError(ctx, system, type.error());
  nlohmann::json vm = {{"location", o.location},
                       {"properties", {{"hardwareProfile", {{"vmSize", type->CloudIdentifier}}}}}};
  if (Status st = vmOperation(ctx, *client, o, "PUT", system.VMName(), "", vm); !st.ok())
    return handleError(ctx, system, st.error());
  return {};
}

cloud::CloudOperations::VmStatus AzureOperations::vmStatus(const cloud::Deadline& ctx,
                                                           dao::SystemDO& system,
                                                           const AzureOptions& o) {
  auto client = getClient(o);
  if (!client.ok()) {
    system.LogError().err(client.error()).msg("");
    return {dao::VMStatusUnknown, client.error()};
  }
  auto name = EnsureCloudId(system);
  if (!name.ok()) return {dao::VMStatusUnknown, name.error()};
  std::string path =
      client->resourcePath(o.resourceGroup, kVirtualMachines, name->value_or("")) + "/instanceView";
  auto view = client->request("GET", path, kComputeApiVersion, ctx);
  if (!view.ok()) {
    if (view.error().is(ErrorCode::kNotFound)) {
      system.LogDebugMsg("System does not exist in cloud, treating as terminated");
      return {dao::VMStatusTerminated, {}};
    }
    system.LogError().err(view.error()).msg("Cannot get InstanceView");
    return {dao::VMStatusUnknown, view.error()};
  }
  nlohmann::json statuses = nlohmann::json::array();
  if (view->body.is_object() && view->body.contains("statuses") &&
      view->body["statuses"].is_array()) {
    statuses = view->body["statuses"];
  }
  system.LogDebug().json("statuses", statuses.dump()).msg("VM states");
  auto firstWith = [&](const std::string& kind) -> std::optional<std::string> {
    for (const auto& s : statuses) {
      if (!s.is_object() || !s.contains("code") || !s["code"].is_string()) continue;
      std::string code = s["code"].get<std::string>();
      if (code.find(kind) != std::string::npos) return code;
    }
    return std::nullopt;
  };
  auto code = firstWith("PowerState");
  if (!code) code = firstWith("ProvisioningState");
  if (!code) {
    Error e("PowerState nor ProvisioningState was returned");
    system.LogError().err(e).msg("Cannot sync VM state");
    return {dao::VMStatusUnknown, e};
  }
  system.LogDebugMsg("System status is " + *code);
  return {azureStatusCodeToVMStatusCode(*code, system), {}};
}

cloud::CloudOperations::VmStatus AzureOperations::SyncVMStatus(const cloud::Deadline& ctx,
                                                               dao::SystemDO& system) {
  if (system.VMStatus.value == dao::VMStatusTerminated) return {dao::VMStatusTerminated, {}};
  system.LogInfoMsg("Syncing VM state");
  AzureOptions o = options_();
  VmStatus read = vmStatus(ctx, system, o);
  if (read.error) {
    Status stored = systems_.SetVMStatusById(system.Id, read.status);
    if (!stored.ok()) return {read.status, stored.error()};
    return {read.status, {}};
  }
  system.VMStatus = read.status;
  Status stored = systems_.SetVMStatusById(system.Id, read.status);
  if (!stored.ok()) return {read.status, stored.error()};
  return {read.status, {}};
}

Result<std::optional<std::string>> AzureOperations::EnsureCloudId(dao::SystemDO& system) {
  if (system.CloudId) return system.CloudId;
  std::string name = system.VMName();
  if (Status st = systems_.SetCloudIdById(system.Id, name); !st.ok()) return st.error();
  system.CloudId = name;
  return system.CloudId;
}

Status AzureOperations::DeleteImage(const cloud::Deadline& ctx, const dao::ImageDO& image) {
  AzureOptions o = options_();
  auto failed = [&](const Error& e, std::string_view message) {
    log::error().str("azureImageId", image.Id).err(e).msg(message);
    return e;
  };
  auto client = getClient(o);
  if (!client.ok()) return failed(client.error(), "Cannot get images client");
  std::string name = utils::lastElement(image.CloudIdentifier.value_or(""), "/");
  auto op = client->begin("DELETE", client->resourcePath(o.resourceGroup, kImages, name),
                          kComputeApiVersion, ctx);
  if (!op.ok()) return failed(op.error(), "Cannot get future for delete operation");
  if (Status st = client->wait(*op, ctx); !st.ok())
    return failed(st.error(), "Cannot delete image");
  return {};
}

Status AzureOperations::DeleteDisk(const cloud::Deadline& ctx, const dao::SystemDO& system) {
  AzureOptions o = options_();
  auto client = getClient(o);
  if (!client.ok()) {
    system.LogError().err(client.error()).msg("");
    return client.error();
  }
  std::string disk = system.CloudId.value_or("") + "-osdisk1";
  auto op = client->begin("DELETE", client->resourcePath(o.resourceGroup, kDisks, disk),
                          kComputeApiVersion, ctx);
  if (!op.ok()) {
    log::error().err(op.error()).msg("");
    return op.error();
  }
  if (Status st = client->wait(*op, ctx); !st.ok()) {
    system.LogError().err(st.error()).msg("");
    return st;
  }
  return {};
}

Status AzureOperations::DisassociateNetworkInterface(const cloud::Deadline& ctx,
                                                     const dao::SystemDO& system) {
  AzureOptions o = options_();
  auto client = getClient(o);
  if (!client.ok()) return client.error();
  std::string path = client->resourcePath(o.resourceGroup, kNetworkInterfaces, system.NicName());
  auto nic = client->request("GET", path, kNetworkApiVersion, ctx);
  if (!nic.ok()) {
    if (nic.error().is(ErrorCode::kNotFound)) {
      system.LogWarn().msg(
          "Cannot find network interface, therefore cannot disassociate Public IP");
      return {};
    }
    system.LogError().err(nic.error()).msg("Cannot read vm from azure");
    return nic.error();
  }
  nlohmann::json body = nic->body;
  if (!body.is_object() || !body.contains("properties") || !body["properties"].is_object() ||
      !body["properties"].contains("ipConfigurations") ||
      !body["properties"]["ipConfigurations"].is_array()) {
    return {};
  }
  for (auto& config : body["properties"]["ipConfigurations"]) {
    if (config.is_object() && config.contains("properties") && config["properties"].is_object()) {
      config["properties"].erase("publicIPAddress");
    }
  }
  auto op = client->begin("PUT", path, kNetworkApiVersion, ctx, body);
  if (!op.ok()) {
    system.LogError().err(op.error()).msg("Cannot submit update operation");
    return op.error();
  }
  if (Status st = client->wait(*op, ctx); !st.ok()) {
    system.LogError().err(st.error()).msg("Update operation failed");
    return st;
  }
  return {};
}

}  // namespace corvik::azure
