#pragma once
// The outermost handler layer: six fixed headers on every response (browser security headers, the
// Content-Security-Policy and the backend session id, which tells a client that the process it
// talks to was restarted).

#include <cstdint>
#include <string_view>

#include "internal/corvik_server/http.h"

namespace corvik::server {

// The Content-Security-Policy value. The outside hosts are the ones the browser client loads its
// scripts, plotting library, style sheets and fonts from, and the Azure AD sign-in host.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self';"
    "img-src 'self' data:;"
    "script-src 'self' 'unsafe-inline' 'unsafe-eval' https://cdn.jsdelivr.net https://cdn.plot.ly;"
    "style-src 'self' 'unsafe-inline' https://cdnjs.cloudflare.com https://codepen.io;"
    "font-src https://cdnjs.cloudflare.com;"
    "connect-src 'self' https://*;"
    "frame-src 'self' https://login.microsoftonline.com;";

inline constexpr std::string_view kSessionIdHeader = "X-Corvik-Backend-Session-ID";

// Sets the six headers on `w`, replacing values already there.
void writeDefaultHeaders(http::ResponseWriter& w, int64_t sessionId);

// A handler that sets the six headers, then calls `inner`; `inner` may still replace any of them.
// `startNanos` is the process's start time in Unix nanoseconds, taken once.
http::Handler WithDefaultHeaders(http::Handler inner, int64_t startNanos);

// The current time in Unix nanoseconds: what the wiring takes once as the session id.
int64_t nowUnixNanos();

}  // namespace corvik::server
