/*
 * Maps the six ImageService operations to route names and builds a server for an implementation,
 * or for the unimplemented fallback when given null.
 */
#include "_proto/v_internal/image_service_routes.h"

namespace corvik::rpc::v_internal {

std::vector<twirp::Route<ImageService>> imageServiceRoutes() {
  using S = ImageService;
  return {
      twirp::route("Build", &S::Build),
      twirp::route("ListAll", &S::ListAll),
      twirp::route("Lock", &S::Lock),
      twirp::route("Unlock", &S::Unlock),
      twirp::route("Delete", &S::Delete),
      twirp::route("GetCreateFormData", &S::GetCreateFormData),
  };
}

twirp::TwirpServerPtr newImageServiceServer(std::shared_ptr<ImageService> impl, twirp::ServerHooksPtr hooks) {
  if (!impl) impl = std::make_shared<UnimplementedImageService>();
  // The full service name forms the first path segment, so "Lock" here is reached at a different
  // URL than InstanceTypeService's "Lock".
  return twirp::makeServer<ImageService>(
      "api.brisel.corvik.internal.ImageService", std::move(impl), imageServiceRoutes(),
      std::move(hooks));
}

}  // namespace corvik::rpc::v_internal
