#pragma once
// ConfigService of the internal interface (v_internal/config_service.proto): the interface that its
// implementation provides, one operation per RPC method, and the route table that serves it. Each
// operation gets the request context (with the caller, behind the request authentication) and the
// decoded request, and gives the response or an RPC error; any other failure it returns is answered
// as "internal".

#include <memory>
#include <vector>

#include "_proto/v_internal/servers.h"
#include "twirp/server.h"
#include "v_internal/config_service.pb.h"

namespace corvik::rpc::v_internal {

using AzureAuthConfigResponse = ::api::brisel::corvik::internal::AzureAuthConfigResponse;
using GetAwsCognitoAuthConfigRequest = ::api::brisel::corvik::internal::GetAwsCognitoAuthConfigRequest;
using GetAwsCognitoAuthConfigResponse = ::api::brisel::corvik::internal::GetAwsCognitoAuthConfigResponse;
using GetAzureAuthConfigRequest = ::api::brisel::corvik::internal::GetAzureAuthConfigRequest;
using GetEnabledCloudsRequest = ::api::brisel::corvik::internal::GetEnabledCloudsRequest;
using GetEnabledCloudsResponse = ::api::brisel::corvik::internal::GetEnabledCloudsResponse;
using GetPythonClientUrlRequest = ::api::brisel::corvik::internal::GetPythonClientUrlRequest;
using GetPythonClientUrlResponse = ::api::brisel::corvik::internal::GetPythonClientUrlResponse;

class ConfigService {
 public:
  virtual ~ConfigService() = default;
  virtual twirp::Result<GetAwsCognitoAuthConfigResponse> GetAwsCognitoAuthConfig(
      const twirp::Context& ctx, const GetAwsCognitoAuthConfigRequest& req) = 0;
  virtual twirp::Result<AzureAuthConfigResponse> GetAzureAuthConfig(const twirp::Context& ctx,
                                                                    const GetAzureAuthConfigRequest& req) = 0;
  virtual twirp::Result<GetEnabledCloudsResponse> GetEnabledClouds(const twirp::Context& ctx,
                                                                   const GetEnabledCloudsRequest& req) = 0;
  virtual twirp::Result<GetPythonClientUrlResponse> GetPythonClientUrl(
      const twirp::Context& ctx, const GetPythonClientUrlRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedConfigService final : public ConfigService {
 public:
  twirp::Result<GetAwsCognitoAuthConfigResponse> GetAwsCognitoAuthConfig(
      const twirp::Context&, const GetAwsCognitoAuthConfigRequest&) override {
    return twirp::unimplemented("GetAwsCognitoAuthConfig");
  }
  twirp::Result<AzureAuthConfigResponse> GetAzureAuthConfig(const twirp::Context&,
                                                            const GetAzureAuthConfigRequest&) override {
    return twirp::unimplemented("GetAzureAuthConfig");
  }
  twirp::Result<GetEnabledCloudsResponse> GetEnabledClouds(const twirp::Context&,
                                                           const GetEnabledCloudsRequest&) override {
    return twirp::unimplemented("GetEnabledClouds");
  }
  twirp::Result<GetPythonClientUrlResponse> GetPythonClientUrl(const twirp::Context&,
                                                               const GetPythonClientUrlRequest&) override {
    return twirp::unimplemented("GetPythonClientUrl");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<ConfigService>> configServiceRoutes();

}  // namespace corvik::rpc::v_internal
