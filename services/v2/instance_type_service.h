#pragma once
// The public instance-type service: the types of a cloud the caller may still launch.

#include "internal/db/dao/instance_type.h"
#include "v2/instance_type_service.twirp.h"

namespace corvik::services::v2 {

class InstanceTypeService : public ::corvik::rpc::v2::InstanceTypeService {
 public:
  explicit InstanceTypeService(const dao::InstanceTypeDao& types) : types_(types) {}

  twirp::Result<::corvik::rpc::v2::ListInstanceTypesResponse> List(
      const twirp::Context& ctx, const ::corvik::rpc::v2::ListInstanceTypesRequest& req) override;
  twirp::Result<::corvik::rpc::v2::FindInstanceTypesByTextResponse> FindByText(
      const twirp::Context& ctx,
      const ::corvik::rpc::v2::FindInstanceTypesByTextRequest& req) override;

 private:
  const dao::InstanceTypeDao& types_;
};

}  // namespace corvik::services::v2
