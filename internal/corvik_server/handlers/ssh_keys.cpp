#include "internal/corvik_server/handlers/ssh_keys.h"

#include "internal/auth/auth_handler.h"
#include "internal/auth/authorization.h"
#include "internal/auth/token.h"
#include "internal/corvik_logs/log.h"
#include "internal/db/dao/system.h"
#include "internal/db/dao/user.h"
#include "internal/embedded/file_server.h"

namespace corvik::server::handlers {
namespace {

constexpr int32_t kAdminRole = 1000;

void refuse(http::ResponseWriter& w, int status) {
  w.writeHeader(status);
}

// Which callers may download a key of a system set up with that method, before the operation
// check: the system's own key pair for anyone the check admits, the shared or Azure login keys for
// administrators only.
bool accessRuleAdmits(const std::string& method, bool admin) {
  if (method == "custom-ssh-keys") return true;
  if (method == "static-ssh-keys" || method == "aad-login-extension") return admin;
  return false;
}

// Key answers must not stay in caches or leak through the address of a following page.
void privateAnswerHeaders(http::ResponseWriter& w) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("Referrer-Policy", "no-referrer");
}

}  // namespace

http::Handler sshKeysHandler(const auth::SessionTokens& tokens, const dao::UserDao& users,
                             const dao::SystemDao& systems) {
  return [&tokens, &users, &systems](http::Request& r, http::ResponseWriter& w) {
    privateAnswerHeaders(w);
    const std::string token = r.queryParam("token");
    if (token.empty()) {
      log::error().msg("There is no token in this request");
      refuse(w, 401);
      return;
    }
    auto claims = tokens.ParseCorvikToken(token);
    if (!claims.ok()) {
      log::error().msg("Token is invalid");
      refuse(w, 401);
      return;
    }
    auto user = users.FindById(claims->userId);
    if (!user.ok()) {
      log::error().err(user.error()).msg("Cannot read user");
      refuse(w, 500);
      return;
    }
    if (!user->has_value() || (*user)->Status != dao::UserStatusOk) {
      refuse(w, 401);
      return;
    }
    auto system = systems.FindById(r.path);
    if (!system.ok()) {
      log::error().err(system.error()).msg("Cannot read system");
      refuse(w, 500);
      return;
    }
    // A path that names no system gets the same answer as a refusal: nothing tells the caller
    // whether such a system exists.
    if (!system->has_value()) {
      refuse(w, 401);
      return;
    }
    const dao::SystemDO& s = **system;
    const request::Caller caller = auth::callerFromUser(**user);
    if (!accessRuleAdmits(s.SSHAuthMethod, caller.role >= kAdminRole)) {
      log::error().msgf("Attempt to download ssh keys for system using {} ssh_auth_method",
                        s.SSHAuthMethod);
      refuse(w, 401);
      return;
    }
    if (!auth::AuthorizeSystemOperation(caller, s, "get-ssh-keys")) {
      log::error().msg("Unauthorized attempt to download ssh keys");
      refuse(w, 401);
      return;
    }
    auto keyFile = s.ReadOnlyPrivateKeyFile(systems.settings());
    if (!keyFile.ok()) {
      refuse(w, 401);
      return;
    }
    w.header().set("Content-Disposition", "attachment; filename=" + s.Name + ".id_rsa");
    embedded::serveFile(r, w, *keyFile);
  };
}

}  // namespace corvik::server::handlers
