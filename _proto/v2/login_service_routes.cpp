/*
 * Builds LoginService's one-entry route table and the factory that serves it under
 * "ai.brisel.corvik.v2.LoginService", substituting the unimplemented stub for a null impl.
 */
#include "_proto/v2/login_service_routes.h"

namespace corvik::rpc::v2 {

std::vector<twirp::Route<LoginService>> loginServiceRoutes() {
  using S = LoginService;
  return {
      twirp::route("LoginWithApiKeys", &S::LoginWithApiKeys),
  };
}

twirp::TwirpServerPtr newLoginServiceServer(std::shared_ptr<LoginService> impl, twirp::ServerHooksPtr hooks) {
  if (!impl) impl = std::make_shared<UnimplementedLoginService>();
  return twirp::makeServer<LoginService>(
      "ai.brisel.corvik.v2.LoginService", std::move(impl), loginServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v2
