#pragma once
// LoginService of the public interface (v2/login_service.proto): the interface that its
// implementation provides, one operation per RPC method, and the route table that serves it. Each
// operation gets the request context (with the caller, behind the request authentication) and the
// decoded request, and gives the response or an RPC error; any other failure it returns is answered
// as "internal".

#include <memory>
#include <vector>

#include "_proto/v2/servers.h"
#include "twirp/server.h"
#include "v2/login_service.pb.h"

namespace corvik::rpc::v2 {

using LoginResponse = ::ai::brisel::corvik::v2::LoginResponse;
using LoginWithApiKeysRequest = ::ai::brisel::corvik::v2::LoginWithApiKeysRequest;

class LoginService {
 public:
  virtual ~LoginService() = default;
  virtual twirp::Result<LoginResponse> LoginWithApiKeys(const twirp::Context& ctx,
                                                        const LoginWithApiKeysRequest& req) = 0;
};

// Answers every method with "unimplemented" until the service exists.
class UnimplementedLoginService final : public LoginService {
 public:
  twirp::Result<LoginResponse> LoginWithApiKeys(const twirp::Context&,
                                                const LoginWithApiKeysRequest&) override {
    return twirp::unimplemented("LoginWithApiKeys");
  }
};

// One row per method, in the schema's order.
std::vector<twirp::Route<LoginService>> loginServiceRoutes();

}  // namespace corvik::rpc::v2
