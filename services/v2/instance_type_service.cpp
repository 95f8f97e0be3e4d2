/*
 * Lists the instance types of a cloud that the caller's user record yields, either all of them or
 * those matching a text. The record, with its instance-type limits, chooses the types through the
 * type store, and the result is converted to v2 messages. A request without an authenticated
 * caller gets the "Unauthorized" precondition error before any field is checked.
 */
#include "services/v2/instance_type_service.h"

#include "services/v2/caller_rights.h"

namespace corvik::services::v2 {

namespace rpc = ::corvik::rpc::v2;

twirp::Result<rpc::ListInstanceTypesResponse> InstanceTypeService::List(
    const twirp::Context& ctx, const rpc::ListInstanceTypesRequest& req) {
  auto caller = callerFromContext(ctx);
  // Because authentication comes first, an unauthenticated request with an empty cloud gets
  // Unauthorized, not InvalidArgument.
  if (!caller) return unauthorized();
  if (req.cloud().empty()) return twirp::newError(twirp::kInvalidArgument, "Cloud must be set");
  auto types = caller->GetAvailableInstanceTypes(types_, req.cloud());
  if (!types.ok()) return types.error();
  rpc::ListInstanceTypesResponse resp;
  for (auto& t : dao::InstanceTypeDao::ListToProtoV2(*types))
    *resp.add_instance_types() = std::move(t);
  return resp;
}

twirp::Result<rpc::FindInstanceTypesByTextResponse> InstanceTypeService::FindByText(
    const twirp::Context& ctx, const rpc::FindInstanceTypesByTextRequest& req) {
  auto caller = callerFromContext(ctx);
  if (!caller) return unauthorized();
  if (req.cloud().empty()) return twirp::newError(twirp::kInvalidArgument, "Cloud must be set");
  if (req.text().empty()) return twirp::newError(twirp::kInvalidArgument, "Text must be set");
  // The text filter is applied by the caller's record together with the store, not here.
  auto types = caller->GetAvailableInstanceTypesWithText(types_, req.cloud(), req.text());
  if (!types.ok()) return types.error();
  rpc::FindInstanceTypesByTextResponse resp;
  for (auto& t : dao::InstanceTypeDao::ListToProtoV2(*types))
    *resp.add_instance_types() = std::move(t);
  return resp;
}

}  // namespace corvik::services::v2
