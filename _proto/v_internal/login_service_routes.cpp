/*
 * Maps the five LoginService operations to route names and builds its server, with the
 * unimplemented fallback for a null implementation.
 */
#include "_proto/v_internal/login_service_routes.h"

namespace corvik::rpc::v_internal {

std::vector<twirp::Route<LoginService>> loginServiceRoutes() {
  using S = LoginService;
  // The four login routes all return LoginResponse and differ only in request type, so the route
  // strings are what tell them apart in the request path.
  return {
      twirp::route("GetAvailableLoginMethods", &S::GetAvailableLoginMethods),
      twirp::route("LoginWithAzureAD", &S::LoginWithAzureAD),
      twirp::route("LoginWithLDAP", &S::LoginWithLDAP),
      twirp::route("LoginWithActiveDirectory", &S::LoginWithActiveDirectory),
      twirp::route("LoginWithAwsCognito", &S::LoginWithAwsCognito),
  };
}

twirp::TwirpServerPtr newLoginServiceServer(std::shared_ptr<LoginService> impl, twirp::ServerHooksPtr hooks) {
  if (!impl) impl = std::make_shared<UnimplementedLoginService>();
  return twirp::makeServer<LoginService>(
      "api.brisel.corvik.internal.LoginService", std::move(impl), loginServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v_internal
