#pragma once
// ImageService of the public interface (v2/image_service.proto): the interface that its
// implementation provides, one operation per RPC method, and the route table that serves it. Each
// operation gets the request context (with the caller, behind the request authentication) and the
// decoded request, and gives the response or an RPC error; any other failure it returns is answered
// as "internal".

#include <memory>
#include <vector>

#include "_proto/v2/servers.h"
#include "twirp/server.h"
#include "v2/image_service.pb.h"

namespace corvik::rpc::v2 {

using FindImagesByProductAndVersionRequest = ::ai::brisel::corvik::v2::FindImagesByProductAndVersionRequest;
using FindImagesByProductAndVersionResponse = ::ai::brisel::corvik::v2::FindImagesByProductAndVersionResponse;
using ListImagesRequest = ::ai::brisel::corvik::v2::ListImagesRequest;
using ListImagesResponse = ::ai::brisel::corvik::v2::ListImagesResponse;

class ImageService {
 public:
  virtual ~ImageService() = default;
  virtual twirp::Result<FindImagesByProductAndVersionResponse> FindImagesByProductAndVersion(
      const twirp::Context& ctx, const FindImagesByProductAndVersionRequest& req) = 0;
  virtual twirp::Result<ListImagesResponse> List(const twirp::Context& ctx, const ListImagesRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedImageService final : public ImageService {
 public:
  twirp::Result<FindImagesByProductAndVersionResponse> FindImagesByProductAndVersion(
      const twirp::Context&, const FindImagesByProductAndVersionRequest&) override {
    return twirp::unimplemented("FindImagesByProductAndVersion");
  }
  twirp::Result<ListImagesResponse> List(const twirp::Context&, const ListImagesRequest&) override {
    return twirp::unimplemented("List");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<ImageService>> imageServiceRoutes();

}  // namespace corvik::rpc::v2
