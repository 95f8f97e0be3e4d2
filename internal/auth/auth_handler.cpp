/*
 * Wraps an inner handler with a fixed sequence. It parses the session token, mints a fresh token
 * for that user, reloads the user with instance-type limits, and refuses any status other than ok.
 * Only then does it set the response headers, put the caller built by callerFromUser into the
 * request context, and run the inner handler. Any refusal writes only a status, so the inner
 * handler never sees such requests.
 */
#include "internal/auth/auth_handler.h"

#include "internal/corvik_logs/log.h"

namespace corvik::auth {

request::Caller callerFromUser(const dao::UserDO& user) {
  // The empty braces leave the limits empty here; the loop below fills them one for one.
  request::Caller c{user.Id, user.Name, user.Email, user.Role, user.Status, {}};
  c.instanceTypeLimits.reserve(user.InstanceTypeLimits.size());
  for (const auto& l : user.InstanceTypeLimits) {
    c.instanceTypeLimits.push_back({l.UserInstanceTypeLimitId, l.InstanceTypeId, l.Text, l.GPU,
                                    l.Limit, l.DefaultLimit, l.SystemCount, l.UsingDefaultLimit,
                                    l.Cloud});
  }
  return c;
}

http::Handler corvikAuthHandler(http::Handler inner, AuthHandlerOptions o) {
  // The options are captured into the handler. tokens and users are plain pointers, so what they
  // point to has to outlive the returned handler.
  return [inner = std::move(inner), o = std::move(o)](http::Request& req, http::ResponseWriter& w) {
    auto claims = o.tokens->ParseCorvikToken(req.headers.get(kTokenHeader));
    if (!claims.ok()) return w.writeHeader(401);
    // The fresh token is minted before the user is read. A minting failure therefore answers 500
    // even for a user who no longer exists.
    auto fresh = o.tokens->GenerateJwtToken(claims->userId);
    if (!fresh.ok()) return w.writeHeader(500);
    auto loaded = o.users->FindByIdWithInstanceLimits(claims->userId);
    if (!loaded.ok()) {
      // A token that outlived its user (deleted row) is no longer anybody's.
      return w.writeHeader(loaded.error().is(ErrorCode::kNotFound) ? 401 : 500);
    }
    const dao::UserDO& user = *loaded;
    if (user.Status != dao::UserStatusOk) {
      log::error().str("userId", user.Id).i64("userStatus", user.Status).msg("User status not OK");
      return w.writeHeader(401);
    }
    // Headers are set before the inner handler runs, so they are in place before it writes its
    // status.
    w.header().set(kTokenHeader, *fresh);
    if (o.corsEnabled()) {
      // corsEnabled() is called on each request, so a change in the setting takes effect without
      // rebuilding the handler.
      w.header().set("Access-Control-Expose-Headers", "X-Corvik-Token,X-Corvik-Backend-Session-ID");
      w.header().set("Access-Control-Allow-Headers", "X-Corvik-Token,X-Corvik-Backend-Session-ID");
    }
    req.context.setCaller(callerFromUser(user));
    inner(req, w);
  };
}

}  // namespace corvik::auth
