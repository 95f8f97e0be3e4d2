/*
 * Forwards each cloud operation on a system or image to the aws or azure implementation chosen by
 * the record's Cloud field. Any other value yields an InvalidArgument error, which is also logged,
 * and no implementation is called.
 */
#include "internal/cloud/dispatch.h"

#include "internal/corvik_logs/log.h"
#include "internal/providers/cloud.h"

namespace corvik::cloud {

namespace {
// The returned message is the prefix plus the cloud name, while the log line substitutes the cloud
// into the pattern's {} placeholder.
Error unknownCloud(const char* prefix, const std::string& cloud, std::string_view pattern) {
  Error e(prefix + cloud, ErrorCode::kInvalidArgument);
  log::error().err(e).msg(fmt::format(fmt::runtime(pattern), cloud));
  return e;
}
}  // namespace

CloudOperations* Dispatch::pick(const std::string& cloud) const {
  // An exact string comparison with each provider's Id, with no case folding or trimming.
  if (cloud == providers::awsProvider.Id) return &aws_;
  if (cloud == providers::azureProvider.Id) return &azure_;
  return nullptr;
}

Status Dispatch::StartSystem(const Deadline& ctx, dao::SystemDO& system) {
  if (auto* ops = pick(system.Cloud)) return ops->StartSystem(ctx, system);
  return unknownCloud("Don't know how to start system in ", system.Cloud,
                      "Cannot start system in cloud {}");
}

Status Dispatch::StopSystem(const Deadline& ctx, dao::SystemDO& system) {
  if (auto* ops = pick(system.Cloud)) return ops->StopSystem(ctx, system);
  return unknownCloud("Don't know how to stop system in ", system.Cloud,
                      "Cannot stop system in cloud {}");
}

Status Dispatch::ScaleSystem(const Deadline& ctx, dao::SystemDO& system) {
  if (auto* ops = pick(system.Cloud)) return ops->ScaleSystem(ctx, system);
  return unknownCloud("Don't know how to scale system in ", system.Cloud,
                      "Cannot scale system in cloud {}");
}

CloudOperations::VmStatus Dispatch::SyncVMStatus(const Deadline& ctx, dao::SystemDO& system) {
  // A terminated machine short-circuits before any logging or cloud lookup, with an empty error.
  if (system.VMStatus.value == dao::VMStatusTerminated) return {dao::VMStatusTerminated, {}};
  system.LogInfoMsg("Syncing VM state");
  if (auto* ops = pick(system.Cloud)) return ops->SyncVMStatus(ctx, system);
  // An unknown cloud pairs VMStatusUnknown with the error.
  return {dao::VMStatusUnknown,
          unknownCloud("Don't know how to check VM status of system in cloud ", system.Cloud,
                       "Cannot check VM status of system in cloud {}")};
}

Result<std::optional<std::string>> Dispatch::EnsureCloudId(dao::SystemDO& system) {
  // Unlike the other operations, this one takes no deadline and is forwarded without one.
  if (auto* ops = pick(system.Cloud)) return ops->EnsureCloudId(system);
  return unknownCloud("Don't know how to obtain cloud id of system in cloud ", system.Cloud,
                      "Cannot obtain cloud id of system in cloud {}");
}

Status Dispatch::DeleteImage(const Deadline& ctx, const dao::ImageDO& image) {
  if (auto* ops = pick(image.Cloud)) return ops->DeleteImage(ctx, image);
  return unknownCloud("Don't know how to delete image in ", image.Cloud,
                      "Cannot delete system in cloud {}");
}

}  // namespace corvik::cloud
