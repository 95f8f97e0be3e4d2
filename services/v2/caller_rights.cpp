#include "services/v2/caller_rights.h"

#include "internal/corvik_logs/log.h"

namespace corvik::services::v2 {

namespace {

bool generalRule(const dao::UserDO& caller, const dao::SystemDO* system, const std::string& op) {
  if (op == "admin") return caller.Role >= dao::UserRoleAdmin;
  return (system && caller.Id == system->Owner) || caller.Role >= dao::UserRoleAdmin;
}

bool storageRule(const dao::UserDO& caller, const dao::SystemDO& system, const std::string& op) {
  if (system.Product == dao::ProductBRISELStorage) return caller.Role >= dao::UserRoleAdmin;
  return generalRule(caller, &system, op);
}

}  // namespace

std::optional<dao::UserDO> callerFromContext(const twirp::Context& ctx) {
  auto caller = ctx.caller();
  if (!caller) return std::nullopt;
  dao::UserDO u;
  u.Id = caller->id;
  u.Name = caller->name;
  u.Email = caller->email;
  u.Role = caller->role;
  u.Status = caller->status;
  for (const auto& l : caller->instanceTypeLimits) {
    u.InstanceTypeLimits.push_back(dao::InstanceTypeLimitDO{
        l.userInstanceTypeLimitId, l.instanceTypeId, l.text, l.gpu, l.limit, l.defaultLimit,
        l.systemCount, l.usingDefaultLimit, l.cloud});
  }
  return u;
}

bool authorizeSystemOperation(const dao::UserDO& caller, const dao::SystemDO& system,
                              const std::string& operation) {
  if (generalRule(caller, &system, operation) && storageRule(caller, system, operation)) {
    return true;
  }
  log::error()
      .str("userId", caller.Id)
      .str("systemId", system.Id)
      .str("operation", operation)
      .msg("Forbidden");
  return false;
}

bool authorizeSystemOperationWithContext(const twirp::Context& ctx, const dao::SystemDao& systems,
                                         const std::string& systemId,
                                         const std::string& operation) {
  auto caller = callerFromContext(ctx);
  auto system = systems.FindById(systemId);
  if (!caller || !system.ok() || !system->has_value()) {
    log::error()
        .str("userId", caller ? caller->Id : std::string())
        .str("systemId", systemId)
        .str("operation", operation)
        .msg("Forbidden");
    return false;
  }
  return authorizeSystemOperation(*caller, **system, operation);
}

twirp::Error unauthorized() { return twirp::newError(twirp::kFailedPrecondition, "Unauthorized"); }

}  // namespace corvik::services::v2
