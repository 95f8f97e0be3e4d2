/*
 * Declares the admin instance-type service as a final implementation of the generated twirp
 * interface; it overrides five methods, defined in the matching source file, and its only state is
 * the DAO reference.
 */
#pragma once
// Administrators curate the instance types of each cloud: read one, list, lock, unlock, and
// change the display text and the default limit.

#include "internal/db/dao/instance_type.h"
#include "v_internal/instance_type_service.twirp.h"

namespace corvik::services::v_internal {

class InstanceTypeService final : public rpc::v_internal::InstanceTypeService {
 public:
  explicit InstanceTypeService(const dao::InstanceTypeDao& types) : types_(types) {}

  twirp::Result<rpc::v_internal::GetInstanceTypeResponse> Get(
      const twirp::Context& ctx, const rpc::v_internal::GetInstanceTypeRequest& req) override;
  twirp::Result<rpc::v_internal::InstanceTypesListResponse> ListAll(
      const twirp::Context& ctx, const rpc::v_internal::InstanceTypesListRequest& req) override;
  twirp::Result<rpc::v_internal::LockInstanceTypeResponse> Lock(
      const twirp::Context& ctx, const rpc::v_internal::LockInstanceTypeRequest& req) override;
  twirp::Result<rpc::v_internal::UnlockInstanceTypeResponse> Unlock(
      const twirp::Context& ctx, const rpc::v_internal::UnlockInstanceTypeRequest& req) override;
  // Validation errors come back inside the response, not as a call error.
  twirp::Result<rpc::v_internal::UpdateInstanceTypeResponse> Update(
      const twirp::Context& ctx, const rpc::v_internal::UpdateInstanceTypeRequest& req) override;

 private:
  // Held by reference, not owned: the DAO passed to the constructor must outlive the service.
  const dao::InstanceTypeDao& types_;
};

}  // namespace corvik::services::v_internal
