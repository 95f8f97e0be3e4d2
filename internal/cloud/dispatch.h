#pragma once
// The cloud operations of a system or an image, carried out by the implementation of the record's
// cloud ("aws" or "azure", compared byte for byte). Any other cloud fails before anything runs.

#include "internal/cloud/operations.h"

namespace corvik::cloud {

class Dispatch final : public CloudOperations {
 public:
  Dispatch(CloudOperations& aws, CloudOperations& azure) : aws_(aws), azure_(azure) {}

  Status StartSystem(const Deadline& ctx, dao::SystemDO& system) override;
  Status StopSystem(const Deadline& ctx, dao::SystemDO& system) override;
  Status ScaleSystem(const Deadline& ctx, dao::SystemDO& system) override;
  // A terminated machine stays terminated: -199 at once, with no request and no store.
  VmStatus SyncVMStatus(const Deadline& ctx, dao::SystemDO& system) override;
  Result<std::optional<std::string>> EnsureCloudId(dao::SystemDO& system) override;
  Status DeleteImage(const Deadline& ctx, const dao::ImageDO& image) override;

 private:
  CloudOperations* pick(const std::string& cloud) const;
  CloudOperations& aws_;
  CloudOperations& azure_;
};

}  // namespace corvik::cloud
