#include "services/v_internal/user_service.h"

#include "internal/corvik_logs/log.h"
#include "internal/db/dao/instance_type_limit.h"
#include "services/v_internal/rights.h"

namespace corvik::services::v_internal {

namespace in = rpc::v_internal;

twirp::Result<in::UsersListResponse> UserService::ListAll(const twirp::Context& ctx,
                                                          const in::UsersListRequest&) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  auto users = users_.ListAll(false);
  if (!users.ok()) return users.error();
  in::UsersListResponse resp;
  for (auto& u : dao::UserDao::ListToProto(*users)) *resp.add_users() = std::move(u);
  return resp;
}

twirp::Result<in::UserDetailsResponse> UserService::Get(const twirp::Context& ctx,
                                                        const in::UserDetailsRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  auto user = users_.FindByIdWithInstanceLimits(req.id());
  if (!user.ok()) return user.error();
  in::UserDetailsResponse resp;
  *resp.mutable_user() = dao::UserDao::OneToProto(*user);
  for (auto& l : dao::InstanceTypeLimitDao::ListToProto(user->InstanceTypeLimits)) {
    *resp.add_instance_type_limits() = std::move(l);
  }
  return resp;
}

twirp::Result<in::UserUpdateResponse> UserService::Update(const twirp::Context& ctx,
                                                          const in::UserUpdateRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  if (Status st = users_.Update(req); !st.ok()) return st.error();
  return in::UserUpdateResponse();
}

twirp::Result<in::UserLockResponse> UserService::Lock(const twirp::Context& ctx,
                                                      const in::UserLockRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  // Whatever the user's role, the caller himself included: an administrator may lock himself out.
  if (Status st = users_.Lock(req.id()); !st.ok()) return st.error();
  return in::UserLockResponse();
}

twirp::Result<in::UserUnlockResponse> UserService::Unlock(const twirp::Context& ctx,
                                                          const in::UserUnlockRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  // Deliberate: unlock sets the status ok whatever it was, so a user whose deletion is under way
  // (deleting) becomes an active user again; the queued deletion job then finds him not deleting.
  if (Status st = users_.Unlock(req.id()); !st.ok()) return st.error();
  return in::UserUnlockResponse();
}

twirp::Result<in::UserDestroyResponse> UserService::Delete(const twirp::Context& ctx,
                                                           const in::UserDestroyRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  // Only a locked user is deleted; any other status is left alone and the call still succeeds.
  if (Status st = users_.Deleting(enqueuer_, req.id()); !st.ok()) return st.error();
  return in::UserDestroyResponse();
}

twirp::Result<in::UserApiKeysResponse> UserService::ApiKeys(const twirp::Context& ctx,
                                                            const in::UserApiKeysRequest&) {
  auto caller = ctx.caller();
  if (!caller) return unauthorized();
  // The caller record carries no keys; the user's own row holds them.
  auto user = users_.FindById(caller->id);
  if (!user.ok()) return user.error();
  if (!user->has_value()) {
    log::error().str("userId", caller->id).msg("Cannot find the caller's user record");
    return twirp::internalError("cannot find user with id " + caller->id);
  }
  in::UserApiKeysResponse resp;
  resp.set_api_key_id((*user)->ApiKeyId.value);
  resp.set_api_secret_key((*user)->ApiSecretKey.value);
  return resp;
}

}  // namespace corvik::services::v_internal
