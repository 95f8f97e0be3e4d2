#pragma once
// Administrators curate the machine images of each cloud: list, lock, unlock, build and delete.
// Every signed-in user reads the products an image may be built for.

#include "internal/db/dao/image.h"
#include "v_internal/image_service.twirp.h"
#include "work/enqueuer.h"

namespace corvik::services::v_internal {

class ImageService final : public rpc::v_internal::ImageService {
 public:
  // `enqueuer` queues the build and delete jobs.
  ImageService(const dao::ImageDao& images, work::Enqueuer& enqueuer)
      : images_(images), enqueuer_(enqueuer) {}

  twirp::Result<rpc::v_internal::GetCreateFormDataResponse> GetCreateFormData(
      const twirp::Context& ctx, const rpc::v_internal::GetCreateFormDataRequest& req) override;
  twirp::Result<rpc::v_internal::ImageListResponse> ListAll(
      const twirp::Context& ctx, const rpc::v_internal::ImageListRequest& req) override;
  twirp::Result<rpc::v_internal::ImageLockResponse> Lock(
      const twirp::Context& ctx, const rpc::v_internal::ImageLockRequest& req) override;
  twirp::Result<rpc::v_internal::ImageUnlockResponse> Unlock(
      const twirp::Context& ctx, const rpc::v_internal::ImageUnlockRequest& req) override;
  twirp::Result<rpc::v_internal::BuildImageResponse> Build(
      const twirp::Context& ctx, const rpc::v_internal::BuildImageRequest& req) override;
  twirp::Result<rpc::v_internal::ImageDeleteResponse> Delete(
      const twirp::Context& ctx, const rpc::v_internal::ImageDeleteRequest& req) override;

 private:
  // The image, or the failure for an id that matches none.
  Result<dao::ImageDO> find(const std::string& id) const;

  const dao::ImageDao& images_;
  work::Enqueuer& enqueuer_;
};

}  // namespace corvik::services::v_internal
