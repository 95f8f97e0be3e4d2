#pragma once
// The RPC servers of the public interface (package "ai.brisel.corvik.v2"), one per service, as the
// wiring mounts them: each serves POST "/twirp/ai.brisel.corvik.v2.<Service>/<Method>" from its
// route table (<service>_routes.cpp) and calls the given implementation. A null implementation
// answers every method with the error "unimplemented". Start-up passes no hooks.

#include <memory>

#include "twirp/hooks.h"
#include "twirp/twirp_server.h"

namespace corvik::rpc::v2 {

class ImageService;
class InstanceTypeService;
class LoginService;
class SystemService;
class TagService;

twirp::TwirpServerPtr newImageServiceServer(std::shared_ptr<ImageService> impl,
                                            twirp::ServerHooksPtr hooks = nullptr);
twirp::TwirpServerPtr newInstanceTypeServiceServer(std::shared_ptr<InstanceTypeService> impl,
                                                   twirp::ServerHooksPtr hooks = nullptr);
twirp::TwirpServerPtr newLoginServiceServer(std::shared_ptr<LoginService> impl,
                                            twirp::ServerHooksPtr hooks = nullptr);
twirp::TwirpServerPtr newSystemServiceServer(std::shared_ptr<SystemService> impl,
                                             twirp::ServerHooksPtr hooks = nullptr);
twirp::TwirpServerPtr newTagServiceServer(std::shared_ptr<TagService> impl,
                                          twirp::ServerHooksPtr hooks = nullptr);

}  // namespace corvik::rpc::v2
