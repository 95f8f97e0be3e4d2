/*
 * Turns the request's authenticated caller into a user record and adapts the service's
 * system-right checks to the request authorisation, whose rules decide every answer.
 * unauthorized() is the refusal the services return when a check or the caller lookup fails.
 */
#include "services/v2/caller_rights.h"

#include "internal/auth/authorization.h"

namespace corvik::services::v2 {

std::optional<dao::UserDO> callerFromContext(const twirp::Context& ctx) {
  auto caller = ctx.caller();
  // A context without a caller yields no record at all rather than an empty user.
  if (!caller) return std::nullopt;
  dao::UserDO u;
  u.Id = caller->id;
  u.Name = caller->name;
  u.Email = caller->email;
  u.Role = caller->role;
  u.Status = caller->status;
  // Each limit is copied field by field in the caller's order.
  for (const auto& l : caller->instanceTypeLimits) {
    u.InstanceTypeLimits.push_back(dao::InstanceTypeLimitDO{
        l.userInstanceTypeLimitId, l.instanceTypeId, l.text, l.gpu, l.limit, l.defaultLimit,
        l.systemCount, l.usingDefaultLimit, l.cloud});
  }
  return u;
}

// The service layer holds the caller as a user record; the rules and their log lines are the
// request authorisation's.
bool authorizeSystemOperation(const dao::UserDO& caller, const dao::SystemDO& system,
                              const std::string& operation) {
  // Only id and role are carried over, so the authorisation rule sees nothing else of the user
  // record.
  request::Caller c;
  c.id = caller.Id;
  c.role = caller.Role;
  return auth::AuthorizeSystemOperation(c, system, operation);
}

bool authorizeSystemOperationWithContext(const twirp::Context& ctx, const dao::SystemDao& systems,
                                         const std::string& systemId,
                                         const std::string& operation) {
  return auth::AuthorizeSystemOperationWithContext(ctx, systems, systemId, operation);
}

twirp::Error unauthorized() {
  return twirp::newError(twirp::kFailedPrecondition, "Unauthorized");
}

}  // namespace corvik::services::v2
