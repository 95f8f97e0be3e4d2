/*
 * Builds SystemService's route table of seventeen methods and the factory that mounts it under the
 * public package's service name. Each route pairs the method name used in the URL path with the
 * interface member it calls.
 */
#include "_proto/v2/system_service_routes.h"

namespace corvik::rpc::v2 {

std::vector<twirp::Route<SystemService>> systemServiceRoutes() {
  using S = SystemService;
  // The name string, not the member, is what clients call; ExtendTimeout's route name matches its
  // member, although its request and response messages are named ExtendIdleTimeout.
  return {
      twirp::route("Create", &S::Create),
      twirp::route("Get", &S::Get),
      twirp::route("FindByName", &S::FindByName),
      twirp::route("List", &S::List),
      twirp::route("ListStorageSystems", &S::ListStorageSystems),
      twirp::route("Start", &S::Start),
      twirp::route("Stop", &S::Stop),
      twirp::route("Reboot", &S::Reboot),
      twirp::route("RestartZul", &S::RestartZul),
      twirp::route("Fail", &S::Fail),
      twirp::route("Scale", &S::Scale),
      twirp::route("Destroy", &S::Destroy),
      twirp::route("RefreshIdleTimeout", &S::RefreshIdleTimeout),
      twirp::route("ExtendTimeout", &S::ExtendTimeout),
      twirp::route("EditIdleTimeoutInterval", &S::EditIdleTimeoutInterval),
      twirp::route("UpdateConfigToml", &S::UpdateConfigToml),
      twirp::route("GetCUConsumptionInfo", &S::GetCUConsumptionInfo),
  };
}

twirp::TwirpServerPtr newSystemServiceServer(std::shared_ptr<SystemService> impl,
                                             twirp::ServerHooksPtr hooks) {
  // With a null impl, every one of the seventeen routes answers unimplemented.
  if (!impl) impl = std::make_shared<UnimplementedSystemService>();
  return twirp::makeServer<SystemService>(
      "ai.brisel.corvik.v2.SystemService", std::move(impl), systemServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v2
