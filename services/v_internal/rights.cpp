#include "services/v_internal/rights.h"

#include "internal/corvik_logs/log.h"

namespace corvik::services::v_internal {

bool authorizeAdminOperation(const request::Context& ctx, std::string_view operation) {
  auto caller = ctx.caller();
  if (caller && caller->role >= dao::UserRoleAdmin) return true;
  log::error()
      .str("userId", caller ? caller->id : std::string())
      .str("operation", operation)
      .msg("Forbidden");
  return false;
}

twirp::Error unauthorized() { return twirp::newError(twirp::kFailedPrecondition, "Unauthorized"); }

std::optional<dao::UserDO> callerRecord(const request::Context& ctx) {
  auto caller = ctx.caller();
  if (!caller) return std::nullopt;
  dao::UserDO user;
  user.Id = caller->id;
  user.Name = caller->name;
  user.Email = caller->email;
  user.Role = caller->role;
  user.Status = caller->status;
  return user;
}

}  // namespace corvik::services::v_internal
