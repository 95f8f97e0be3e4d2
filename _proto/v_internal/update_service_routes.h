#pragma once
// UpdateService of the internal interface (v_internal/update_service.proto): the interface that its
// implementation provides, one operation per RPC method, and the route table that serves it. Each
// operation gets the request context (with the caller, behind the request authentication) and the
// decoded request, and gives the response or an RPC error; any other failure it returns is answered
// as "internal".

#include <memory>
#include <vector>

#include "_proto/v_internal/servers.h"
#include "twirp/server.h"
#include "v_internal/update_service.pb.h"

namespace corvik::rpc::v_internal {

using CreateUpdatePlanRequest = ::api::brisel::corvik::internal::CreateUpdatePlanRequest;
using CreateUpdatePlanResponse = ::api::brisel::corvik::internal::CreateUpdatePlanResponse;
using Plan = ::api::brisel::corvik::internal::Plan;
using UpdatePlanApplyRequest = ::api::brisel::corvik::internal::UpdatePlanApplyRequest;
using UpdatePlanApplyResponse = ::api::brisel::corvik::internal::UpdatePlanApplyResponse;
using UpdatePlanCancelRequest = ::api::brisel::corvik::internal::UpdatePlanCancelRequest;
using UpdatePlanCancelResponse = ::api::brisel::corvik::internal::UpdatePlanCancelResponse;
using UpdatePlanDetailsRequest = ::api::brisel::corvik::internal::UpdatePlanDetailsRequest;

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  virtual twirp::Result<UpdatePlanApplyResponse> Apply(const twirp::Context& ctx,
                                                       const UpdatePlanApplyRequest& req) = 0;
  virtual twirp::Result<UpdatePlanCancelResponse> Cancel(const twirp::Context& ctx,
                                                         const UpdatePlanCancelRequest& req) = 0;
  virtual twirp::Result<CreateUpdatePlanResponse> Create(const twirp::Context& ctx,
                                                         const CreateUpdatePlanRequest& req) = 0;
  virtual twirp::Result<Plan> Get(const twirp::Context& ctx, const UpdatePlanDetailsRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedUpdateService final : public UpdateService {
 public:
  twirp::Result<UpdatePlanApplyResponse> Apply(const twirp::Context&,
                                               const UpdatePlanApplyRequest&) override {
    return twirp::unimplemented("Apply");
  }
  twirp::Result<UpdatePlanCancelResponse> Cancel(const twirp::Context&,
                                                 const UpdatePlanCancelRequest&) override {
    return twirp::unimplemented("Cancel");
  }
  twirp::Result<CreateUpdatePlanResponse> Create(const twirp::Context&,
                                                 const CreateUpdatePlanRequest&) override {
    return twirp::unimplemented("Create");
  }
  twirp::Result<Plan> Get(const twirp::Context&, const UpdatePlanDetailsRequest&) override {
    return twirp::unimplemented("Get");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<UpdateService>> updateServiceRoutes();

}  // namespace corvik::rpc::v_internal
