#pragma once
// The request context of an RPC call is the HTTP request's own (`http::Request::context`), so what
// the layers in front of the transport put there (the caller) reaches the service operation
// unchanged. The transport sets the package and service name and the response writer on entry,
// the method name once the path named a method, and the HTTP status when it chooses one.

#include "internal/request/context.h"

namespace corvik::twirp {

using Context = request::Context;

}  // namespace corvik::twirp
