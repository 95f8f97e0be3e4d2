/*
 * Stores request details in a Context under string keys of the form "twirp." followed by the key's
 * numeric value. Method, service and package names and the status code are stored as text, and the
 * response writer is stored as a pointer. Each setter takes the context by value and returns the
 * updated copy. The readers give nullopt or nullptr when the key is absent or holds a value of
 * another type.
 */
#include "twirp/context.h"

#include <utility>

namespace corvik::twirp {
namespace {

Context withText(Context ctx, ContextKey key, std::string value) {
  ctx[contextKeyName(key)] = std::move(value);
  return ctx;
}

}  // namespace

std::string contextKeyName(ContextKey key) {
  return "twirp." + std::to_string(static_cast<int>(key));
}

Context withMethodName(Context ctx, std::string_view name) {
  return withText(std::move(ctx), ContextKey::kMethodName, std::string(name));
}

Context withServiceName(Context ctx, std::string_view name) {
  return withText(std::move(ctx), ContextKey::kServiceName, std::string(name));
}

Context withPackageName(Context ctx, std::string_view name) {
  return withText(std::move(ctx), ContextKey::kPackageName, std::string(name));
}

// The status is stored as decimal text, so contextText returns, for example, "404" rather than a
// number.
Context withStatusCode(Context ctx, int status) {
  return withText(std::move(ctx), ContextKey::kStatusCode, std::to_string(status));
}

Context withResponseWriter(Context ctx, http::ResponseWriter& writer) {
  // Only the writer's address is stored, so the writer must outlive every use of this context.
  ctx[contextKeyName(ContextKey::kResponseWriter)] = &writer;
  return ctx;
}

std::optional<std::string> contextText(const Context& ctx, ContextKey key) {
  auto it = ctx.find(contextKeyName(key));
  if (it == ctx.end()) return std::nullopt;
  // A value of any other type under this key yields nullopt, exactly like a missing key.
  if (const auto* text = std::any_cast<std::string>(&it->second)) return *text;
  return std::nullopt;
}

http::ResponseWriter* contextResponseWriter(const Context& ctx) {
  auto it = ctx.find(contextKeyName(ContextKey::kResponseWriter));
  if (it == ctx.end()) return nullptr;
  // Requires exactly a stored ResponseWriter pointer; anything else gives nullptr.
  if (const auto* w = std::any_cast<http::ResponseWriter*>(&it->second)) return *w;
  return nullptr;
}

}  // namespace corvik::twirp
