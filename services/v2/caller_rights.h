#pragma once
// The service's own checks of who may act on a system: the owner and administrators may, except
// on a storage system, which only administrators may touch. Every refusal is logged "Forbidden".

#include <optional>
#include <string>

#include "internal/db/dao/system.h"
#include "internal/db/dao/user.h"
#include "twirp/context.h"
#include "twirp/errors.h"

namespace corvik::services::v2 {

// The caller as a user record with his instance-type limits; none for a request that passed no
// authentication.
std::optional<dao::UserDO> callerFromContext(const twirp::Context& ctx);

bool authorizeSystemOperation(const dao::UserDO& caller, const dao::SystemDO& system,
                              const std::string& operation);
// Reads the system; an unknown id, or a failed read, refuses for every caller.
bool authorizeSystemOperationWithContext(const twirp::Context& ctx, const dao::SystemDao& systems,
                                         const std::string& systemId, const std::string& operation);

// "failed_precondition", "Unauthorized".
twirp::Error unauthorized();

}  // namespace corvik::services::v2
