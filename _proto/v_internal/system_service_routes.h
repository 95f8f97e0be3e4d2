/*
 * Declares the operations a SystemService implementation must provide and a fallback that rejects
 * them all; newSystemServiceServer takes a shared pointer to either, and systemServiceRoutes binds
 * each route name to one of these virtual members, so calls dispatch to whichever subclass was
 * passed.
 */
#pragma once
// SystemService of the internal interface (v_internal/system_service.proto): the interface that its
// implementation provides, one operation per RPC method, and the route table that serves it. Each
// operation gets the request context (with the caller, behind the request authentication) and the
// decoded request, and gives the response or an RPC error; any other failure it returns is answered
// as "internal".

#include <memory>
#include <vector>

#include "_proto/v_internal/servers.h"
#include "twirp/server.h"
#include "v_internal/system_service.pb.h"

namespace corvik::rpc::v_internal {

using ForceDestroySystemRequest = ::api::brisel::corvik::internal::ForceDestroySystemRequest;
using ForceDestroySystemResponse = ::api::brisel::corvik::internal::ForceDestroySystemResponse;
using GetDefaultConfigTomlRequest = ::api::brisel::corvik::internal::GetDefaultConfigTomlRequest;
using GetDefaultConfigTomlResponse = ::api::brisel::corvik::internal::GetDefaultConfigTomlResponse;
using GetScaleFormDataRequest = ::api::brisel::corvik::internal::GetScaleFormDataRequest;
using GetScaleFormDataResponse = ::api::brisel::corvik::internal::GetScaleFormDataResponse;
using ListAllModelsRequest = ::api::brisel::corvik::internal::ListAllModelsRequest;
using ListAllModelsResponse = ::api::brisel::corvik::internal::ListAllModelsResponse;
using SystemCreateFormDataRequest = ::api::brisel::corvik::internal::SystemCreateFormDataRequest;
using SystemCreateFormDataResponse = ::api::brisel::corvik::internal::SystemCreateFormDataResponse;
using SystemsListRequest = ::api::brisel::corvik::internal::SystemsListRequest;
using SystemsListResponse = ::api::brisel::corvik::internal::SystemsListResponse;
using UpdateDefaultConfigTomlRequest = ::api::brisel::corvik::internal::UpdateDefaultConfigTomlRequest;
using UpdateDefaultConfigTomlResponse = ::api::brisel::corvik::internal::UpdateDefaultConfigTomlResponse;

// Abstract: every member is pure virtual, so an implementation must override all seven before it
// can be instantiated and passed to newSystemServiceServer.
class SystemService {
 public:
  // Virtual so that destroying an implementation through a SystemService pointer runs the derived
  // destructor.
  virtual ~SystemService() = default;
  // Reached through the route named "ForceDestroy"; the request and response types carry the
  // System suffix the method name drops.
  virtual twirp::Result<ForceDestroySystemResponse> ForceDestroy(const twirp::Context& ctx,
                                                                 const ForceDestroySystemRequest& req) = 0;
  // Same member name as ImageService's GetCreateFormData but with system-specific types; the
  // service prefix in the path keeps the two routes apart.
  virtual twirp::Result<SystemCreateFormDataResponse> GetCreateFormData(
      const twirp::Context& ctx, const SystemCreateFormDataRequest& req) = 0;
  // Paired with UpdateDefaultConfigToml below; the two are separate routes with separate request
  // and response types.
  virtual twirp::Result<GetDefaultConfigTomlResponse> GetDefaultConfigToml(
      const twirp::Context& ctx, const GetDefaultConfigTomlRequest& req) = 0;
  // Separate from GetCreateFormData, with its own request and response messages.
  virtual twirp::Result<GetScaleFormDataResponse> GetScaleFormData(const twirp::Context& ctx,
                                                                   const GetScaleFormDataRequest& req) = 0;
  // Route "ListAll" also exists on other services; only the service part of the path selects this
  // one.
  virtual twirp::Result<SystemsListResponse> ListAll(const twirp::Context& ctx,
                                                     const SystemsListRequest& req) = 0;
  // Returns a ListAllModelsResponse, distinct from ListAll's SystemsListResponse despite the
  // similar route name.
  virtual twirp::Result<ListAllModelsResponse> ListAllModels(const twirp::Context& ctx,
                                                             const ListAllModelsRequest& req) = 0;
  virtual twirp::Result<UpdateDefaultConfigTomlResponse> UpdateDefaultConfigToml(
      const twirp::Context& ctx, const UpdateDefaultConfigTomlRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedSystemService final : public SystemService {
 public:
  // Each override returns the RPC error for its own method name, matching the route string so the
  // caller sees which method is missing.
  twirp::Result<ForceDestroySystemResponse> ForceDestroy(const twirp::Context&,
                                                         const ForceDestroySystemRequest&) override {
    return twirp::unimplemented("ForceDestroy");
  }
  twirp::Result<SystemCreateFormDataResponse> GetCreateFormData(const twirp::Context&,
                                                                const SystemCreateFormDataRequest&) override {
    return twirp::unimplemented("GetCreateFormData");
  }
  twirp::Result<GetDefaultConfigTomlResponse> GetDefaultConfigToml(
      const twirp::Context&, const GetDefaultConfigTomlRequest&) override {
    return twirp::unimplemented("GetDefaultConfigToml");
  }
  twirp::Result<GetScaleFormDataResponse> GetScaleFormData(const twirp::Context&,
                                                           const GetScaleFormDataRequest&) override {
    return twirp::unimplemented("GetScaleFormData");
  }
  // Parameters are left unnamed because no fallback reads its request or context.
  twirp::Result<SystemsListResponse> ListAll(const twirp::Context&, const SystemsListRequest&) override {
    return twirp::unimplemented("ListAll");
  }
  twirp::Result<ListAllModelsResponse> ListAllModels(const twirp::Context&,
                                                     const ListAllModelsRequest&) override {
    return twirp::unimplemented("ListAllModels");
  }
  // Like every fallback here it ignores its arguments, so nothing in the request is validated
  // before the error.
  twirp::Result<UpdateDefaultConfigTomlResponse> UpdateDefaultConfigToml(
      const twirp::Context&, const UpdateDefaultConfigTomlRequest&) override {
    return twirp::unimplemented("UpdateDefaultConfigToml");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<SystemService>> systemServiceRoutes();

}  // namespace corvik::rpc::v_internal
