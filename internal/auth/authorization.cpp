/*
 * Holds the two policy models as texts, built once from their matcher strings with the
 * administrator role number substituted. The C++ predicates evaluate the same rules directly. The
 * Authorize functions turn a caller, and for system operations a system, into subject and object
 * views of its strings, ask the predicates, and log "Forbidden" on refusal. The WithContext
 * variants first take the caller from the request context, and for systems read the system by id,
 * refusing when either is missing.
 */
#include "internal/auth/authorization.h"

#include <fmt/core.h>

#include "internal/corvik_logs/log.h"
#include "internal/db/dao/user.h"

namespace corvik::auth {
namespace {

constexpr std::string_view kStorage = "storage";
constexpr std::string_view kAdmin = "admin";

std::string modelText(std::string_view matcher) {
  std::string m(matcher);
  // Replaces every "%d" in turn, searching again from the start each time. The inserted digits
  // contain no "%", so the loop ends.
  for (size_t at; (at = m.find("%d")) != std::string::npos;) {
    m.replace(at, 2, std::to_string(dao::UserRoleAdmin));
  }
  return "\n[request_definition]\nr = sub, obj, act\n\n[policy_definition]\np = sub, obj, act\n\n"
         "[policy_effect]\ne = some(where (p.eft == allow))\n\n[matchers]\n" +
         m + "\n";
}

// Any role at or above the administrator value counts, not only that exact value.
bool isAdmin(const AuthSubject& sub) {
  return sub.Role >= dao::UserRoleAdmin;
}

// The subject views the caller's id without copying it, so it must not outlive the caller.
AuthSubject subjectOf(const request::Caller& c) {
  return {c.id, c.role};
}

void logForbidden(std::string_view userId, const std::string* systemId,
                  std::string_view operation) {
  auto e = log::error();
  e.str("userId", userId);
  if (systemId) e.str("systemId", *systemId);
  e.str("operation", operation).msg("Forbidden");
}

}  // namespace

const std::string& authModel() {
  static const std::string text = modelText(
      "m = (r.act == 'admin' && r.sub.Role >= %d) || (r.act != 'admin' && (r.sub.Id == "
      "r.obj.Owner || r.sub.Role >= %d))");
  return text;
}

const std::string& systemAuthModel() {
  static const std::string text = modelText(
      "m = (r.obj.Product == 'storage' && r.sub.Role >= %d) || (r.obj.Product != 'storage' && "
      "((r.act == 'admin' && r.sub.Role >= %d) || (r.act != 'admin' && (r.sub.Id == r.obj.Owner "
      "|| r.sub.Role >= %d))))");
  return text;
}

bool authModelAllows(const AuthSubject& sub, const std::optional<AuthObject>& obj,
                     std::string_view act) {
  // An "admin" act looks only at the role and ignores the object.
  if (act == kAdmin) return isAdmin(sub);
  // With no object, only administrators pass any other act.
  return (obj && sub.Id == obj->Owner) || isAdmin(sub);
}

bool systemAuthModelAllows(const AuthSubject& sub, const std::optional<AuthObject>& obj,
                           std::string_view act) {
  // Without an object the product is empty, so it is not "storage" and the general rule applies.
  std::string_view product = obj ? obj->Product : std::string_view();
  if (product == kStorage) return isAdmin(sub);
  return authModelAllows(sub, obj, act);
}

bool AuthorizeAdminOperation(const request::Caller& caller, std::string_view operation) {
  if (authModelAllows(subjectOf(caller), std::nullopt, operation)) return true;
  logForbidden(caller.id, nullptr, operation);
  return false;
}

bool AuthorizeSystemOperation(const request::Caller& caller, const dao::SystemDO& system,
                              std::string_view operation) {
  AuthSubject sub = subjectOf(caller);
  AuthObject obj{system.Owner, system.Product};
  // Both predicates must pass. For example, a non-administrator owner asking to "start" a storage
  // system passes the first (as owner) but fails the second, so is refused.
  if (authModelAllows(sub, obj, operation) && systemAuthModelAllows(sub, obj, operation)) {
    return true;
  }
  logForbidden(caller.id, &system.Id, operation);
  return false;
}

bool AuthorizeAdminOperationWithContext(const request::Context& ctx, std::string_view operation) {
  auto caller = ctx.caller();
  if (!caller) {
    // With no caller the refusal is logged with an empty user id.
    logForbidden("", nullptr, operation);
    return false;
  }
  return AuthorizeAdminOperation(*caller, operation);
}

bool AuthorizeSystemOperationWithContext(const request::Context& ctx, const dao::SystemDao& systems,
                                         const std::string& systemId, std::string_view operation) {
  auto caller = ctx.caller();
  // The user id is taken before the check so the log line has it even when the system lookup
  // fails.
  std::string userId = caller ? caller->id : std::string();
  auto system = systems.FindById(systemId);
  // A failed read, an absent system and a missing caller are refused alike. The lookup is made
  // even when there is no caller.
  if (!caller || !system.ok() || !system->has_value()) {
    logForbidden(userId, &systemId, operation);
    return false;
  }
  return AuthorizeSystemOperation(*caller, **system, operation);
}

}  // namespace corvik::auth
