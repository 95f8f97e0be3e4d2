/*
 * Builds the TagsService route table, which binds each RPC method name to its member function. It
 * then creates the server under the fully qualified service name, using a stub when no
 * implementation is given.
 */
#include "_proto/v_internal/tags_service_routes.h"

namespace corvik::rpc::v_internal {

// Route names are the method names callers use; the rows follow the schema's order.
std::vector<twirp::Route<TagsService>> tagsServiceRoutes() {
  using S = TagsService;
  return {
      twirp::route("GetTag", &S::GetTag),
      twirp::route("Create", &S::Create),
      twirp::route("Update", &S::Update),
      twirp::route("Delete", &S::Delete),
  };
}

twirp::TwirpServerPtr newTagsServiceServer(std::shared_ptr<TagsService> impl, twirp::ServerHooksPtr hooks) {
  // A null implementation becomes the stub, so every route still answers, with "unimplemented".
  if (!impl) impl = std::make_shared<UnimplementedTagsService>();
  return twirp::makeServer<TagsService>(
      "api.brisel.corvik.internal.TagsService", std::move(impl), tagsServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v_internal
