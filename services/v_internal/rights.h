#pragma once
// The rights the internal services check before they touch any data. Administrator-only
// operations pass for a caller whose role is at least the administrator role; everyone else is
// refused and the refusal is logged. A request that carries no caller is refused as well.

#include <optional>
#include <string_view>

#include "internal/db/dao/user.h"
#include "internal/request/context.h"
#include "twirp/errors.h"

namespace corvik::services::v_internal {

// The operation word of administrator-only operations.
inline constexpr std::string_view kAdminOperation = "admin";

// Logs "Forbidden" with `userId` and `operation` when the caller may not act.
bool authorizeAdminOperation(const request::Context& ctx, std::string_view operation);

// "failed_precondition" / "Unauthorized": the answer to a refused caller.
twirp::Error unauthorized();

// The caller as the user record the data-access objects take (id and role are what they read).
std::optional<dao::UserDO> callerRecord(const request::Context& ctx);

}  // namespace corvik::services::v_internal
