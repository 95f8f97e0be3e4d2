#pragma once
// LogsService of the internal interface (v_internal/logs_service.proto): the interface that its
// implementation provides, one operation per RPC method, and the route table that serves it. Each
// operation gets the request context (with the caller, behind the request authentication) and the
// decoded request, and gives the response or an RPC error; any other failure it returns is answered
// as "internal".

#include <memory>
#include <vector>

#include "_proto/v_internal/servers.h"
#include "twirp/server.h"
#include "v_internal/logs_service.pb.h"

namespace corvik::rpc::v_internal {

using LogsListRequest = ::api::brisel::corvik::internal::LogsListRequest;
using LogsListResponse = ::api::brisel::corvik::internal::LogsListResponse;

class LogsService {
 public:
  virtual ~LogsService() = default;
  virtual twirp::Result<LogsListResponse> List(const twirp::Context& ctx, const LogsListRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedLogsService final : public LogsService {
 public:
  twirp::Result<LogsListResponse> List(const twirp::Context&, const LogsListRequest&) override {
    return twirp::unimplemented("List");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<LogsService>> logsServiceRoutes();

}  // namespace corvik::rpc::v_internal
