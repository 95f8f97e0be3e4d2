/*
 * Maps the seven SystemService operations to route names and builds the server, so each listed
 * route name resolves to one member of the implementation.
 */
#include "_proto/v_internal/system_service_routes.h"

namespace corvik::rpc::v_internal {

std::vector<twirp::Route<SystemService>> systemServiceRoutes() {
  using S = SystemService;
  // The table, not the header's alphabetical declaration order, decides which route name reaches
  // which member.
  return {
      twirp::route("ListAll", &S::ListAll),
      twirp::route("GetCreateFormData", &S::GetCreateFormData),
      twirp::route("GetScaleFormData", &S::GetScaleFormData),
      twirp::route("ForceDestroy", &S::ForceDestroy),
      twirp::route("ListAllModels", &S::ListAllModels),
      twirp::route("GetDefaultConfigToml", &S::GetDefaultConfigToml),
      twirp::route("UpdateDefaultConfigToml", &S::UpdateDefaultConfigToml),
  };
}

twirp::TwirpServerPtr newSystemServiceServer(std::shared_ptr<SystemService> impl,
                                             twirp::ServerHooksPtr hooks) {
  // A null impl still yields a working server whose every call answers "unimplemented".
  if (!impl) impl = std::make_shared<UnimplementedSystemService>();
  return twirp::makeServer<SystemService>(
      "api.brisel.corvik.internal.SystemService", std::move(impl), systemServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v_internal
