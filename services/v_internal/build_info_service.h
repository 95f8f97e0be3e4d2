#pragma once
// The build information of the running program, for administrators.

#include "build_info/build_info.h"
#include "v_internal/build_info_service.twirp.h"

namespace corvik::services::v_internal {

class BuildInfoService final : public rpc::v_internal::BuildInfoService {
 public:
  // `info` gives the values at each call (build_info::get once start-up completed them).
  explicit BuildInfoService(const build_info::BuildInfo& (*info)() = &build_info::get)
      : info_(info) {}

  twirp::Result<rpc::v_internal::BuildInfoResponse> BuildInfo(
      const twirp::Context& ctx, const rpc::v_internal::BuildInfoRequest& req) override;

 private:
  const build_info::BuildInfo& (*info_)();
};

}  // namespace corvik::services::v_internal
