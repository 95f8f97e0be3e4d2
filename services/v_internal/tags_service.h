#pragma once
// Administrators define the tags every new system must or may carry.

#include "internal/db/dao/tag.h"
#include "internal/db/database.h"
#include "v_internal/tags_service.twirp.h"

namespace corvik::services::v_internal {

class TagsService final : public rpc::v_internal::TagsService {
 public:
  // `db` answers the label check of a new tag.
  TagsService(db::Database& db, const dao::TagDao& tags) : db_(db), tags_(tags) {}

  twirp::Result<rpc::v_internal::CreateTagResponse> Create(
      const twirp::Context& ctx, const rpc::v_internal::CreateTagRequest& req) override;
  twirp::Result<rpc::v_internal::GetTagResponse> GetTag(
      const twirp::Context& ctx, const rpc::v_internal::GetTagRequest& req) override;
  twirp::Result<rpc::v_internal::UpdateTagResponse> Update(
      const twirp::Context& ctx, const rpc::v_internal::UpdateTagRequest& req) override;
  twirp::Result<rpc::v_internal::DeleteTagResponse> Delete(
      const twirp::Context& ctx, const rpc::v_internal::DeleteTagRequest& req) override;

 private:
  db::Database& db_;
  const dao::TagDao& tags_;
};

}  // namespace corvik::services::v_internal
