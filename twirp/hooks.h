#pragma once
// Optional callbacks that an RPC server calls around each request. Every field may be empty; the
// service installs none, so each hook point then does nothing. A hook changes the request context
// in place, which replaces the context for the rest of the request.

#include <functional>
#include <memory>
#include <optional>

#include "twirp/context.h"
#include "twirp/errors.h"

namespace corvik::twirp {

struct ServerHooks {
  // After the package, service and response writer are in the context, before the method check.
  // An error is answered and ends the request.
  std::function<std::optional<Error>(Context&)> requestReceived;
  // After the method name is in the context, before the body is decoded. An error is answered and
  // ends the request.
  std::function<std::optional<Error>(Context&)> requestRouted;
  // After the operation gave a response, before it is encoded.
  std::function<void(Context&)> responsePrepared;
  // Last step of every answered request.
  std::function<void(const Context&)> responseSent;
  // When an error is about to be written, and when writing a success body failed.
  std::function<void(Context&, const Error&)> error;
};

using ServerHooksPtr = std::shared_ptr<const ServerHooks>;

// The hook points; each does nothing when `hooks` is null or the hook is not set.
std::optional<Error> callRequestReceived(Context& ctx, const ServerHooks* hooks);
std::optional<Error> callRequestRouted(Context& ctx, const ServerHooks* hooks);
void callResponsePrepared(Context& ctx, const ServerHooks* hooks);
void callResponseSent(const Context& ctx, const ServerHooks* hooks);
void callError(Context& ctx, const ServerHooks* hooks, const Error& err);

}  // namespace corvik::twirp
