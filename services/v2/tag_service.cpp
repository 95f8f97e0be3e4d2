/*
 * Serves the public tag listing without looking at the caller: reads the tags through
 * TagDao::ListAll(false), converts them to v2 protos in order and returns them, or the read's
 * error.
 */
#include "services/v2/tag_service.h"

namespace corvik::services::v2 {

namespace rpc = ::corvik::rpc::v2;

twirp::Result<rpc::TagsListResponse> TagService::List(const twirp::Context&,
                                                      const rpc::TagsListRequest&) {
  auto tags = tags_.ListAll(false);
  if (!tags.ok()) return tags.error();
  rpc::TagsListResponse resp;
  for (auto& t : dao::TagDao::ListToProtoV2(*tags)) *resp.add_tags() = std::move(t);
  return resp;
}

}  // namespace corvik::services::v2
