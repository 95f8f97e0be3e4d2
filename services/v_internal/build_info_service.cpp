/*
 * Answers administrators with the running program's build facts: after the admin-operation check,
 * the injected getter is called once per request and its six fields are copied into the response.
 */
#include "services/v_internal/build_info_service.h"

#include "services/v_internal/rights.h"

namespace corvik::services::v_internal {

twirp::Result<rpc::v_internal::BuildInfoResponse> BuildInfoService::BuildInfo(
    const twirp::Context& ctx, const rpc::v_internal::BuildInfoRequest&) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  const build_info::BuildInfo& info = info_();
  rpc::v_internal::BuildInfoResponse resp;
  resp.set_git_commit(info.gitCommit);
  resp.set_build_time(info.buildTime);
  resp.set_built_by(info.builtBy);
  resp.set_built_on(info.builtOn);
  resp.set_build_number(info.buildNumber);
  resp.set_version(info.version);
  return resp;
}

}  // namespace corvik::services::v_internal
