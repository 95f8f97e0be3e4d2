#pragma once
// InstanceTypeService of the public interface (v2/instance_type_service.proto): the interface that
// its implementation provides, one operation per RPC method, and the route table that serves it.
// Each operation gets the request context (with the caller, behind the request authentication) and
// the decoded request, and gives the response or an RPC error; any other failure it returns is
// answered as "internal".

#include <memory>
#include <vector>

#include "_proto/v2/servers.h"
#include "twirp/server.h"
#include "v2/instance_type_service.pb.h"

namespace corvik::rpc::v2 {

using FindInstanceTypesByTextRequest = ::ai::brisel::corvik::v2::FindInstanceTypesByTextRequest;
using FindInstanceTypesByTextResponse = ::ai::brisel::corvik::v2::FindInstanceTypesByTextResponse;
using ListInstanceTypesRequest = ::ai::brisel::corvik::v2::ListInstanceTypesRequest;
using ListInstanceTypesResponse = ::ai::brisel::corvik::v2::ListInstanceTypesResponse;

class InstanceTypeService {
 public:
  virtual ~InstanceTypeService() = default;
  virtual twirp::Result<FindInstanceTypesByTextResponse> FindByText(
      const twirp::Context& ctx, const FindInstanceTypesByTextRequest& req) = 0;
  virtual twirp::Result<ListInstanceTypesResponse> List(const twirp::Context& ctx,
                                                        const ListInstanceTypesRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedInstanceTypeService final : public InstanceTypeService {
 public:
  twirp::Result<FindInstanceTypesByTextResponse> FindByText(const twirp::Context&,
                                                            const FindInstanceTypesByTextRequest&) override {
    return twirp::unimplemented("FindByText");
  }
  twirp::Result<ListInstanceTypesResponse> List(const twirp::Context&,
                                                const ListInstanceTypesRequest&) override {
    return twirp::unimplemented("List");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<InstanceTypeService>> instanceTypeServiceRoutes();

}  // namespace corvik::rpc::v2
