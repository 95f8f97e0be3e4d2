/*
 * Turns each kind of sign-in into a stored user with a role and a JWT. API keys look the user up
 * directly. The LDAP, Active Directory, Azure AD and Cognito paths verify the identity with their
 * provider, find or create the local user that owns that identity's login data, set the role the
 * provider derived, and then call issue. When an optional store or client in p_ is missing, that
 * provider's sign-in fails. Creation copes with a concurrent sign-in of the same new identity by
 * re-reading the row that was stored first.
 */
#include "internal/auth/signin.h"

#include <cctype>

#include "internal/corvik_logs/log.h"
#include "internal/text/ascii.h"

namespace corvik::auth {
namespace {
constexpr const char* kApiKeysAuthType = "ApiKeysAuthError";
}  // namespace

Error apiKeysAuthError(std::string text) {
  return Error::base(kApiKeysAuthType, text, Error(text, ErrorCode::kUnauthenticated));
}
bool isApiKeysAuthError(const Error& e) {
  return e.type() == kApiKeysAuthType;
}

Result<SignedIn> SignIns::issue(dao::UserDO user) const {
  // The token is made for user.Id, and the user record moves into the result alongside it.
  auto token = tokens_.GenerateJwtToken(user.Id);
  if (!token.ok()) return token.error();  // logged by the token issuer
  return SignedIn{std::move(user), std::move(*token)};
}

Result<SignedIn> SignIns::ApiKeysLogin(const std::string& apiKeyId,
                                       const std::string& apiSecretKey) const {
  // A malformed key id is rejected before any lookup.
  if (!text::isUuid(apiKeyId)) return apiKeysAuthError("apiKeyId must be a valid UUID");
  auto user = users_.FindByApiKeys(apiKeyId, apiSecretKey);
  if (!user.ok()) return user.error();
  // The lookup succeeded but found no user, which is reported as an API-key failure rather than a
  // store error.
  if (!user->has_value()) {
    return apiKeysAuthError("cannot find user with provided apiKeyId and apiSecretKey combination");
  }
  return issue(std::move(**user));
}

Result<dao::UserDO> SignIns::setUserRole(const std::string& userId, int32_t role) const {
  auto found = users_.FindById(userId);
  if (!found.ok()) return found.error();
  if (!found->has_value()) {
    return fail("user with id " + userId + " cannot be found", ErrorCode::kNotFound);
  }
  dao::UserDO user = std::move(**found);
  // Writes only when the stored role differs, so a repeat sign-in with an unchanged role makes no
  // update; the returned copy carries the new role.
  if (user.Role != role) {
    Status st = users_.SetRole(userId, role);
    if (!st.ok()) return st.error();
    user.Role = role;
  }
  return user;
}

Result<dao::UserDO> SignIns::createUserIfRequiredByLDAPData(const LDAPUserObject& ldap) const {
  // The owner of the identity's login data, or none when there is no such row yet.
  auto knownOwner = [&]() -> Result<std::optional<dao::UserDO>> {
    // Known LDAP identities are matched on both uid and uidNumber, so the same uid with a
    // different uidNumber is not found and leads to a creation attempt.
    auto known = ldapUsers_.FindByUidAndUidNumber(ldap.Uid, ldap.UidNumber);
    if (!known.ok()) {
      log::error().err(known.error()).msg("");
      return known.error();
    }
    if (!known->has_value()) return std::optional<dao::UserDO>();
    log::info().str("userId", (*known)->Owner).msg("User already known");
    auto owner = users_.FindById((*known)->Owner);
    if (!owner.ok()) return owner.error();
    // Login data that points at a missing user gives kNotFound rather than a new user.
    if (!owner->has_value()) {
      return fail("user with id " + (*known)->Owner + " cannot be found", ErrorCode::kNotFound);
    }
    return owner;
  };
  auto known = knownOwner();
  if (!known.ok()) return known.error();
  if (known->has_value()) return std::move(**known);
  auto created = ldapUsers_.CreateUserByLDAPUserData(ldap);
  // Only an already-exists failure triggers the re-read. If the re-read finds nothing, the
  // original creation failure is logged and returned.
  if (!created.ok() && created.error().is(ErrorCode::kAlreadyExists)) {
    // Another sign-in of the same new identity stored it first (its user row went back with
    // ours): carry on with the row it created.
    auto raced = knownOwner();
    if (raced.ok() && raced->has_value()) return std::move(**raced);
  }
  if (!created.ok()) log::error().err(created.error()).msg("");
  return created;
}

Result<SignedIn> SignIns::LDAPAuth(const LdapSignInOptions& o, const std::string& username,
                                   const std::string& password) const {
  // The password is checked before the groups are read and the role decided, so a refused user is
  // never created locally.
  auto identity = ldapAuthenticate(o.directory, username, password);
  if (!identity.ok()) return identity.error();
  auto groups = ldapAuthorize(o.directory, username);
  if (!groups.ok()) return groups.error();
  auto role = ldapRole(username, *groups, o.adminsGroup, o.usersGroup, o.implicitGrant);
  if (!role.ok()) return role.error();
  auto user = createUserIfRequiredByLDAPData(*identity);
  if (!user.ok()) return user.error();
  // Applies the role from this sign-in's groups, so a change of group membership in the directory
  // takes effect at the next sign-in.
  auto withRole = setUserRole(user->Id, *role);
  if (!withRole.ok()) return withRole.error();
  return issue(std::move(*withRole));
}

namespace {

// The owner of a provider identity's login data, or a new user created with it; both failures
// are logged here, and a known owner too when `logKnown`. A creation that meets the identity's
// unique key lost the race to a sign-in of the same new identity: its row is used.
template <typename Find, typename Create>
Result<std::string> ownerOrNewUser(const Find& find, const Create& create, bool logKnown) {
  auto known = find();
  if (!known.ok()) {
    log::error().err(known.error()).msg("");
    return known.error();
  }
  if (known->has_value()) {
    if (logKnown) log::info().str("userId", (*known)->OwnerId).msg("User already known");
    return (*known)->OwnerId;
  }
  auto created = create();
  // The same race handling as the LDAP path, but only the owner's id is returned; the caller loads
  // the user through setUserRole.
  if (!created.ok() && created.error().is(ErrorCode::kAlreadyExists)) {
    auto raced = find();
    if (raced.ok() && raced->has_value()) return (*raced)->OwnerId;
  }
  if (!created.ok()) {
    log::error().err(created.error()).msg("");
    return created.error();
  }
  return created->Id;
}

}  // namespace

Result<dao::UserDO> SignIns::createUserIfRequiredByActiveDirectoryData(
    const ActiveDirectoryData& ad) const {
  auto userId =
      ownerOrNewUser([&] { return p_.adUsers->FindByObjectGuid(ad.ObjectGUID); },
                     [&] { return p_.adUsers->CreateUserByActiveDirectoryUserData(ad); }, false);
  if (!userId.ok()) return userId.error();
  // The role was set by activeDirectoryAuthenticate in ad.Role; setUserRole also loads the user by
  // id.
  return setUserRole(*userId, ad.Role);
}

Result<SignedIn> SignIns::ActiveDirectoryAuth(const ActiveDirectoryOptions& o,
                                              const std::string& username,
                                              const std::string& password) const {
  // The store and the directory client are both optional members of p_; without either one, the
  // sign-in fails here.
  if (!p_.adUsers || !p_.adClient) return fail("the Active Directory sign-in is not set up");
  auto identity = activeDirectoryAuthenticate(*p_.adClient, o, username, password);
  if (!identity.ok()) return identity.error();
  auto user = createUserIfRequiredByActiveDirectoryData(*identity);
  if (!user.ok()) return user.error();
  return issue(std::move(*user));
}

Result<SignedIn> SignIns::AzureADLogin(const sso::AzureADOptions& o,
                                       const std::string& accessToken) const {
  if (!p_.azureUsers) return fail("the Azure AD sign-in is not set up");
  auto identity = sso::validateAzureToken(o, accessToken);
  if (!identity.ok()) return identity.error();
  const sso::GraphResponse& profile = identity->profile;
  auto userId = ownerOrNewUser(
      [&] { return p_.azureUsers->FindByAzureID(profile.Id); },
      [&] {
        return p_.azureUsers->CreateUserByAzureADUserData(
            {profile.DisplayName, profile.UserPrincipalName, profile.Mail, profile.Id});
      },
      true);
  if (!userId.ok()) return userId.error();
  auto withRole = setUserRole(*userId, identity->role);
  if (!withRole.ok()) return withRole.error();
  return issue(std::move(*withRole));
}

Result<SignedIn> SignIns::AwsCognitoLogin(const sso::CognitoOptions& o,
                                          const std::string& idToken) const {
  // Token validation needs the key set held in p_, so it is checked together with the store.
  if (!p_.cognitoUsers || !p_.cognitoKeys) return fail("the Cognito sign-in is not set up");
  auto identity = sso::validateCognitoToken(*p_.cognitoKeys, o, idToken);
  if (!identity.ok()) return identity.error();
  const sso::AwsCognitoTokenClaims& c = identity->claims;
  auto userId =
      ownerOrNewUser([&] { return p_.cognitoUsers->FindByCognitoUsername(c.CognitoUsername); },
                     [&] {
                       return p_.cognitoUsers->CreateUserFromAwsCognitoData(
                           {c.Email, c.Name, c.CognitoUsername, c.Groups});
                     },
                     false);
  if (!userId.ok()) return userId.error();
  // The role comes from the validated token, so every sign-in overwrites a role that was changed
  // locally in the meantime.
  auto withRole = setUserRole(*userId, identity->role);
  if (!withRole.ok()) return withRole.error();
  return issue(std::move(*withRole));
}

}  // namespace corvik::auth
