#pragma once
// Request authentication of the protected RPC servers: the session token in X-Corvik-Token is
// verified, the caller's user record is read afresh (with its instance-type limits), callers
// whose status is not ok are refused, and the request goes on with the caller in its context and
// a fresh token in the response's X-Corvik-Token. Refusals are 401 (500 for failures of our own)
// with an empty body; the inner handler is then not called.

#include <functional>

#include "internal/auth/token.h"
#include "internal/corvik_server/http.h"
#include "internal/db/dao/user.h"
#include "internal/request/caller.h"

namespace corvik::auth {

inline constexpr const char* kTokenHeader = "X-Corvik-Token";

struct AuthHandlerOptions {
  const SessionTokens* tokens = nullptr;
  const dao::UserDao* users = nullptr;
  // development.cors.enabled, read at every request.
  std::function<bool()> corsEnabled = [] { return false; };
};

http::Handler corvikAuthHandler(http::Handler inner, AuthHandlerOptions options);

// The caller record of a user read with its limits.
request::Caller callerFromUser(const dao::UserDO& user);

}  // namespace corvik::auth
