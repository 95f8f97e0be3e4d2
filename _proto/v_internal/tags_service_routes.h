#pragma once
// TagsService of the internal interface (v_internal/tags_service.proto): the interface that its
// implementation provides, one operation per RPC method, and the route table that serves it. Each
// operation gets the request context (with the caller, behind the request authentication) and the
// decoded request, and gives the response or an RPC error; any other failure it returns is answered
// as "internal".

#include <memory>
#include <vector>

#include "_proto/v_internal/servers.h"
#include "twirp/server.h"
#include "v_internal/tags_service.pb.h"

namespace corvik::rpc::v_internal {

using CreateTagRequest = ::api::brisel::corvik::internal::CreateTagRequest;
using CreateTagResponse = ::api::brisel::corvik::internal::CreateTagResponse;
using DeleteTagRequest = ::api::brisel::corvik::internal::DeleteTagRequest;
using DeleteTagResponse = ::api::brisel::corvik::internal::DeleteTagResponse;
using GetTagRequest = ::api::brisel::corvik::internal::GetTagRequest;
using GetTagResponse = ::api::brisel::corvik::internal::GetTagResponse;
using UpdateTagRequest = ::api::brisel::corvik::internal::UpdateTagRequest;
using UpdateTagResponse = ::api::brisel::corvik::internal::UpdateTagResponse;

class TagsService {
 public:
  virtual ~TagsService() = default;
  virtual twirp::Result<CreateTagResponse> Create(const twirp::Context& ctx, const CreateTagRequest& req) = 0;
  virtual twirp::Result<DeleteTagResponse> Delete(const twirp::Context& ctx, const DeleteTagRequest& req) = 0;
  virtual twirp::Result<GetTagResponse> GetTag(const twirp::Context& ctx, const GetTagRequest& req) = 0;
  virtual twirp::Result<UpdateTagResponse> Update(const twirp::Context& ctx, const UpdateTagRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedTagsService final : public TagsService {
 public:
  twirp::Result<CreateTagResponse> Create(const twirp::Context&, const CreateTagRequest&) override {
    return twirp::unimplemented("Create");
  }
  twirp::Result<DeleteTagResponse> Delete(const twirp::Context&, const DeleteTagRequest&) override {
    return twirp::unimplemented("Delete");
  }
  twirp::Result<GetTagResponse> GetTag(const twirp::Context&, const GetTagRequest&) override {
    return twirp::unimplemented("GetTag");
  }
  twirp::Result<UpdateTagResponse> Update(const twirp::Context&, const UpdateTagRequest&) override {
    return twirp::unimplemented("Update");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<TagsService>> tagsServiceRoutes();

}  // namespace corvik::rpc::v_internal
