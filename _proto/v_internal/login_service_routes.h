#pragma once
// LoginService of the internal interface (v_internal/login_service.proto): the interface that its
// implementation provides, one operation per RPC method, and the route table that serves it. Each
// operation gets the request context (with the caller, behind the request authentication) and the
// decoded request, and gives the response or an RPC error; any other failure it returns is answered
// as "internal".

#include <memory>
#include <vector>

#include "_proto/v_internal/servers.h"
#include "twirp/server.h"
#include "v_internal/login_service.pb.h"

namespace corvik::rpc::v_internal {

using GetAvailableLoginMethodsRequest = ::api::brisel::corvik::internal::GetAvailableLoginMethodsRequest;
using GetAvailableLoginMethodsResponse = ::api::brisel::corvik::internal::GetAvailableLoginMethodsResponse;
using LoginResponse = ::api::brisel::corvik::internal::LoginResponse;
using LoginWithActiveDirectoryRequest = ::api::brisel::corvik::internal::LoginWithActiveDirectoryRequest;
using LoginWithAwsCognitoRequest = ::api::brisel::corvik::internal::LoginWithAwsCognitoRequest;
using LoginWithAzureADRequest = ::api::brisel::corvik::internal::LoginWithAzureADRequest;
using LoginWithLDAPRequest = ::api::brisel::corvik::internal::LoginWithLDAPRequest;

class LoginService {
 public:
  virtual ~LoginService() = default;
  virtual twirp::Result<GetAvailableLoginMethodsResponse> GetAvailableLoginMethods(
      const twirp::Context& ctx, const GetAvailableLoginMethodsRequest& req) = 0;
  virtual twirp::Result<LoginResponse> LoginWithActiveDirectory(
      const twirp::Context& ctx, const LoginWithActiveDirectoryRequest& req) = 0;
  virtual twirp::Result<LoginResponse> LoginWithAwsCognito(const twirp::Context& ctx,
                                                           const LoginWithAwsCognitoRequest& req) = 0;
  virtual twirp::Result<LoginResponse> LoginWithAzureAD(const twirp::Context& ctx,
                                                        const LoginWithAzureADRequest& req) = 0;
  virtual twirp::Result<LoginResponse> LoginWithLDAP(const twirp::Context& ctx,
                                                     const LoginWithLDAPRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedLoginService final : public LoginService {
 public:
  twirp::Result<GetAvailableLoginMethodsResponse> GetAvailableLoginMethods(
      const twirp::Context&, const GetAvailableLoginMethodsRequest&) override {
    return twirp::unimplemented("GetAvailableLoginMethods");
  }
  twirp::Result<LoginResponse> LoginWithActiveDirectory(const twirp::Context&,
                                                        const LoginWithActiveDirectoryRequest&) override {
    return twirp::unimplemented("LoginWithActiveDirectory");
  }
  twirp::Result<LoginResponse> LoginWithAwsCognito(const twirp::Context&,
                                                   const LoginWithAwsCognitoRequest&) override {
    return twirp::unimplemented("LoginWithAwsCognito");
  }
  twirp::Result<LoginResponse> LoginWithAzureAD(const twirp::Context&,
                                                const LoginWithAzureADRequest&) override {
    return twirp::unimplemented("LoginWithAzureAD");
  }
  twirp::Result<LoginResponse> LoginWithLDAP(const twirp::Context&, const LoginWithLDAPRequest&) override {
    return twirp::unimplemented("LoginWithLDAP");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<LoginService>> loginServiceRoutes();

}  // namespace corvik::rpc::v_internal
