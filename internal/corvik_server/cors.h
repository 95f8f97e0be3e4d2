#pragma once
// The optional cross-origin layer (development.cors.enabled): any origin, the methods HEAD, GET,
// POST, PUT, PATCH and DELETE, any request header, no credentials, no exposed headers, no max age;
// preflight requests are answered here and never reach the inner handler.

#include "internal/corvik_server/http.h"

namespace corvik::http {

Handler withCors(Handler inner);

}  // namespace corvik::http
