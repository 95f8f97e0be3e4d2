#pragma once
// AlertService of the internal interface (v_internal/alert_service.proto): the interface that its
// implementation provides, one operation per RPC method, and the route table that serves it. Each
// operation gets the request context (with the caller, behind the request authentication) and the
// decoded request, and gives the response or an RPC error; any other failure it returns is answered
// as "internal".

#include <memory>
#include <vector>

#include "_proto/v_internal/servers.h"
#include "twirp/server.h"
#include "v_internal/alert_service.pb.h"

namespace corvik::rpc::v_internal {

using DismissAlertRequest = ::api::brisel::corvik::internal::DismissAlertRequest;
using DismissAlertResponse = ::api::brisel::corvik::internal::DismissAlertResponse;
using ListAlertsRequest = ::api::brisel::corvik::internal::ListAlertsRequest;
using ListAlertsResponse = ::api::brisel::corvik::internal::ListAlertsResponse;

class AlertService {
 public:
  virtual ~AlertService() = default;
  virtual twirp::Result<DismissAlertResponse> Dismiss(const twirp::Context& ctx,
                                                      const DismissAlertRequest& req) = 0;
  virtual twirp::Result<ListAlertsResponse> List(const twirp::Context& ctx, const ListAlertsRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedAlertService final : public AlertService {
 public:
  twirp::Result<DismissAlertResponse> Dismiss(const twirp::Context&, const DismissAlertRequest&) override {
    return twirp::unimplemented("Dismiss");
  }
  twirp::Result<ListAlertsResponse> List(const twirp::Context&, const ListAlertsRequest&) override {
    return twirp::unimplemented("List");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<AlertService>> alertServiceRoutes();

}  // namespace corvik::rpc::v_internal
