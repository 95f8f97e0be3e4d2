/*
 * Builds the UpdateService route table, which binds each RPC method name to its member function.
 * It then creates the server under the fully qualified service name, using an "unimplemented" stub
 * when no implementation is given.
 */
#include "_proto/v_internal/update_service_routes.h"

namespace corvik::rpc::v_internal {

// The route named "Get" serves Get, which answers with a Plan rather than a response message.
std::vector<twirp::Route<UpdateService>> updateServiceRoutes() {
  using S = UpdateService;
  return {
      twirp::route("Create", &S::Create),
      twirp::route("Get", &S::Get),
      twirp::route("Cancel", &S::Cancel),
      twirp::route("Apply", &S::Apply),
  };
}

twirp::TwirpServerPtr newUpdateServiceServer(std::shared_ptr<UpdateService> impl,
                                             twirp::ServerHooksPtr hooks) {
  // A null implementation becomes the stub, so every route still answers, with "unimplemented".
  if (!impl) impl = std::make_shared<UnimplementedUpdateService>();
  return twirp::makeServer<UpdateService>(
      "api.brisel.corvik.internal.UpdateService", std::move(impl), updateServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v_internal
