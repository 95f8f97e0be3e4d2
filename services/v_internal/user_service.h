#pragma once
// Administrators list the users with their costs, read and change a user's instance-type limits,
// lock, unlock and delete users; every user reads his own API key pair.

#include "internal/db/dao/user.h"
#include "v_internal/user_service.twirp.h"
#include "work/enqueuer.h"

namespace corvik::services::v_internal {

class UserService final : public rpc::v_internal::UserService {
 public:
  // `enqueuer` queues the deletion job of a user.
  UserService(const dao::UserDao& users, work::Enqueuer& enqueuer)
      : users_(users), enqueuer_(enqueuer) {}

  twirp::Result<rpc::v_internal::UsersListResponse> ListAll(
      const twirp::Context& ctx, const rpc::v_internal::UsersListRequest& req) override;
  twirp::Result<rpc::v_internal::UserDetailsResponse> Get(
      const twirp::Context& ctx, const rpc::v_internal::UserDetailsRequest& req) override;
  twirp::Result<rpc::v_internal::UserUpdateResponse> Update(
      const twirp::Context& ctx, const rpc::v_internal::UserUpdateRequest& req) override;
  twirp::Result<rpc::v_internal::UserLockResponse> Lock(
      const twirp::Context& ctx, const rpc::v_internal::UserLockRequest& req) override;
  twirp::Result<rpc::v_internal::UserUnlockResponse> Unlock(
      const twirp::Context& ctx, const rpc::v_internal::UserUnlockRequest& req) override;
  twirp::Result<rpc::v_internal::UserDestroyResponse> Delete(
      const twirp::Context& ctx, const rpc::v_internal::UserDestroyRequest& req) override;
  twirp::Result<rpc::v_internal::UserApiKeysResponse> ApiKeys(
      const twirp::Context& ctx, const rpc::v_internal::UserApiKeysRequest& req) override;

 private:
  const dao::UserDao& users_;
  work::Enqueuer& enqueuer_;
};

}  // namespace corvik::services::v_internal
