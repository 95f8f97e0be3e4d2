#pragma once
// UserService of the internal interface (v_internal/user_service.proto): the interface that its
// implementation provides, one operation per RPC method, and the route table that serves it. Each
// operation gets the request context (with the caller, behind the request authentication) and the
// decoded request, and gives the response or an RPC error; any other failure it returns is answered
// as "internal".

#include <memory>
#include <vector>

#include "_proto/v_internal/servers.h"
#include "twirp/server.h"
#include "v_internal/user_service.pb.h"

namespace corvik::rpc::v_internal {

using UserApiKeysRequest = ::api::brisel::corvik::internal::UserApiKeysRequest;
using UserApiKeysResponse = ::api::brisel::corvik::internal::UserApiKeysResponse;
using UserDestroyRequest = ::api::brisel::corvik::internal::UserDestroyRequest;
using UserDestroyResponse = ::api::brisel::corvik::internal::UserDestroyResponse;
using UserDetailsRequest = ::api::brisel::corvik::internal::UserDetailsRequest;
using UserDetailsResponse = ::api::brisel::corvik::internal::UserDetailsResponse;
using UserLockRequest = ::api::brisel::corvik::internal::UserLockRequest;
using UserLockResponse = ::api::brisel::corvik::internal::UserLockResponse;
using UserUnlockRequest = ::api::brisel::corvik::internal::UserUnlockRequest;
using UserUnlockResponse = ::api::brisel::corvik::internal::UserUnlockResponse;
using UserUpdateRequest = ::api::brisel::corvik::internal::UserUpdateRequest;
using UserUpdateResponse = ::api::brisel::corvik::internal::UserUpdateResponse;
using UsersListRequest = ::api::brisel::corvik::internal::UsersListRequest;
using UsersListResponse = ::api::brisel::corvik::internal::UsersListResponse;

class UserService {
 public:
  virtual ~UserService() = default;
  virtual twirp::Result<UserApiKeysResponse> ApiKeys(const twirp::Context& ctx,
                                                     const UserApiKeysRequest& req) = 0;
  virtual twirp::Result<UserDestroyResponse> Delete(const twirp::Context& ctx,
                                                    const UserDestroyRequest& req) = 0;
  virtual twirp::Result<UserDetailsResponse> Get(const twirp::Context& ctx,
                                                 const UserDetailsRequest& req) = 0;
  virtual twirp::Result<UsersListResponse> ListAll(const twirp::Context& ctx,
                                                   const UsersListRequest& req) = 0;
  virtual twirp::Result<UserLockResponse> Lock(const twirp::Context& ctx, const UserLockRequest& req) = 0;
  virtual twirp::Result<UserUnlockResponse> Unlock(const twirp::Context& ctx,
                                                   const UserUnlockRequest& req) = 0;
  virtual twirp::Result<UserUpdateResponse> Update(const twirp::Context& ctx,
                                                   const UserUpdateRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedUserService final : public UserService {
 public:
  twirp::Result<UserApiKeysResponse> ApiKeys(const twirp::Context&, const UserApiKeysRequest&) override {
    return twirp::unimplemented("ApiKeys");
  }
  twirp::Result<UserDestroyResponse> Delete(const twirp::Context&, const UserDestroyRequest&) override {
    return twirp::unimplemented("Delete");
  }
  twirp::Result<UserDetailsResponse> Get(const twirp::Context&, const UserDetailsRequest&) override {
    return twirp::unimplemented("Get");
  }
  twirp::Result<UsersListResponse> ListAll(const twirp::Context&, const UsersListRequest&) override {
    return twirp::unimplemented("ListAll");
  }
  twirp::Result<UserLockResponse> Lock(const twirp::Context&, const UserLockRequest&) override {
    return twirp::unimplemented("Lock");
  }
  twirp::Result<UserUnlockResponse> Unlock(const twirp::Context&, const UserUnlockRequest&) override {
    return twirp::unimplemented("Unlock");
  }
  twirp::Result<UserUpdateResponse> Update(const twirp::Context&, const UserUpdateRequest&) override {
    return twirp::unimplemented("Update");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<UserService>> userServiceRoutes();

}  // namespace corvik::rpc::v_internal
