/*
 * Turns the outcome of a directory or single sign-on attempt into the login answer and serves the
 * login RPCs. Each login method reads its switch at call time, then checks that its options are
 * set up, then hands the credentials or token to the shared sign-ins and passes the result through
 * loginResponse. Refusals are ordinary responses with ok false; only unexpected failures become
 * RPC errors.
 */
#include "services/v_internal/login_service.h"

namespace corvik::services::v_internal {
namespace {

// Builds a refusal with ok false and the given text; mutable_user() makes the user field present
// but empty on every refused answer.
api::LoginResponse refused(const std::string& error) {
  api::LoginResponse resp;
  resp.set_ok(false);
  resp.set_error(error);
  resp.mutable_user();
  return resp;
}

constexpr const char* kWrongCredentials = "Wrong credentials.";

}  // namespace

twirp::Result<api::LoginResponse> loginResponse(const Result<auth::SignedIn>& signedIn) {
  if (signedIn.ok()) {
    api::LoginResponse resp;
    resp.set_ok(true);
    resp.set_token(signedIn->token);
    *resp.mutable_user() = dao::UserDao::OneToLoginProto(signedIn->user);
    return resp;
  }
  const Error& e = signedIn.error();
  // The order matters: wrong credentials get the shared generic text first, an authorization error
  // gets the fixed LDAP text, and only the Active Directory authorization error shows the
  // sign-in's own text; every other error is an internal error.
  if (auth::isWrongCredentials(e)) return refused(kWrongCredentials);
  if (auth::isAuthorizationError(e)) {
    return refused("LDAP authorization failed, please contact your administrator.");
  }
  if (e.type() == "ActiveDirectoryAuthorizationError") return refused(e.text());
  return twirp::internalError(e.text());
}

twirp::Result<api::GetAvailableLoginMethodsResponse> LoginService::GetAvailableLoginMethods(
    const twirp::Context&, const api::GetAvailableLoginMethodsRequest&) {
  api::GetAvailableLoginMethodsResponse resp;
  resp.set_ldap_enabled(settings_.ldapEnabled());
  resp.set_azure_ad_enabled(settings_.azureADEnabled());
  resp.set_aws_cognito_enabled(settings_.awsCognitoEnabled());
  resp.set_ad_enabled(settings_.activeDirectoryEnabled());
  return resp;
}

twirp::Result<api::LoginResponse> LoginService::LoginWithLDAP(
    const twirp::Context&, const api::LoginWithLDAPRequest& req) {
  // A switched-off method returns the same text as bad credentials, so the caller cannot tell the
  // two apart.
  if (!settings_.ldapEnabled()) return refused(kWrongCredentials);
  return loginResponse(signIns_.LDAPAuth(settings_.ldap(), req.username(), req.password()));
}

twirp::Result<api::LoginResponse> LoginService::LoginWithActiveDirectory(
    const twirp::Context&, const api::LoginWithActiveDirectoryRequest& req) {
  if (!settings_.activeDirectoryEnabled()) return refused(kWrongCredentials);
  // Tests whether the options function was given at all; an empty one is a setup failure, answered
  // as an internal error rather than a refusal.
  if (!settings_.activeDirectory) {
    return twirp::internalError("the Active Directory sign-in is not set up");
  }
  return loginResponse(
      signIns_.ActiveDirectoryAuth(settings_.activeDirectory(), req.username(), req.password()));
}

twirp::Result<api::LoginResponse> LoginService::LoginWithAzureAD(
    const twirp::Context&, const api::LoginWithAzureADRequest& req) {
  if (!settings_.azureADEnabled()) return refused(kWrongCredentials);
  if (!settings_.azureAD) return twirp::internalError("the Azure AD sign-in is not set up");
  return loginResponse(signIns_.AzureADLogin(settings_.azureAD(), req.accesstoken()));
}

twirp::Result<api::LoginResponse> LoginService::LoginWithAwsCognito(
    const twirp::Context&, const api::LoginWithAwsCognitoRequest& req) {
  if (!settings_.awsCognitoEnabled()) return refused(kWrongCredentials);
  if (!settings_.awsCognito) return twirp::internalError("the Cognito sign-in is not set up");
  return loginResponse(signIns_.AwsCognitoLogin(settings_.awsCognito(), req.id_token()));
}

}  // namespace corvik::services::v_internal
