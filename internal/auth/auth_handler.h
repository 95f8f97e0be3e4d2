#pragma once
// Request authentication of the protected RPC servers: the session token in X-Corvik-Token is
// verified, the caller's record goes into the request context (request::Context::setCaller) and a
// fresh token is issued.

#include "internal/corvik_server/http.h"

namespace corvik::auth {

// Until session tokens exist no token can be verified, so every request is answered 401 with an
// empty body and nothing reaches the inner handler.
http::Handler corvikAuthHandler(http::Handler inner);

}  // namespace corvik::auth
