#pragma once
// What the browser client needs before anybody signed in: the clouds on offer, the settings of the
// browser-side Azure AD and Cognito sign-ins, and where the Python client package lies. Read from
// the settings and the environment at each call; never refuses.

#include <functional>
#include <string>
#include <vector>

#include "v_internal/config_service.twirp.h"

namespace corvik::services::v_internal {

class ConfigService final : public rpc::v_internal::ConfigService {
 public:
  // `pythonClientFiles` gives the paths of the embedded Python client set.
  explicit ConfigService(std::function<std::vector<std::string>()> pythonClientFiles)
      : pythonClientFiles_(std::move(pythonClientFiles)) {}

  twirp::Result<rpc::v_internal::GetEnabledCloudsResponse> GetEnabledClouds(
      const twirp::Context& ctx, const rpc::v_internal::GetEnabledCloudsRequest& req) override;
  twirp::Result<rpc::v_internal::AzureAuthConfigResponse> GetAzureAuthConfig(
      const twirp::Context& ctx, const rpc::v_internal::GetAzureAuthConfigRequest& req) override;
  twirp::Result<rpc::v_internal::GetAwsCognitoAuthConfigResponse> GetAwsCognitoAuthConfig(
      const twirp::Context& ctx,
      const rpc::v_internal::GetAwsCognitoAuthConfigRequest& req) override;
  twirp::Result<rpc::v_internal::GetPythonClientUrlResponse> GetPythonClientUrl(
      const twirp::Context& ctx, const rpc::v_internal::GetPythonClientUrlRequest& req) override;

 private:
  std::function<std::vector<std::string>()> pythonClientFiles_;
};

}  // namespace corvik::services::v_internal
