#pragma once
// The login data of the four sign-in methods: each ties the method's stable identity of a person
// to one user record. Users come into being only here, together with their login data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/directory/identities.h"
#include "internal/db/dao/user.h"
#include "internal/db/database.h"
#include "internal/db/sql.h"

namespace corvik::dao {

// Raw bytes of a bytea column (the server sends them as "\x" and hex digits).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};
Status readCell(std::string_view text, Bytes& out);
// The bytea parameter text of raw bytes.
std::string byteaParam(const std::string& raw);

struct ActiveDirectoryUserDataDO {
  std::string Id;
  std::string OwnerId;
  std::string DisplayName;
  Bytes ObjectGuid;
  db::Timestamp CreatedAt{};
  db::Timestamp UpdatedAt{};
  static const db::RowMapper<ActiveDirectoryUserDataDO>& mapper();
};

struct AwsCognitoUserDataDO {
  std::string Id;
  std::string OwnerId;
  std::string Name;
  std::string Email;
  std::string CognitoUsername;
  db::Timestamp CreatedAt{};
  db::Timestamp UpdatedAt{};
  static const db::RowMapper<AwsCognitoUserDataDO>& mapper();
};

struct AzureADUserDataDO {
  std::string Id;
  std::string OwnerId;
  std::string DisplayName;
  std::string UserPrincipalName;
  std::string AzureId;
  db::Timestamp CreatedAt{};
  db::Timestamp UpdatedAt{};
  static const db::RowMapper<AzureADUserDataDO>& mapper();
};

struct LDAPUserDataDO {
  std::string Id;
  std::string Owner;
  std::string Cn;
  std::string Uid;
  std::string UidNumber;
  std::string Email;
  db::Timestamp Created{};
  db::Timestamp Updated{};
  static const db::RowMapper<LDAPUserDataDO>& mapper();
};

// The claims of a verified Cognito identity token that the creation reads.
struct AwsCognitoTokenClaims {
  std::string Email;
  std::string Name;
  std::string CognitoUsername;
  std::vector<std::string> Groups;
};
struct GraphResponse {
  std::string DisplayName;
  std::string UserPrincipalName;
  std::string Mail;
  std::string Id;
};
class ActiveDirectoryUserDataDao {
 public:
  ActiveDirectoryUserDataDao(db::Database& db, const UserDao& users) : db_(db), users_(users) {}
  Result<std::optional<ActiveDirectoryUserDataDO>> FindByObjectGuid(const std::string& guid) const;
  Result<UserDO> CreateUserByActiveDirectoryUserData(const auth::ActiveDirectoryData& data) const;

 private:
  db::Database& db_;
  const UserDao& users_;
};

class AwsCognitoUserDataDao {
 public:
  AwsCognitoUserDataDao(db::Database& db, const UserDao& users) : db_(db), users_(users) {}
  Result<std::optional<AwsCognitoUserDataDO>> FindByCognitoUsername(
      const std::string& username) const;
  Result<UserDO> CreateUserFromAwsCognitoData(const AwsCognitoTokenClaims& claims) const;

 private:
  db::Database& db_;
  const UserDao& users_;
};

class AzureADUserDataDao {
 public:
  AzureADUserDataDao(db::Database& db, const UserDao& users) : db_(db), users_(users) {}
  Result<std::optional<AzureADUserDataDO>> FindByAzureID(const std::string& azureId) const;
  Result<std::optional<AzureADUserDataDO>> FindByUserId(const std::string& userId) const;
  Result<UserDO> CreateUserByAzureADUserData(const GraphResponse& profile) const;

 private:
  db::Database& db_;
  const UserDao& users_;
};

class LDAPUserDataDao {
 public:
  LDAPUserDataDao(db::Database& db, const UserDao& users) : db_(db), users_(users) {}
  Result<std::optional<LDAPUserDataDO>> FindByUidAndUidNumber(const std::string& uid,
                                                              const std::string& uidNumber) const;
  Result<UserDO> CreateUserByLDAPUserData(const auth::LDAPUserObject& ldap) const;

 private:
  db::Database& db_;
  const UserDao& users_;
};

}  // namespace corvik::dao
