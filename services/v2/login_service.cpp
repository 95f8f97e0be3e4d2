/*
 * Signs a caller in with an API key pair and turns the outcome into a login response or an RPC
 * error.
 */
#include "services/v2/login_service.h"

namespace corvik::services::v2 {

twirp::Result<rpc::v2::LoginResponse> LoginService::LoginWithApiKeys(
    const twirp::Context&, const rpc::v2::LoginWithApiKeysRequest& req) {
  // The key id and secret are passed on as given, and the sign-in judges them.
  auto signedIn = signIns_.ApiKeysLogin(req.api_key_id(), req.api_secret_key());
  rpc::v2::LoginResponse resp;
  if (!signedIn.ok()) {
    if (!auth::isApiKeysAuthError(signedIn.error())) {
      return twirp::internalError(signedIn.error().text());
    }
    resp.set_ok(false);
    resp.set_error(signedIn.error().text());
    resp.mutable_user();  // an empty user, not a missing one
    return resp;
  }
  // On success the response carries the session token and the user converted for login.
  resp.set_ok(true);
  resp.set_token(signedIn->token);
  *resp.mutable_user() = dao::UserDao::OneToLoginProtoV2(signedIn->user);
  return resp;
}

}  // namespace corvik::services::v2
