/*
 * Builds the UserService route table, which binds each of its seven RPC method names to a member
 * function. It then creates the server under the fully qualified service name, using an
 * "unimplemented" stub when no implementation is given.
 */
#include "_proto/v_internal/user_service_routes.h"

namespace corvik::rpc::v_internal {

std::vector<twirp::Route<UserService>> userServiceRoutes() {
  using S = UserService;
  // The "Delete" route serves Delete, which takes the UserDestroy request and response types.
  return {
      twirp::route("ListAll", &S::ListAll),
      twirp::route("Lock", &S::Lock),
      twirp::route("Unlock", &S::Unlock),
      twirp::route("Delete", &S::Delete),
      twirp::route("Get", &S::Get),
      twirp::route("Update", &S::Update),
      twirp::route("ApiKeys", &S::ApiKeys),
  };
}

twirp::TwirpServerPtr newUserServiceServer(std::shared_ptr<UserService> impl, twirp::ServerHooksPtr hooks) {
  // A null implementation becomes the stub, so every route still answers, with "unimplemented".
  if (!impl) impl = std::make_shared<UnimplementedUserService>();
  return twirp::makeServer<UserService>(
      "api.brisel.corvik.internal.UserService", std::move(impl), userServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v_internal
