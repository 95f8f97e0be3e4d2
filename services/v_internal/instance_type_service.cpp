/*
 * Implements the admin instance-type RPCs over the instance-type DAO; every method starts with the
 * admin operation check and returns unauthorized before touching the DAO. Reads convert DAO
 * records with the DAO's static proto converters, lock and unlock go straight to the DAO by id,
 * and Update runs the catalogue validation before writing anything.
 */
#include "services/v_internal/instance_type_service.h"

#include "internal/validations/catalogue.h"
#include "services/v_internal/rights.h"

namespace corvik::services::v_internal {

namespace in = rpc::v_internal;

twirp::Result<in::GetInstanceTypeResponse> InstanceTypeService::Get(
    const twirp::Context& ctx, const in::GetInstanceTypeRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  auto type = types_.Get(req.id());
  if (!type.ok()) return type.error();
  in::GetInstanceTypeResponse resp;
  *resp.mutable_instance_type() = dao::InstanceTypeDao::OneToProto(*type);
  return resp;
}

twirp::Result<in::InstanceTypesListResponse> InstanceTypeService::ListAll(
    const twirp::Context& ctx, const in::InstanceTypesListRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  // An empty cloud is refused before any database read, as in the image listing.
  if (req.cloud().empty()) return twirp::newError(twirp::kFailedPrecondition, "cloud must be set");
  auto types = types_.ListAllForCloud(false, req.cloud());
  if (!types.ok()) return types.error();
  in::InstanceTypesListResponse resp;
  // ListToProto converts the whole list first; each converted message is then moved into the
  // response.
  for (auto& t : dao::InstanceTypeDao::ListToProto(*types))
    *resp.add_instance_types() = std::move(t);
  return resp;
}

twirp::Result<in::LockInstanceTypeResponse> InstanceTypeService::Lock(
    const twirp::Context& ctx, const in::LockInstanceTypeRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  // Disabled whatever the status was, a deleted type included; an unknown id changes nothing.
  if (Status st = types_.LockById(req.id()); !st.ok()) return st.error();
  return in::LockInstanceTypeResponse();
}

twirp::Result<in::UnlockInstanceTypeResponse> InstanceTypeService::Unlock(
    const twirp::Context& ctx, const in::UnlockInstanceTypeRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  // Deliberate: enabled whatever the status was, so unlocking a deleted type brings it back into
  // the catalogue.
  if (Status st = types_.UnlockById(req.id()); !st.ok()) return st.error();
  return in::UnlockInstanceTypeResponse();
}

twirp::Result<in::UpdateInstanceTypeResponse> InstanceTypeService::Update(
    const twirp::Context& ctx, const in::UpdateInstanceTypeRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  // A failed read during validation ends the call with that error; validation errors themselves
  // are not call failures.
  auto errors = validations::ValidateInstanceTypeUpdate(types_, req);
  if (!errors.ok()) return errors.error();
  in::UpdateInstanceTypeResponse resp;
  // The write happens only when validation found nothing; otherwise the response carries the
  // errors, the stored type stays unchanged, and the call still succeeds.
  if (errors->empty()) {
    if (Status st = types_.Update(req); !st.ok()) return st.error();
  }
  for (auto& e : *errors) *resp.add_validation_errors() = std::move(e);
  return resp;
}

}  // namespace corvik::services::v_internal
