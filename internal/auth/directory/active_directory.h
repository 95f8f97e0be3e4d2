#pragma once
// Sign-in against Active Directory: the password is checked by a bind as the user principal name,
// the entry found by that name gives the object GUID and the display name, and the configured
// groups the entry's `memberOf` names directly decide the role.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/auth/directory/identities.h"
#include "internal/corvik_errors/result.h"

namespace corvik::auth {

// `Security`: the code of a connection security value, compared exactly.
inline constexpr int kSecurityNone = 0;      // "none": plain LDAP
inline constexpr int kSecurityTls = 1;       // "tls": TLS from the first byte
inline constexpr int kSecurityStartTls = 2;  // "start_tls": plain LDAP upgraded before the bind
Result<int> Security(const std::string& value);

struct ActiveDirectoryOptions {
  std::string server;  // also the name the server's certificate must carry
  int port = 389;
  std::string baseDN;
  std::string security = "tls";
  std::string objectGUIDAttr = "objectGUID";
  std::string displayNameAttr = "displayName";
  std::string administratorsGroup;
  std::string usersGroup;
  bool implicitGrant = false;
  std::string caFile;  // trusted roots instead of the system's, for private CAs
  std::chrono::seconds timeout{10};
};

// What the directory client needs to reach the server.
struct AdConnection {
  std::string server;
  int port = 389;
  std::string baseDN;
  int security = kSecurityTls;
  std::string caFile;
  std::chrono::seconds timeout{10};
};

struct AdAttribute {
  std::string name;  // as the server spelled it
  std::vector<std::string> values;
};

struct AdAuthResult {
  bool accepted = false;
  std::string dn;
  std::vector<AdAttribute> attributes;  // in the order the server returned them
  std::vector<std::string> groups;      // the given group names the user is a direct member of
};

// The directory client. Rejected credentials (an empty password, an invalid-credentials bind) give
// `accepted` false, not a failure; any other trouble is a failure.
class ActiveDirectoryClient {
 public:
  virtual ~ActiveDirectoryClient() = default;
  virtual Result<AdAuthResult> authenticate(const AdConnection& conn, const std::string& user,
                                            const std::string& password,
                                            const std::vector<std::string>& attributes,
                                            const std::vector<std::string>& groups) = 0;
};

// The client over libldap. Each call opens and closes its own connection.
class LdapActiveDirectoryClient : public ActiveDirectoryClient {
 public:
  Result<AdAuthResult> authenticate(const AdConnection& conn, const std::string& user,
                                    const std::string& password,
                                    const std::vector<std::string>& attributes,
                                    const std::vector<std::string>& groups) override;
};

// The bind name: the user name itself when it reads as a mail address, otherwise
// "<user>@<domain>" with the domain from the base DN's "dc" components, lower-cased.
Result<std::string> adBindName(const std::string& user, const std::string& baseDN);

// Checks the credentials and decides the role. Failures: the security value's, the client's
// (logged), `WrongCredentialsError` "cannot authenticate <user>", a plain failure for an entry
// without object GUID, and `ActiveDirectoryAuthorizationError` for a user in neither group while
// implicit grant is off.
Result<ActiveDirectoryData> activeDirectoryAuthenticate(ActiveDirectoryClient& client,
                                                        const ActiveDirectoryOptions& opts,
                                                        const std::string& user,
                                                        const std::string& password);

bool groupSet(const std::string& group, const std::vector<std::string>& groups);
bool isActiveDirectoryAuthorizationError(const Error& e);

}  // namespace corvik::auth
