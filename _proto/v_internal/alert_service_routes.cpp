/*
 * Builds the internal package's AlertService route table, List then Dismiss, each paired with its
 * member, and the factory that mounts it under "api.brisel.corvik.internal.AlertService".
 */
#include "_proto/v_internal/alert_service_routes.h"

namespace corvik::rpc::v_internal {

std::vector<twirp::Route<AlertService>> alertServiceRoutes() {
  using S = AlertService;
  return {
      twirp::route("List", &S::List),
      twirp::route("Dismiss", &S::Dismiss),
  };
}

twirp::TwirpServerPtr newAlertServiceServer(std::shared_ptr<AlertService> impl, twirp::ServerHooksPtr hooks) {
  // A null impl is replaced by the stub that answers unimplemented.
  if (!impl) impl = std::make_shared<UnimplementedAlertService>();
  return twirp::makeServer<AlertService>(
      "api.brisel.corvik.internal.AlertService", std::move(impl), alertServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v_internal
