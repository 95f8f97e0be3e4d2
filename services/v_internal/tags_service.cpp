/*
 * Administrator-only RPCs for the tag catalogue, each checking the administrator right before
 * handing the request to the tag data-access object. Create alone first runs the label validation
 * against the database.
 */
#include "services/v_internal/tags_service.h"

#include "internal/validations/catalogue.h"
#include "services/v_internal/rights.h"

namespace corvik::services::v_internal {

namespace in = rpc::v_internal;

twirp::Result<in::CreateTagResponse> TagsService::Create(const twirp::Context& ctx,
                                                         const in::CreateTagRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  auto errors = validations::ValidateNewTag(db_, req.label());
  // A failure of the check itself is an RPC error; a label that breaks a rule is not.
  if (!errors.ok()) return errors.error();
  in::CreateTagResponse resp;
  // Validation errors come back in an otherwise successful answer with no id set, and nothing is
  // created.
  if (!errors->empty()) {
    for (auto& e : *errors) *resp.add_validation_errors() = std::move(e);
    return resp;
  }
  // Input type, default value and required flag are the administrator's to choose, unchecked.
  auto id = tags_.Create(req);
  if (!id.ok()) return id.error();
  resp.set_id(*id);
  return resp;
}

twirp::Result<in::GetTagResponse> TagsService::GetTag(const twirp::Context& ctx,
                                                      const in::GetTagRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  // The tag is converted to its proto form here; any read failure is returned as is.
  auto tag = tags_.Get(req.id());
  if (!tag.ok()) return tag.error();
  in::GetTagResponse resp;
  *resp.mutable_tag() = dao::TagDao::OneToProto(*tag);
  return resp;
}

twirp::Result<in::UpdateTagResponse> TagsService::Update(const twirp::Context& ctx,
                                                         const in::UpdateTagRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  // Update and delete pass the request straight on; any rule on them is the data-access object's.
  if (Status st = tags_.Update(req); !st.ok()) return st.error();
  return in::UpdateTagResponse();
}

twirp::Result<in::DeleteTagResponse> TagsService::Delete(const twirp::Context& ctx,
                                                         const in::DeleteTagRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  if (Status st = tags_.DeleteById(req.id()); !st.ok()) return st.error();
  return in::DeleteTagResponse();
}

}  // namespace corvik::services::v_internal
