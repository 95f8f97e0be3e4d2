#pragma once
// Sign-in against an LDAP directory of POSIX accounts: the password is checked by a bind as the
// user's entry, and the user's groups are the entries that list the user name as `memberUid`.

#include <chrono>
#include <string>
#include <vector>

#include "internal/auth/directory/identities.h"
#include "internal/corvik_errors/result.h"

namespace corvik::auth {

// "none": plain LDAP; "tls": TLS from the first byte; "start_tls": plain LDAP upgraded before any
// bind. With TLS the server's certificate is checked against the trusted roots (or `caFile`) and
// the host name.
struct LdapOptions {
  std::string host;
  int port = 389;
  std::string baseDN;
  std::string baseDNGroup;
  std::string bindDN;
  std::string bindPassword;
  std::string security = "none";
  std::string caFile;
  std::chrono::seconds timeout{10};
};

// The failure of rejected credentials: "authentication failed".
Error wrongCredentialsError(std::string text = "authentication failed");
bool isWrongCredentials(const Error& e);

// RFC 4515: "*", "(", ")", backslash and NUL become a backslash and two hex digits.
std::string escapeFilterValue(std::string_view value);

// Checks the password; every failure is given as the wrong-credentials failure and logged with
// the user name and the failure text (never the password).
Result<LDAPUserObject> ldapAuthenticate(const LdapOptions& opts, const std::string& user,
                                        const std::string& password);

// The `cn` of each group that lists the user, in the order found.
Result<std::vector<std::string>> ldapAuthorize(const LdapOptions& opts, const std::string& user);

// The role from the user's groups: 1000 for the administrators' group, 100 for the users' group
// or an implicit grant; the authorisation failure otherwise. An empty configured group never
// matches.
Result<int32_t> ldapRole(const std::string& user, const std::vector<std::string>& groups,
                         const std::string& adminsGroup, const std::string& usersGroup,
                         bool implicitGrant);
bool isAuthorizationError(const Error& e);

}  // namespace corvik::auth
