#pragma once
// The browser client's login service, reachable without a session token: which sign-in methods
// are switched on, and the directory sign-ins. A method that is switched off answers like
// rejected credentials and contacts nothing.

#include <functional>

#include "internal/auth/signin.h"
#include "v_internal/login_service.twirp.h"

namespace corvik::services::v_internal {

namespace api = ::corvik::rpc::v_internal;

// The switches auth.ldap.enabled, auth.activeDirectory.enabled, auth.azureAD.enabled and
// auth.awsCognito.enabled and the LDAP settings, read at each call.
struct LoginMethodSettings {
  std::function<bool()> ldapEnabled = [] { return false; };
  std::function<bool()> activeDirectoryEnabled = [] { return false; };
  std::function<bool()> azureADEnabled = [] { return false; };
  std::function<bool()> awsCognitoEnabled = [] { return false; };
  std::function<auth::LdapSignInOptions()> ldap;
  std::function<auth::ActiveDirectoryOptions()> activeDirectory;
  std::function<auth::sso::AzureADOptions()> azureAD;
  std::function<auth::sso::CognitoOptions()> awsCognito;
};

class LoginService final : public api::LoginService {
 public:
  LoginService(const auth::SignIns& signIns, LoginMethodSettings settings)
      : signIns_(signIns), settings_(std::move(settings)) {}

  twirp::Result<api::GetAvailableLoginMethodsResponse> GetAvailableLoginMethods(
      const twirp::Context& ctx, const api::GetAvailableLoginMethodsRequest& req) override;
  twirp::Result<api::LoginResponse> LoginWithLDAP(const twirp::Context& ctx,
                                                  const api::LoginWithLDAPRequest& req) override;
  twirp::Result<api::LoginResponse> LoginWithActiveDirectory(
      const twirp::Context& ctx, const api::LoginWithActiveDirectoryRequest& req) override;
  twirp::Result<api::LoginResponse> LoginWithAzureAD(
      const twirp::Context& ctx, const api::LoginWithAzureADRequest& req) override;
  twirp::Result<api::LoginResponse> LoginWithAwsCognito(
      const twirp::Context& ctx, const api::LoginWithAwsCognitoRequest& req) override;

 private:
  const auth::SignIns& signIns_;
  LoginMethodSettings settings_;
};

// The answer of a directory sign-in from its result.
twirp::Result<api::LoginResponse> loginResponse(const Result<auth::SignedIn>& signedIn);

}  // namespace corvik::services::v_internal
