#pragma once
// ImageService of the internal interface (v_internal/image_service.proto): the interface that its
// implementation provides, one operation per RPC method, and the route table that serves it. Each
// operation gets the request context (with the caller, behind the request authentication) and the
// decoded request, and gives the response or an RPC error; any other failure it returns is answered
// as "internal".

#include <memory>
#include <vector>

#include "_proto/v_internal/servers.h"
#include "twirp/server.h"
#include "v_internal/image_service.pb.h"

namespace corvik::rpc::v_internal {

using BuildImageRequest = ::api::brisel::corvik::internal::BuildImageRequest;
using BuildImageResponse = ::api::brisel::corvik::internal::BuildImageResponse;
using GetCreateFormDataRequest = ::api::brisel::corvik::internal::GetCreateFormDataRequest;
using GetCreateFormDataResponse = ::api::brisel::corvik::internal::GetCreateFormDataResponse;
using ImageDeleteRequest = ::api::brisel::corvik::internal::ImageDeleteRequest;
using ImageDeleteResponse = ::api::brisel::corvik::internal::ImageDeleteResponse;
using ImageListRequest = ::api::brisel::corvik::internal::ImageListRequest;
using ImageListResponse = ::api::brisel::corvik::internal::ImageListResponse;
using ImageLockRequest = ::api::brisel::corvik::internal::ImageLockRequest;
using ImageLockResponse = ::api::brisel::corvik::internal::ImageLockResponse;
using ImageUnlockRequest = ::api::brisel::corvik::internal::ImageUnlockRequest;
using ImageUnlockResponse = ::api::brisel::corvik::internal::ImageUnlockResponse;

class ImageService {
 public:
  virtual ~ImageService() = default;
  virtual twirp::Result<BuildImageResponse> Build(const twirp::Context& ctx,
                                                  const BuildImageRequest& req) = 0;
  virtual twirp::Result<ImageDeleteResponse> Delete(const twirp::Context& ctx,
                                                    const ImageDeleteRequest& req) = 0;
  virtual twirp::Result<GetCreateFormDataResponse> GetCreateFormData(const twirp::Context& ctx,
                                                                     const GetCreateFormDataRequest& req) = 0;
  virtual twirp::Result<ImageListResponse> ListAll(const twirp::Context& ctx,
                                                   const ImageListRequest& req) = 0;
  virtual twirp::Result<ImageLockResponse> Lock(const twirp::Context& ctx, const ImageLockRequest& req) = 0;
  virtual twirp::Result<ImageUnlockResponse> Unlock(const twirp::Context& ctx,
                                                    const ImageUnlockRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedImageService final : public ImageService {
 public:
  twirp::Result<BuildImageResponse> Build(const twirp::Context&, const BuildImageRequest&) override {
    return twirp::unimplemented("Build");
  }
  twirp::Result<ImageDeleteResponse> Delete(const twirp::Context&, const ImageDeleteRequest&) override {
    return twirp::unimplemented("Delete");
  }
  twirp::Result<GetCreateFormDataResponse> GetCreateFormData(const twirp::Context&,
                                                             const GetCreateFormDataRequest&) override {
    return twirp::unimplemented("GetCreateFormData");
  }
  twirp::Result<ImageListResponse> ListAll(const twirp::Context&, const ImageListRequest&) override {
    return twirp::unimplemented("ListAll");
  }
  twirp::Result<ImageLockResponse> Lock(const twirp::Context&, const ImageLockRequest&) override {
    return twirp::unimplemented("Lock");
  }
  twirp::Result<ImageUnlockResponse> Unlock(const twirp::Context&, const ImageUnlockRequest&) override {
    return twirp::unimplemented("Unlock");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<ImageService>> imageServiceRoutes();

}  // namespace corvik::rpc::v_internal
