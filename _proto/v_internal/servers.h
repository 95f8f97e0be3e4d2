#pragma once
// The RPC servers of the internal interface (package "api.brisel.corvik.internal"), one per service,
// as the wiring mounts them: each serves POST "/twirp/api.brisel.corvik.internal.<Service>/<Method>"
// from its route table (<service>_routes.cpp) and calls the given implementation. A null
// implementation answers every method with the error "unimplemented". Start-up passes no hooks.

#include <memory>

#include "twirp/hooks.h"
#include "twirp/twirp_server.h"

namespace corvik::rpc::v_internal {

class AlertService;
class BuildInfoService;
class ConfigService;
class ImageService;
class InstanceTypeService;
class LoginService;
class LogsService;
class SystemService;
class TagsService;
class UpdateService;
class UserService;

twirp::TwirpServerPtr newAlertServiceServer(std::shared_ptr<AlertService> impl,
                                            twirp::ServerHooksPtr hooks = nullptr);
twirp::TwirpServerPtr newBuildInfoServiceServer(std::shared_ptr<BuildInfoService> impl,
                                                twirp::ServerHooksPtr hooks = nullptr);
twirp::TwirpServerPtr newConfigServiceServer(std::shared_ptr<ConfigService> impl,
                                             twirp::ServerHooksPtr hooks = nullptr);
twirp::TwirpServerPtr newImageServiceServer(std::shared_ptr<ImageService> impl,
                                            twirp::ServerHooksPtr hooks = nullptr);
twirp::TwirpServerPtr newInstanceTypeServiceServer(std::shared_ptr<InstanceTypeService> impl,
                                                   twirp::ServerHooksPtr hooks = nullptr);
twirp::TwirpServerPtr newLoginServiceServer(std::shared_ptr<LoginService> impl,
                                            twirp::ServerHooksPtr hooks = nullptr);
twirp::TwirpServerPtr newLogsServiceServer(std::shared_ptr<LogsService> impl,
                                           twirp::ServerHooksPtr hooks = nullptr);
twirp::TwirpServerPtr newSystemServiceServer(std::shared_ptr<SystemService> impl,
                                             twirp::ServerHooksPtr hooks = nullptr);
twirp::TwirpServerPtr newTagsServiceServer(std::shared_ptr<TagsService> impl,
                                           twirp::ServerHooksPtr hooks = nullptr);
twirp::TwirpServerPtr newUpdateServiceServer(std::shared_ptr<UpdateService> impl,
                                             twirp::ServerHooksPtr hooks = nullptr);
twirp::TwirpServerPtr newUserServiceServer(std::shared_ptr<UserService> impl,
                                           twirp::ServerHooksPtr hooks = nullptr);

}  // namespace corvik::rpc::v_internal
