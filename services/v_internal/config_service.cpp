/*
 * Fills the four pre-sign-in configuration answers from the settings store, the Azure environment
 * helper and the injected file lister. None of the methods looks at the caller or the request, and
 * each reads its values at the time of the call.
 */
#include "services/v_internal/config_service.h"

#include "internal/corvik_config/settings.h"
#include "internal/providers/azure_vars/azure_vars.h"
#include "internal/utils/python_client.h"

namespace corvik::services::v_internal {

namespace keys = config::keys;
namespace in = rpc::v_internal;

twirp::Result<in::GetEnabledCloudsResponse> ConfigService::GetEnabledClouds(
    const twirp::Context&, const in::GetEnabledCloudsRequest&) {
  in::GetEnabledCloudsResponse resp;
  resp.set_azure_enabled(config::getBool(keys::kProvidersAzureEnabled));
  resp.set_aws_enabled(config::getBool(keys::kProvidersAwsEnabled));
  return resp;
}

twirp::Result<in::AzureAuthConfigResponse> ConfigService::GetAzureAuthConfig(
    const twirp::Context&, const in::GetAzureAuthConfigRequest&) {
  in::AzureAuthConfigResponse resp;
  // The client id comes from the Azure environment helper, the authority from the settings.
  resp.set_client_id(providers::azure_vars::ClientId());
  resp.set_authority(config::getString(keys::kProvidersAzureAuthority));
  // The scope list is fixed to this single entry rather than read from the settings.
  resp.add_graph_scopes("user.read");
  return resp;
}

twirp::Result<in::GetAwsCognitoAuthConfigResponse> ConfigService::GetAwsCognitoAuthConfig(
    const twirp::Context&, const in::GetAwsCognitoAuthConfigRequest&) {
  in::GetAwsCognitoAuthConfigResponse resp;
  resp.set_user_pool_id(config::getString(keys::kAuthAwsCognitoUserPoolId));
  resp.set_user_pool_web_client_id(config::getString(keys::kAuthAwsCognitoUserPoolWebClientId));
  resp.set_domain(config::getString(keys::kAuthAwsCognitoDomain));
  resp.set_redirect_sign_in(config::getString(keys::kAuthAwsCognitoRedirectSignIn));
  resp.set_redirect_sign_out(config::getString(keys::kAuthAwsCognitoRedirectSignOut));
  return resp;
}

twirp::Result<in::GetPythonClientUrlResponse> ConfigService::GetPythonClientUrl(
    const twirp::Context&, const in::GetPythonClientUrlRequest&) {
  in::GetPythonClientUrlResponse resp;
  // When no wheel file name can be found among the listed files, valueOr leaves the URL as the
  // bare prefix "/clients/python/".
  resp.set_url("/clients/python/" + utils::GetWhlFileName(pythonClientFiles_()).valueOr(""));
  return resp;
}

}  // namespace corvik::services::v_internal
