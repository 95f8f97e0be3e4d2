/*
 * Turns RPC errors into HTTP answers and wraps failures of the transport's own steps. writeError
 * sets the order: status, Error hook, header, JSON body, ResponseSent hook. marshalErrorToJSON
 * builds that body by hand with the JSON codec's string writer. The call* helpers make every hook
 * optional: a null hook table or an unset hook is skipped, and the two request hooks then report
 * no error.
 */
#include "twirp/transport.h"

#include <exception>

#include "twirp/json_codec.h"

namespace corvik::twirp {

void writeError(Context& ctx, http::ResponseWriter& w, const Error& err, const ServerHooks* hooks) {
  int status = serverHTTPStatusFromErrorCode(err.code());
  // The status is stored in the context before the Error hook is called, so the context already
  // carries it when the hook runs.
  ctx.setStatusCode(status);
  callError(ctx, hooks, err);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  try {
    w.write(marshalErrorToJSON(err));
  } catch (const std::exception&) {
    // The status is out; a client that went away gets nothing more.
  }
  callResponseSent(ctx, hooks);
}

std::string marshalErrorToJSON(const Error& err) {
  std::string_view msg = err.msg();
  // The cut counts bytes, so it can end inside a multi-byte UTF-8 character.
  if (msg.size() > kMaxErrorMessageBytes) msg = msg.substr(0, kMaxErrorMessageBytes);
  std::string out;
  // 64 bytes of headroom for the keys, quotes and code; a longer body just grows the string.
  out.reserve(msg.size() + 64);
  out += "{\"code\":";
  json::appendString(out, err.code());
  out += ",\"msg\":";
  json::appendString(out, msg);
  // The "meta" object is written only when a map exists and holds at least one entry.
  if (const MetaMap* meta = err.metaMap(); meta && !meta->empty()) {
    out += ",\"meta\":{";
    bool first = true;
    for (const auto& [key, value] : *meta) {
      if (!first) out.push_back(',');
      first = false;
      json::appendString(out, key);
      out.push_back(':');
      json::appendString(out, value);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

Error badRouteError(std::string msg, std::string_view method, std::string_view path) {
  std::string route;
  route.reserve(method.size() + 1 + path.size());
  // Method "GET" and path "/twirp/x" give the metadata value "GET /twirp/x".
  route.append(method).append(" ").append(path);
  return newError(kBadRoute, std::move(msg)).withMeta("twirp_invalid_route", route);
}

corvik::Error wrapErr(const corvik::Error& cause, std::string_view msg) {
  return corvik::Error::wrap(msg, cause, corvik::ErrorCode::kInternal);
}

Error wrappedInternalError(const corvik::Error& cause, std::string_view msg) {
  return internalErrorWith(wrapErr(cause, msg), kWrappedErrorKind);
}

std::optional<Error> callRequestReceived(Context& ctx, const ServerHooks* hooks) {
  if (!hooks || !hooks->requestReceived) return std::nullopt;
  return hooks->requestReceived(ctx);
}

std::optional<Error> callRequestRouted(Context& ctx, const ServerHooks* hooks) {
  if (!hooks || !hooks->requestRouted) return std::nullopt;
  return hooks->requestRouted(ctx);
}

void callResponsePrepared(Context& ctx, const ServerHooks* hooks) {
  if (hooks && hooks->responsePrepared) hooks->responsePrepared(ctx);
}

void callResponseSent(const Context& ctx, const ServerHooks* hooks) {
  if (hooks && hooks->responseSent) hooks->responseSent(ctx);
}

void callError(Context& ctx, const ServerHooks* hooks, const Error& err) {
  if (hooks && hooks->error) hooks->error(ctx, err);
}

}  // namespace corvik::twirp
