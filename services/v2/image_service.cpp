/*
 * Answers the two image queries of one cloud. Each call checks that its required request fields
 * are non-empty, asks the image store for the available images and converts the records to v2
 * messages in the store's order. Neither call looks at the caller, and a store failure is returned
 * as the call's error.
 */
#include "services/v2/image_service.h"

namespace corvik::services::v2 {

namespace rpc = ::corvik::rpc::v2;

twirp::Result<rpc::ListImagesResponse> ImageService::List(const twirp::Context&,
                                                          const rpc::ListImagesRequest& req) {
  // An empty cloud is refused before any store read.
  if (req.cloud().empty()) return twirp::newError(twirp::kInvalidArgument, "Cloud must be set");
  auto images = images_.ListAvailableImages(req.cloud());
  if (!images.ok()) return images.error();
  rpc::ListImagesResponse resp;
  // Each converted message is moved into the response, one per stored image.
  for (auto& i : dao::ImageDao::ListToProtoV2(*images)) *resp.add_images() = std::move(i);
  return resp;
}

twirp::Result<rpc::FindImagesByProductAndVersionResponse>
ImageService::FindImagesByProductAndVersion(const twirp::Context&,
                                            const rpc::FindImagesByProductAndVersionRequest& req) {
  if (req.cloud().empty()) return twirp::newError(twirp::kInvalidArgument, "Cloud must be set");
  // The fields are checked in order, so a request missing both product and version reports only
  // the product.
  if (req.product().empty()) return twirp::newError(twirp::kInvalidArgument, "Product must be set");
  if (req.version().empty()) return twirp::newError(twirp::kInvalidArgument, "Version must be set");
  auto images =
      images_.ListAvailableImagesForProductWithVersion(req.cloud(), req.product(), req.version());
  if (!images.ok()) return images.error();
  rpc::FindImagesByProductAndVersionResponse resp;
  for (auto& i : dao::ImageDao::ListToProtoV2(*images)) *resp.add_images() = std::move(i);
  return resp;
}

}  // namespace corvik::services::v2
