/*
 * Thin wrappers that route the internal services' rights checks to the shared administrator
 * authorization and the v2 caller lookup, plus the single error a refused caller gets.
 */
#include "services/v_internal/rights.h"

#include "internal/auth/authorization.h"
#include "services/v2/caller_rights.h"

namespace corvik::services::v_internal {

bool authorizeAdminOperation(const request::Context& ctx, std::string_view operation) {
  return auth::AuthorizeAdminOperationWithContext(ctx, operation);
}

twirp::Error unauthorized() {
  return twirp::newError(twirp::kFailedPrecondition, "Unauthorized");
}

std::optional<dao::UserDO> callerRecord(const request::Context& ctx) {
  return services::v2::callerFromContext(ctx);
}

}  // namespace corvik::services::v_internal
