#pragma once
// The routines that every RPC server shares: the error writer and its JSON body, route errors and
// the wrapping of the transport's own reading, decoding and encoding failures.

#include <string>
#include <string_view>

#include "internal/corvik_errors/result.h"
#include "internal/corvik_server/http.h"
#include "twirp/context.h"
#include "twirp/errors.h"
#include "twirp/hooks.h"

namespace corvik::twirp {

// Error bodies carry at most this many bytes of the message.
inline constexpr size_t kMaxErrorMessageBytes = 1000000;

// Writes an RPC error answer: status from the code (recorded in the context), the Error hook,
// Content-Type "application/json" (for protobuf calls too), the JSON body, the ResponseSent hook.
// Any other failure arrives here already turned into an "internal" error (Error's converting
// constructor).
void writeError(Context& ctx, http::ResponseWriter& w, const Error& err, const ServerHooks* hooks);

// {"code":"...","msg":"...","meta":{...}}: compact, "meta" left out when empty, metadata keys in
// byte order, the message cut to kMaxErrorMessageBytes, invalid UTF-8 replaced by U+FFFD.
std::string marshalErrorToJSON(const Error& err);

// A "bad_route" error with the metadata "twirp_invalid_route" = "<method> <path>".
Error badRouteError(std::string msg, std::string_view method, std::string_view path);

// A failure of the transport's own steps: "<msg>: <cause>".
corvik::Error wrapErr(const corvik::Error& cause, std::string_view msg);
// wrapErr turned into the "internal" error the client sees, with "cause" = "wrappedError".
Error wrappedInternalError(const corvik::Error& cause, std::string_view msg);

}  // namespace corvik::twirp
