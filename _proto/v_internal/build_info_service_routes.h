#pragma once
// BuildInfoService of the internal interface (v_internal/build_info_service.proto): the interface
// that its implementation provides, one operation per RPC method, and the route table that serves
// it. Each operation gets the request context (with the caller, behind the request authentication)
// and the decoded request, and gives the response or an RPC error; any other failure it returns is
// answered as "internal".

#include <memory>
#include <vector>

#include "_proto/v_internal/servers.h"
#include "twirp/server.h"
#include "v_internal/build_info_service.pb.h"

namespace corvik::rpc::v_internal {

using BuildInfoRequest = ::api::brisel::corvik::internal::BuildInfoRequest;
using BuildInfoResponse = ::api::brisel::corvik::internal::BuildInfoResponse;

class BuildInfoService {
 public:
  virtual ~BuildInfoService() = default;
  virtual twirp::Result<BuildInfoResponse> BuildInfo(const twirp::Context& ctx,
                                                     const BuildInfoRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedBuildInfoService final : public BuildInfoService {
 public:
  twirp::Result<BuildInfoResponse> BuildInfo(const twirp::Context&, const BuildInfoRequest&) override {
    return twirp::unimplemented("BuildInfo");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<BuildInfoService>> buildInfoServiceRoutes();

}  // namespace corvik::rpc::v_internal
