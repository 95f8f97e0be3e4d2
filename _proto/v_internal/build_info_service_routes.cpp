/*
 * Builds the route table for BuildInfoService and the server that serves it, falling back to the
 * all-unimplemented implementation when no implementation is given.
 */
#include "_proto/v_internal/build_info_service_routes.h"

namespace corvik::rpc::v_internal {

std::vector<twirp::Route<BuildInfoService>> buildInfoServiceRoutes() {
  using S = BuildInfoService;
  return {
      twirp::route("BuildInfo", &S::BuildInfo),
  };
}

twirp::TwirpServerPtr newBuildInfoServiceServer(std::shared_ptr<BuildInfoService> impl,
                                                twirp::ServerHooksPtr hooks) {
  // A null impl is replaced so every route still has an object to call.
  if (!impl) impl = std::make_shared<UnimplementedBuildInfoService>();
  return twirp::makeServer<BuildInfoService>(
      "api.brisel.corvik.internal.BuildInfoService", std::move(impl), buildInfoServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v_internal
