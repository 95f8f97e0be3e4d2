#pragma once
// The public login service: API-key sign-in for scripts and the Python client, reachable without a
// session token.

#include "internal/auth/signin.h"
#include "v2/login_service.twirp.h"

namespace corvik::services::v2 {

class LoginService final : public rpc::v2::LoginService {
 public:
  explicit LoginService(const auth::SignIns& signIns) : signIns_(signIns) {}

  // A malformed key id or an unknown pair answers ok=false with the reason; any other failure is
  // an "internal" RPC error.
  twirp::Result<rpc::v2::LoginResponse> LoginWithApiKeys(
      const twirp::Context& ctx, const rpc::v2::LoginWithApiKeysRequest& req) override;

 private:
  const auth::SignIns& signIns_;
};

}  // namespace corvik::services::v2
