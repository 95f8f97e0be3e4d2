#pragma once
// Who may do what: administrator-only operations, and operations on one system decided by the
// caller's role, ownership of the system and the system's product. Each check answers allowed or
// refused and logs a refusal as "Forbidden"; the caller answers the refusal itself.
//
// The rules are written as two policy models (request, policy, effect and matcher lines, no
// policy lines), kept as texts below; the predicates evaluate their matchers directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/db/dao/system.h"
#include "internal/request/context.h"

namespace corvik::auth {

// The general model and the storage-aware model, with the administrator role (1000) filled in.
const std::string& authModel();
const std::string& systemAuthModel();

// What the matchers read of the request: `r.sub.Id`, `r.sub.Role`, `r.obj.Owner`, `r.obj.Product`.
struct AuthSubject {
  std::string_view Id;
  int32_t Role = 0;
};
struct AuthObject {
  std::string_view Owner;
  std::string_view Product;
};

// The matcher of authModel(): "admin" for administrators; every other word for the owner and
// administrators. Without an object nobody owns it.
bool authModelAllows(const AuthSubject& sub, const std::optional<AuthObject>& obj,
                     std::string_view act);
// The matcher of systemAuthModel(): on a "storage" system only administrators pass, whatever
// the word; elsewhere the general rule.
bool systemAuthModelAllows(const AuthSubject& sub, const std::optional<AuthObject>& obj,
                           std::string_view act);

bool AuthorizeAdminOperation(const request::Caller& caller, std::string_view operation);
// Both models must allow.
bool AuthorizeSystemOperation(const request::Caller& caller, const dao::SystemDO& system,
                              std::string_view operation);

// The caller from the request context. A context without a caller is refused.
bool AuthorizeAdminOperationWithContext(const request::Context& ctx, std::string_view operation);
// A system id that no system has, or whose read fails, is refused for every caller.
bool AuthorizeSystemOperationWithContext(const request::Context& ctx, const dao::SystemDao& systems,
                                         const std::string& systemId, std::string_view operation);

}  // namespace corvik::auth
