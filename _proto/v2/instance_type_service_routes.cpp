/*
 * Builds InstanceTypeService's route table, pairing each RPC method name with the member that
 * serves it, and the factory that mounts that table under the service's full protobuf name.
 */
#include "_proto/v2/instance_type_service_routes.h"

namespace corvik::rpc::v2 {

std::vector<twirp::Route<InstanceTypeService>> instanceTypeServiceRoutes() {
  using S = InstanceTypeService;
  return {
      twirp::route("List", &S::List),
      twirp::route("FindByText", &S::FindByText),
  };
}

twirp::TwirpServerPtr newInstanceTypeServiceServer(std::shared_ptr<InstanceTypeService> impl,
                                                   twirp::ServerHooksPtr hooks) {
  // A null impl is replaced by the stub that answers every method with unimplemented.
  if (!impl) impl = std::make_shared<UnimplementedInstanceTypeService>();
  return twirp::makeServer<InstanceTypeService>(
      "ai.brisel.corvik.v2.InstanceTypeService", std::move(impl), instanceTypeServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v2
