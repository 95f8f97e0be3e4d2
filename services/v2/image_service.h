#pragma once
// The public image service: the images that can be launched in a cloud.

#include "internal/db/dao/image.h"
#include "v2/image_service.twirp.h"

namespace corvik::services::v2 {

class ImageService : public ::corvik::rpc::v2::ImageService {
 public:
  explicit ImageService(const dao::ImageDao& images) : images_(images) {}

  twirp::Result<::corvik::rpc::v2::ListImagesResponse> List(
      const twirp::Context& ctx, const ::corvik::rpc::v2::ListImagesRequest& req) override;
  twirp::Result<::corvik::rpc::v2::FindImagesByProductAndVersionResponse>
  FindImagesByProductAndVersion(
      const twirp::Context& ctx,
      const ::corvik::rpc::v2::FindImagesByProductAndVersionRequest& req) override;

 private:
  const dao::ImageDao& images_;
};

}  // namespace corvik::services::v2
