#pragma once
// The rules every sign-in shares: the result (user record and session token, or a failure whose
// type tells the login services how to answer), finding or creating the user behind a directory
// identity, the role set again at every sign-in, and the API-key sign-in. A sign-in never looks at
// the user's status: the request authentication refuses a locked user's calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/directory/active_directory.h"
#include "internal/auth/directory/ldap_directory.h"
#include "internal/auth/sso/azure_ad.h"
#include "internal/auth/sso/cognito_keys.h"
#include "internal/auth/sso/cognito_login.h"
#include "internal/auth/token.h"
#include "internal/corvik_errors/result.h"
#include "internal/db/dao/login_data.h"
#include "internal/db/dao/user.h"

namespace corvik::auth {

struct SignedIn {
  dao::UserDO user;
  std::string token;
};

// Failure types of the sign-ins. Each reads as its text; test with the is... predicates
// (wrongCredentialsError and the LDAP authorisation failure live with the directory client).
Error apiKeysAuthError(std::string text);
bool isApiKeysAuthError(const Error& e);

// The LDAP sign-in's settings, read at every sign-in.
struct LdapSignInOptions {
  LdapOptions directory;
  std::string adminsGroup;
  std::string usersGroup;
  bool implicitGrant = false;
};

class SignIns {
 public:
  SignIns(const dao::UserDao& users, const dao::LDAPUserDataDao& ldapUsers,
          const SessionTokens& tokens)
      : users_(users), ldapUsers_(ldapUsers), tokens_(tokens) {}
  // What the other sign-in methods need: their login data, the directory client and the
  // Cognito key set. A method whose parts are missing fails as not set up.
  struct Providers {
    const dao::ActiveDirectoryUserDataDao* adUsers = nullptr;
    ActiveDirectoryClient* adClient = nullptr;
    const dao::AzureADUserDataDao* azureUsers = nullptr;
    const dao::AwsCognitoUserDataDao* cognitoUsers = nullptr;
    sso::CognitoKeySet* cognitoKeys = nullptr;
  };
  SignIns(const dao::UserDao& users, const dao::LDAPUserDataDao& ldapUsers,
          const SessionTokens& tokens, Providers providers)
      : users_(users), ldapUsers_(ldapUsers), tokens_(tokens), p_(providers) {}

  // The user whose key pair this is; the secret is compared after the lookup by key id.
  Result<SignedIn> ApiKeysLogin(const std::string& apiKeyId, const std::string& apiSecretKey) const;

  // Password by a bind as the user, role from the groups; nothing is written for a user that is
  // refused.
  Result<SignedIn> LDAPAuth(const LdapSignInOptions& options, const std::string& username,
                            const std::string& password) const;

  // Password by a bind as the user, role from the groups; the user is found by the directory's
  // object GUID or created, and the role stored. Nothing is written for a user that is refused.
  Result<SignedIn> ActiveDirectoryAuth(const ActiveDirectoryOptions& options,
                                       const std::string& username,
                                       const std::string& password) const;

  // The profile and role from Microsoft Graph with the caller's access token; the user is found by
  // the Azure object id or created, and the role stored.
  Result<SignedIn> AzureADLogin(const sso::AzureADOptions& options,
                                const std::string& accessToken) const;

  // A verified Cognito identity token; the user is found by the Cognito user name or created, and
  // the role from the groups stored.
  Result<SignedIn> AwsCognitoLogin(const sso::CognitoOptions& options,
                                   const std::string& idToken) const;

  // The owner of the object GUID's login data with the role set, or a new user with it.
  Result<dao::UserDO> createUserIfRequiredByActiveDirectoryData(
      const ActiveDirectoryData& ad) const;

  // Stores the role only when it changed; gives the record with that role.
  Result<dao::UserDO> setUserRole(const std::string& userId, int32_t role) const;

  // The owner of the identity's login data, or a new user with it. Stored name and email are not
  // updated from the directory.
  Result<dao::UserDO> createUserIfRequiredByLDAPData(const LDAPUserObject& ldap) const;

  // A token for the user; a failure is logged.
  Result<SignedIn> issue(dao::UserDO user) const;

 private:
  const dao::UserDao& users_;
  const dao::LDAPUserDataDao& ldapUsers_;
  const SessionTokens& tokens_;
  Providers p_;
};

}  // namespace corvik::auth
