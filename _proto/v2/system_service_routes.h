/*
 * Declares the abstract SystemService that the public system routes dispatch to, the stub that
 * refuses every method, and the route-table function defined in system_service_routes.cpp. The
 * request and response aliases bind short names to the generated v2 messages, so implementations
 * and the route table use them without the package prefix. Members are listed alphabetically here,
 * while the route table fixes the schema order. newSystemServiceServer puts the stub in place of a
 * null implementation, so the table's member pointers always have an object to call.
 */
#pragma once
// SystemService of the public interface (v2/system_service.proto): the interface that its
// implementation provides, one operation per RPC method, and the route table that serves it. Each
// operation gets the request context (with the caller, behind the request authentication) and the
// decoded request, and gives the response or an RPC error; any other failure it returns is answered
// as "internal".

#include <memory>
#include <vector>

#include "_proto/v2/servers.h"
#include "twirp/server.h"
#include "v2/system_service.pb.h"

namespace corvik::rpc::v2 {

using CreateSystemRequest = ::ai::brisel::corvik::v2::CreateSystemRequest;
using CreateSystemResponse = ::ai::brisel::corvik::v2::CreateSystemResponse;
using DestroySystemRequest = ::ai::brisel::corvik::v2::DestroySystemRequest;
using DestroySystemResponse = ::ai::brisel::corvik::v2::DestroySystemResponse;
using EditIdleTimeoutIntervalRequest = ::ai::brisel::corvik::v2::EditIdleTimeoutIntervalRequest;
using EditIdleTimeoutIntervalResponse = ::ai::brisel::corvik::v2::EditIdleTimeoutIntervalResponse;
using ExtendIdleTimeoutRequest = ::ai::brisel::corvik::v2::ExtendIdleTimeoutRequest;
using ExtendIdleTimeoutResponse = ::ai::brisel::corvik::v2::ExtendIdleTimeoutResponse;
using FailSystemRequest = ::ai::brisel::corvik::v2::FailSystemRequest;
using FailSystemResponse = ::ai::brisel::corvik::v2::FailSystemResponse;
using GetCUConsumptionInfoRequest = ::ai::brisel::corvik::v2::GetCUConsumptionInfoRequest;
using GetCUConsumptionInfoResponse = ::ai::brisel::corvik::v2::GetCUConsumptionInfoResponse;
using ListStorageSystemsRequest = ::ai::brisel::corvik::v2::ListStorageSystemsRequest;
using ListStorageSystemsResponse = ::ai::brisel::corvik::v2::ListStorageSystemsResponse;
using RebootSystemRequest = ::ai::brisel::corvik::v2::RebootSystemRequest;
using RebootSystemResponse = ::ai::brisel::corvik::v2::RebootSystemResponse;
using RefreshIdleTimeoutRequest = ::ai::brisel::corvik::v2::RefreshIdleTimeoutRequest;
using RefreshIdleTimeoutResponse = ::ai::brisel::corvik::v2::RefreshIdleTimeoutResponse;
using RestartZulRequest = ::ai::brisel::corvik::v2::RestartZulRequest;
using RestartZulResponse = ::ai::brisel::corvik::v2::RestartZulResponse;
using ScaleSystemRequest = ::ai::brisel::corvik::v2::ScaleSystemRequest;
using ScaleSystemResponse = ::ai::brisel::corvik::v2::ScaleSystemResponse;
using StartSystemRequest = ::ai::brisel::corvik::v2::StartSystemRequest;
using StartSystemResponse = ::ai::brisel::corvik::v2::StartSystemResponse;
using StopSystemRequest = ::ai::brisel::corvik::v2::StopSystemRequest;
using StopSystemResponse = ::ai::brisel::corvik::v2::StopSystemResponse;
using SystemDetailsRequest = ::ai::brisel::corvik::v2::SystemDetailsRequest;
using SystemDetailsResponse = ::ai::brisel::corvik::v2::SystemDetailsResponse;
using SystemFindByNameRequest = ::ai::brisel::corvik::v2::SystemFindByNameRequest;
using SystemsListRequest = ::ai::brisel::corvik::v2::SystemsListRequest;
using SystemsListResponse = ::ai::brisel::corvik::v2::SystemsListResponse;
using UpdateConfigTomlRequest = ::ai::brisel::corvik::v2::UpdateConfigTomlRequest;
using UpdateConfigTomlResponse = ::ai::brisel::corvik::v2::UpdateConfigTomlResponse;

// Every member is pure virtual, so an implementation that leaves one out cannot be instantiated.
// The route table binds to these members through pointers, so renaming a member or changing its
// signature breaks that table at compile time.
class SystemService {
 public:
  // Virtual so that an implementation released through a SystemService pointer runs its own
  // destructor.
  virtual ~SystemService() = default;
  // Members here are in alphabetical order, while the route table lists them in schema order
  // starting with Create; neither order changes which member a route calls.
  virtual twirp::Result<CreateSystemResponse> Create(const twirp::Context& ctx,
                                                     const CreateSystemRequest& req) = 0;
  virtual twirp::Result<DestroySystemResponse> Destroy(const twirp::Context& ctx,
                                                       const DestroySystemRequest& req) = 0;
  // EditIdleTimeoutInterval, ExtendTimeout and RefreshIdleTimeout are three distinct routes, each
  // with its own request and response pair.
  virtual twirp::Result<EditIdleTimeoutIntervalResponse> EditIdleTimeoutInterval(
      const twirp::Context& ctx, const EditIdleTimeoutIntervalRequest& req) = 0;
  // The member and the route are both named ExtendTimeout, while the messages say
  // ExtendIdleTimeout; the URL comes from the route string, so renaming the member alone leaves
  // the wire path as it is.
  virtual twirp::Result<ExtendIdleTimeoutResponse> ExtendTimeout(const twirp::Context& ctx,
                                                                 const ExtendIdleTimeoutRequest& req) = 0;
  virtual twirp::Result<FailSystemResponse> Fail(const twirp::Context& ctx, const FailSystemRequest& req) = 0;
  // FindByName and Get return the same SystemDetailsResponse type, so a change to that message
  // affects both routes.
  virtual twirp::Result<SystemDetailsResponse> FindByName(const twirp::Context& ctx,
                                                          const SystemFindByNameRequest& req) = 0;
  virtual twirp::Result<SystemDetailsResponse> Get(const twirp::Context& ctx,
                                                   const SystemDetailsRequest& req) = 0;
  // GetCUConsumptionInfo comes last in the route table, though it sits in the middle of this list.
  virtual twirp::Result<GetCUConsumptionInfoResponse> GetCUConsumptionInfo(
      const twirp::Context& ctx, const GetCUConsumptionInfoRequest& req) = 0;
  // List answers with SystemsListResponse, while ListStorageSystems has a response type of its
  // own.
  virtual twirp::Result<SystemsListResponse> List(const twirp::Context& ctx,
                                                  const SystemsListRequest& req) = 0;
  virtual twirp::Result<ListStorageSystemsResponse> ListStorageSystems(
      const twirp::Context& ctx, const ListStorageSystemsRequest& req) = 0;
  virtual twirp::Result<RebootSystemResponse> Reboot(const twirp::Context& ctx,
                                                     const RebootSystemRequest& req) = 0;
  virtual twirp::Result<RefreshIdleTimeoutResponse> RefreshIdleTimeout(
      const twirp::Context& ctx, const RefreshIdleTimeoutRequest& req) = 0;
  virtual twirp::Result<RestartZulResponse> RestartZul(const twirp::Context& ctx,
                                                       const RestartZulRequest& req) = 0;
  virtual twirp::Result<ScaleSystemResponse> Scale(const twirp::Context& ctx,
                                                   const ScaleSystemRequest& req) = 0;
  // Start and Stop each have their own request and response types, so either can gain fields
  // without touching the other.
  virtual twirp::Result<StartSystemResponse> Start(const twirp::Context& ctx,
                                                   const StartSystemRequest& req) = 0;
  virtual twirp::Result<StopSystemResponse> Stop(const twirp::Context& ctx, const StopSystemRequest& req) = 0;
  virtual twirp::Result<UpdateConfigTomlResponse> UpdateConfigToml(const twirp::Context& ctx,
                                                                   const UpdateConfigTomlRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedSystemService final : public SystemService {
 public:
  // Each stub override leaves its parameters unnamed, ignores them, and passes its own route name
  // to twirp::unimplemented. Because the class is final and its base is abstract, adding a pure
  // virtual member to SystemService without an override here makes this class abstract, and then
  // the make_shared in newSystemServiceServer no longer compiles.
  twirp::Result<CreateSystemResponse> Create(const twirp::Context&, const CreateSystemRequest&) override {
    // The value twirp::unimplemented returns converts to the Result of each response type, so one
    // helper serves all seventeen stubs.
    return twirp::unimplemented("Create");
  }
  twirp::Result<DestroySystemResponse> Destroy(const twirp::Context&, const DestroySystemRequest&) override {
    return twirp::unimplemented("Destroy");
  }
  twirp::Result<EditIdleTimeoutIntervalResponse> EditIdleTimeoutInterval(
      const twirp::Context&, const EditIdleTimeoutIntervalRequest&) override {
    return twirp::unimplemented("EditIdleTimeoutInterval");
  }
  twirp::Result<ExtendIdleTimeoutResponse> ExtendTimeout(const twirp::Context&,
                                                         const ExtendIdleTimeoutRequest&) override {
    // Passes the route name ExtendTimeout, not the message name ExtendIdleTimeout.
    return twirp::unimplemented("ExtendTimeout");
  }
  twirp::Result<FailSystemResponse> Fail(const twirp::Context&, const FailSystemRequest&) override {
    return twirp::unimplemented("Fail");
  }
  twirp::Result<SystemDetailsResponse> FindByName(const twirp::Context&,
                                                  const SystemFindByNameRequest&) override {
    // FindByName shares its response type with Get, so only the string passed here tells the two
    // refusals apart.
    return twirp::unimplemented("FindByName");
  }
  twirp::Result<SystemDetailsResponse> Get(const twirp::Context&, const SystemDetailsRequest&) override {
    return twirp::unimplemented("Get");
  }
  twirp::Result<GetCUConsumptionInfoResponse> GetCUConsumptionInfo(
      const twirp::Context&, const GetCUConsumptionInfoRequest&) override {
    return twirp::unimplemented("GetCUConsumptionInfo");
  }
  twirp::Result<SystemsListResponse> List(const twirp::Context&, const SystemsListRequest&) override {
    return twirp::unimplemented("List");
  }
  twirp::Result<ListStorageSystemsResponse> ListStorageSystems(const twirp::Context&,
                                                               const ListStorageSystemsRequest&) override {
    return twirp::unimplemented("ListStorageSystems");
  }
  twirp::Result<RebootSystemResponse> Reboot(const twirp::Context&, const RebootSystemRequest&) override {
    return twirp::unimplemented("Reboot");
  }
  twirp::Result<RefreshIdleTimeoutResponse> RefreshIdleTimeout(const twirp::Context&,
                                                               const RefreshIdleTimeoutRequest&) override {
    return twirp::unimplemented("RefreshIdleTimeout");
  }
  twirp::Result<RestartZulResponse> RestartZul(const twirp::Context&, const RestartZulRequest&) override {
    return twirp::unimplemented("RestartZul");
  }
  twirp::Result<ScaleSystemResponse> Scale(const twirp::Context&, const ScaleSystemRequest&) override {
    return twirp::unimplemented("Scale");
  }
  twirp::Result<StartSystemResponse> Start(const twirp::Context&, const StartSystemRequest&) override {
    return twirp::unimplemented("Start");
  }
  twirp::Result<StopSystemResponse> Stop(const twirp::Context&, const StopSystemRequest&) override {
    return twirp::unimplemented("Stop");
  }
  twirp::Result<UpdateConfigTomlResponse> UpdateConfigToml(const twirp::Context&,
                                                           const UpdateConfigTomlRequest&) override {
    // This is the last of the seventeen stubs, one for each member of SystemService and one for
    // each route in the table.
    return twirp::unimplemented("UpdateConfigToml");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<SystemService>> systemServiceRoutes();

}  // namespace corvik::rpc::v2
