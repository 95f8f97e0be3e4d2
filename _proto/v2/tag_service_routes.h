#pragma once
// TagService of the public interface (v2/tag_service.proto): the interface that its implementation
// provides, one operation per RPC method, and the route table that serves it. Each operation gets
// the request context (with the caller, behind the request authentication) and the decoded request,
// and gives the response or an RPC error; any other failure it returns is answered as "internal".

#include <memory>
#include <vector>

#include "_proto/v2/servers.h"
#include "twirp/server.h"
#include "v2/tag_service.pb.h"

namespace corvik::rpc::v2 {

using TagsListRequest = ::ai::brisel::corvik::v2::TagsListRequest;
using TagsListResponse = ::ai::brisel::corvik::v2::TagsListResponse;

class TagService {
 public:
  virtual ~TagService() = default;
  virtual twirp::Result<TagsListResponse> List(const twirp::Context& ctx, const TagsListRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedTagService final : public TagService {
 public:
  twirp::Result<TagsListResponse> List(const twirp::Context&, const TagsListRequest&) override {
    return twirp::unimplemented("List");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<TagService>> tagServiceRoutes();

}  // namespace corvik::rpc::v2
