/*
 * Maps the five InstanceTypeService operations to route names and builds its server, using the
 * unimplemented fallback when the implementation is null.
 */
#include "_proto/v_internal/instance_type_service_routes.h"

namespace corvik::rpc::v_internal {

std::vector<twirp::Route<InstanceTypeService>> instanceTypeServiceRoutes() {
  using S = InstanceTypeService;
  // Each row ties a path name to a member; generic names like "Get" are kept apart from other
  // services only by the service prefix.
  return {
      twirp::route("Get", &S::Get),
      twirp::route("Update", &S::Update),
      twirp::route("ListAll", &S::ListAll),
      twirp::route("Lock", &S::Lock),
      twirp::route("Unlock", &S::Unlock),
  };
}

twirp::TwirpServerPtr newInstanceTypeServiceServer(std::shared_ptr<InstanceTypeService> impl,
                                                   twirp::ServerHooksPtr hooks) {
  if (!impl) impl = std::make_shared<UnimplementedInstanceTypeService>();
  return twirp::makeServer<InstanceTypeService>(
      "api.brisel.corvik.internal.InstanceTypeService", std::move(impl), instanceTypeServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v_internal
