#pragma once
// A system's private SSH key for its owner or an administrator. Mounted with "/ssh-keys/" removed,
// so the path is the system id; the caller proves itself with a session token in the query,
// because a browser download cannot carry the token header.

#include "internal/corvik_server/http.h"

namespace corvik::auth {
class SessionTokens;
}
namespace corvik::dao {
class UserDao;
class SystemDao;
}  // namespace corvik::dao

namespace corvik::server::handlers {

http::Handler sshKeysHandler(const auth::SessionTokens& tokens, const dao::UserDao& users,
                             const dao::SystemDao& systems);

}  // namespace corvik::server::handlers
