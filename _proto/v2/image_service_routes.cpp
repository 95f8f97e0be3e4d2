/*
 * Builds ImageService's route table, pairing each method name with its member function, and the
 * server factory that mounts that table under the service's full name.
 */
#include "_proto/v2/image_service_routes.h"

namespace corvik::rpc::v2 {

std::vector<twirp::Route<ImageService>> imageServiceRoutes() {
  using S = ImageService;
  return {
      twirp::route("List", &S::List),
      twirp::route("FindImagesByProductAndVersion", &S::FindImagesByProductAndVersion),
  };
}

twirp::TwirpServerPtr newImageServiceServer(std::shared_ptr<ImageService> impl, twirp::ServerHooksPtr hooks) {
  // A null impl becomes the stub, so no route calls through a null pointer.
  if (!impl) impl = std::make_shared<UnimplementedImageService>();
  return twirp::makeServer<ImageService>(
      "ai.brisel.corvik.v2.ImageService", std::move(impl), imageServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v2
