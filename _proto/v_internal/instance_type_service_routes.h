#pragma once
// InstanceTypeService of the internal interface (v_internal/instance_type_service.proto): the
// interface that its implementation provides, one operation per RPC method, and the route table that
// serves it. Each operation gets the request context (with the caller, behind the request
// authentication) and the decoded request, and gives the response or an RPC error; any other failure
// it returns is answered as "internal".

#include <memory>
#include <vector>

#include "_proto/v_internal/servers.h"
#include "twirp/server.h"
#include "v_internal/instance_type_service.pb.h"

namespace corvik::rpc::v_internal {

using GetInstanceTypeRequest = ::api::brisel::corvik::internal::GetInstanceTypeRequest;
using GetInstanceTypeResponse = ::api::brisel::corvik::internal::GetInstanceTypeResponse;
using InstanceTypesListRequest = ::api::brisel::corvik::internal::InstanceTypesListRequest;
using InstanceTypesListResponse = ::api::brisel::corvik::internal::InstanceTypesListResponse;
using LockInstanceTypeRequest = ::api::brisel::corvik::internal::LockInstanceTypeRequest;
using LockInstanceTypeResponse = ::api::brisel::corvik::internal::LockInstanceTypeResponse;
using UnlockInstanceTypeRequest = ::api::brisel::corvik::internal::UnlockInstanceTypeRequest;
using UnlockInstanceTypeResponse = ::api::brisel::corvik::internal::UnlockInstanceTypeResponse;
using UpdateInstanceTypeRequest = ::api::brisel::corvik::internal::UpdateInstanceTypeRequest;
using UpdateInstanceTypeResponse = ::api::brisel::corvik::internal::UpdateInstanceTypeResponse;

class InstanceTypeService {
 public:
  virtual ~InstanceTypeService() = default;
  virtual twirp::Result<GetInstanceTypeResponse> Get(const twirp::Context& ctx,
                                                     const GetInstanceTypeRequest& req) = 0;
  virtual twirp::Result<InstanceTypesListResponse> ListAll(const twirp::Context& ctx,
                                                           const InstanceTypesListRequest& req) = 0;
  virtual twirp::Result<LockInstanceTypeResponse> Lock(const twirp::Context& ctx,
                                                       const LockInstanceTypeRequest& req) = 0;
  virtual twirp::Result<UnlockInstanceTypeResponse> Unlock(const twirp::Context& ctx,
                                                           const UnlockInstanceTypeRequest& req) = 0;
  virtual twirp::Result<UpdateInstanceTypeResponse> Update(const twirp::Context& ctx,
                                                           const UpdateInstanceTypeRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedInstanceTypeService final : public InstanceTypeService {
 public:
  twirp::Result<GetInstanceTypeResponse> Get(const twirp::Context&, const GetInstanceTypeRequest&) override {
    return twirp::unimplemented("Get");
  }
  twirp::Result<InstanceTypesListResponse> ListAll(const twirp::Context&,
                                                   const InstanceTypesListRequest&) override {
    return twirp::unimplemented("ListAll");
  }
  twirp::Result<LockInstanceTypeResponse> Lock(const twirp::Context&,
                                               const LockInstanceTypeRequest&) override {
    return twirp::unimplemented("Lock");
  }
  twirp::Result<UnlockInstanceTypeResponse> Unlock(const twirp::Context&,
                                                   const UnlockInstanceTypeRequest&) override {
    return twirp::unimplemented("Unlock");
  }
  twirp::Result<UpdateInstanceTypeResponse> Update(const twirp::Context&,
                                                   const UpdateInstanceTypeRequest&) override {
    return twirp::unimplemented("Update");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<InstanceTypeService>> instanceTypeServiceRoutes();

}  // namespace corvik::rpc::v_internal
