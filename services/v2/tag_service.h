#pragma once
// The public tag service: the tag definitions a new system can carry values for.

#include "internal/db/dao/tag.h"
#include "v2/tag_service.twirp.h"

namespace corvik::services::v2 {

class TagService : public ::corvik::rpc::v2::TagService {
 public:
  explicit TagService(const dao::TagDao& tags) : tags_(tags) {}

  twirp::Result<::corvik::rpc::v2::TagsListResponse> List(
      const twirp::Context& ctx, const ::corvik::rpc::v2::TagsListRequest& req) override;

 private:
  const dao::TagDao& tags_;
};

}  // namespace corvik::services::v2
