#pragma once
// The request context of an RPC call and the values the transport adds to it. The context is the
// HTTP request's own map (`http::Request::context`), so what the layers in front of the transport
// put there (the caller under "ai.brisel.corvik.user") reaches the service operation unchanged.
//
// Each setter takes the context by value and returns it with the value added: pass an lvalue to
// keep the original unchanged, or move it in to update it in place.

#include <any>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvik::http {
class ResponseWriter;
}

namespace corvik::twirp {

using Context = std::map<std::string, std::any>;

// Keys of the values the transport stores; the numbers are part of the protocol's vocabulary.
enum class ContextKey : int {
  kMethodName = 1,
  kServiceName = 2,
  kPackageName = 3,
  kStatusCode = 4,  // HTTP status of the response as decimal text
  kResponseWriter = 6,
};

// The context map key under which a ContextKey's value lives ("twirp.4" for the status).
std::string contextKeyName(ContextKey key);

Context withMethodName(Context ctx, std::string_view name);
Context withServiceName(Context ctx, std::string_view name);
Context withPackageName(Context ctx, std::string_view name);
Context withStatusCode(Context ctx, int status);
Context withResponseWriter(Context ctx, http::ResponseWriter& writer);

// A text value stored by one of the setters above (every value but the response writer).
std::optional<std::string> contextText(const Context& ctx, ContextKey key);
// The response writer stored by withResponseWriter, or null.
http::ResponseWriter* contextResponseWriter(const Context& ctx);

}  // namespace corvik::twirp
