/*
 * Binds each of the four ConfigService operations to its route name and wraps an implementation in
 * a server under the full service name.
 */
#include "_proto/v_internal/config_service_routes.h"

namespace corvik::rpc::v_internal {

std::vector<twirp::Route<ConfigService>> configServiceRoutes() {
  using S = ConfigService;
  // Each string becomes the last path segment, so changing it changes the URL clients must call
  // even if the member name stays the same.
  return {
      twirp::route("GetAzureAuthConfig", &S::GetAzureAuthConfig),
      twirp::route("GetAwsCognitoAuthConfig", &S::GetAwsCognitoAuthConfig),
      twirp::route("GetEnabledClouds", &S::GetEnabledClouds),
      twirp::route("GetPythonClientUrl", &S::GetPythonClientUrl),
  };
}

twirp::TwirpServerPtr newConfigServiceServer(std::shared_ptr<ConfigService> impl,
                                             twirp::ServerHooksPtr hooks) {
  if (!impl) impl = std::make_shared<UnimplementedConfigService>();
  return twirp::makeServer<ConfigService>(
      "api.brisel.corvik.internal.ConfigService", std::move(impl), configServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v_internal
