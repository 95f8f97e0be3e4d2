/*
 * Builds TagService's route table, whose only route is List, and the factory that mounts it as
 * "ai.brisel.corvik.v2.TagService", using the unimplemented stub when impl is null.
 */
#include "_proto/v2/tag_service_routes.h"

namespace corvik::rpc::v2 {

std::vector<twirp::Route<TagService>> tagServiceRoutes() {
  using S = TagService;
  return {
      twirp::route("List", &S::List),
  };
}

twirp::TwirpServerPtr newTagServiceServer(std::shared_ptr<TagService> impl, twirp::ServerHooksPtr hooks) {
  if (!impl) impl = std::make_shared<UnimplementedTagService>();
  return twirp::makeServer<TagService>(
      "ai.brisel.corvik.v2.TagService", std::move(impl), tagServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v2
