/*
 * Implements the admin image RPCs on top of the image DAO and the job enqueuer. Every method
 * except GetCreateFormData first requires the admin operation right. Build and Delete look the
 * image up through find and hand the DAO and enqueuer to the image record's own Build or Delete,
 * while Lock and Unlock go straight to the DAO by id.
 */
#include "services/v_internal/image_service.h"

#include "internal/corvik_logs/log.h"
#include "internal/validations/catalogue.h"
#include "services/v_internal/rights.h"

namespace corvik::services::v_internal {

namespace in = rpc::v_internal;

twirp::Result<in::GetCreateFormDataResponse> ImageService::GetCreateFormData(
    const twirp::Context&, const in::GetCreateFormDataRequest&) {
  in::GetCreateFormDataResponse resp;
  // No rights check here: the list comes from validations::kKnownProducts, with each entry's id as
  // the option value and its label as the shown text.
  for (const auto& p : validations::kKnownProducts) {
    auto* product = resp.add_products();
    product->set_value(p.id);
    product->set_label(p.label);
  }
  return resp;
}

twirp::Result<in::ImageListResponse> ImageService::ListAll(const twirp::Context& ctx,
                                                           const in::ImageListRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  // An empty cloud is refused before any database read.
  if (req.cloud().empty()) return twirp::newError(twirp::kFailedPrecondition, "cloud must be set");
  auto images = images_.ListAllForCloud(false, req.cloud());
  if (!images.ok()) return images.error();
  in::ImageListResponse resp;
  for (auto& i : dao::ImageDao::ListToProto(*images)) *resp.add_images() = std::move(i);
  return resp;
}

twirp::Result<in::ImageLockResponse> ImageService::Lock(const twirp::Context& ctx,
                                                        const in::ImageLockRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  // Whatever the image's status; an unknown id changes nothing and still succeeds.
  if (Status st = images_.LockById(req.id()); !st.ok()) return st.error();
  return in::ImageLockResponse();
}

twirp::Result<in::ImageUnlockResponse> ImageService::Unlock(const twirp::Context& ctx,
                                                            const in::ImageUnlockRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  // Unlike Build and Delete, no lookup precedes this call.
  if (Status st = images_.UnlockById(req.id()); !st.ok()) return st.error();
  return in::ImageUnlockResponse();
}

twirp::Result<in::BuildImageResponse> ImageService::Build(const twirp::Context& ctx,
                                                          const in::BuildImageRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  // Looking the image up first turns an unknown id into a "cannot find image with id ..." error
  // before anything is queued.
  auto image = find(req.id());
  if (!image.ok()) return image.error();
  if (Status st = image->Build(images_, enqueuer_); !st.ok()) return st.error();
  return in::BuildImageResponse();
}

twirp::Result<in::ImageDeleteResponse> ImageService::Delete(const twirp::Context& ctx,
                                                            const in::ImageDeleteRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  auto image = find(req.id());
  if (!image.ok()) return image.error();
  if (Status st = image->Delete(images_, enqueuer_); !st.ok()) return st.error();
  return in::ImageDeleteResponse();
}

Result<dao::ImageDO> ImageService::find(const std::string& id) const {
  auto image = images_.FindById(id);
  if (!image.ok()) return image.error();
  // FindById separates a failed read (error) from a missing row (empty optional); only the latter
  // is logged here with the id.
  if (!image->has_value()) {
    log::error().str("imageId", id).msg("Cannot find image");
    return fail("cannot find image with id " + id);
  }
  return std::move(**image);
}

}  // namespace corvik::services::v_internal
