/*
 * Finds and creates users through their sign-in identities from Active Directory, Cognito, Azure
 * AD and LDAP. Each Find method runs one select through first, which keeps at most one mapped row.
 * Each Create method passes createUser the name, email and registration source, plus a callback
 * that writes the method's row for the new user id in the same transaction. readCell and
 * byteaParam convert between bytea text and raw bytes.
 */
#include "internal/db/dao/login_data.h"

#include <functional>

#include <fmt/core.h>

#include "internal/corvik_logs/log.h"
#include "internal/db/dao/secrets.h"
#include "internal/text/hex.h"

namespace corvik::dao {

namespace {

// Returns the first row, or an empty optional when nothing matches; a failed query returns its
// error. A query without LIMIT still reads every matching row before the rest are dropped.
template <typename T>
Result<std::optional<T>> first(db::Database& db, const std::string& sql, const db::Args& args) {
  std::vector<T> found;
  Status st = db::select(db, found, sql, args);
  if (!st.ok()) return st.error();
  if (found.empty()) return std::optional<T>();
  return std::optional<T>(std::move(found.front()));
}

struct NewUser {
  std::string name, email, source;
};

// The user row and the method's row in one transaction, then the user as stored. The API key
// pair is made here from the random source and never shown in a statement's log line.
Result<UserDO> createUser(db::Database& db, const UserDao& users, const NewUser& user,
                          const std::function<Status(db::Tx&, const std::string&)>& loginRow,
                          bool narrate) {
  // Both key values are drawn before the transaction opens, so a failing random source leaves no
  // transaction to roll back.
  auto keyId = randomUuid();
  if (!keyId.ok()) return keyId.error();
  auto secret = randomHexSecret(32);
  if (!secret.ok()) return secret.error();
  auto tx = db.begin();
  if (!tx.ok()) return tx.error();
  std::vector<std::string> ids;
  Status st = db::insertInTransaction(
      *tx, ids,
      "INSERT INTO users(name, email, registration_source, api_key_id, api_secret_key) "
      "VALUES($1, $2, $3, $4, $5) RETURNING id;",
      {user.name, user.email, user.source, db::sensitive(*keyId), db::sensitive(*secret)});
  // A successful insert that returns no id becomes an error, so ids.front() below is reached only
  // when an id is present.
  if (st.ok() && ids.empty()) st = fail("insert did not return 1 row as expected");
  // Every failure after begin rolls back. The rollback's own status is ignored, so the caller sees
  // the error that caused it.
  if (!st.ok()) {
    (void)tx->rollback();
    return st.error();
  }
  const std::string id = ids.front();
  if (narrate) log::info().msg("Created new USER " + id);
  // The login row is written in the same transaction, so if it fails the user row is rolled back
  // too and no user is left without its sign-in record.
  st = loginRow(*tx, id);
  if (!st.ok()) {
    (void)tx->rollback();
    return st.error();
  }
  // With narrate true the commit is logged even when it fails. With narrate false only a failed
  // commit is logged, as an error.
  Status committed = tx->commit();
  if (narrate) log::debug().msg("Commit transaction for user " + id);
  if (!committed.ok()) {
    if (!narrate) log::error().err(committed.error()).msg("Cannot commit transaction");
    return committed.error();
  }
  // The read happens after the commit and outside the transaction. A successful read with no row
  // becomes a kNotFound error, and narrate decides whether any read error is logged.
  auto stored = users.FindById(id);
  if (stored.ok() && !stored->has_value()) {
    stored = Error(fmt::format("user with id {} cannot be found", id), ErrorCode::kNotFound);
  }
  if (!stored.ok()) {
    if (narrate) log::error().err(stored.error()).msg("Error");
    return stored.error();
  }
  return std::move(**stored);
}

// Runs an INSERT ... RETURNING in tx and discards the returned ids; callers use only the status.
Status insertReturning(db::Tx& tx, const std::string& sql, const db::Args& args) {
  std::vector<std::string> ids;
  return db::insertInTransaction(tx, ids, sql, args);
}

}  // namespace

Status readCell(std::string_view text, Bytes& out) {
  // The text must begin with "\x" and have even length so the digits pair up. "\x" alone is
  // accepted and yields no bytes.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) {
    return fail("cannot read bytea value");
  }
  // Cleared only after the prefix check, so a rejected prefix leaves out unchanged. A bad digit
  // later leaves out holding the bytes decoded before it.
  out.data.clear();
  for (size_t i = 2; i < text.size(); i += 2) {
    int hi = corvik::text::hexDigitValue(text[i]);
    int lo = corvik::text::hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("cannot read bytea value");
    // Each pair of digits forms one byte, high digit first: "0a" gives 0*16+10 = 10 and "ff" gives
    // 255.
    out.data += static_cast<char>(hi * 16 + lo);
  }
  return {};
}

std::string byteaParam(const std::string& raw) {
  // Produces the form readCell accepts, so a value written here reads back as the same bytes.
  return "\\x" + text::hexEncode(raw);
}

// Each mapper is built once and maps the columns that SELECT * returns to the fields. The LDAP
// mapper reads created_at and updated_at into Created and Updated.
const db::RowMapper<ActiveDirectoryUserDataDO>& ActiveDirectoryUserDataDO::mapper() {
  using D = ActiveDirectoryUserDataDO;
  static const auto m = db::RowMapper<D>()
                            .field("id", &D::Id)
                            .field("owner", &D::OwnerId)
                            .field("display_name", &D::DisplayName)
                            .field("object_guid", &D::ObjectGuid)
                            .field("created_at", &D::CreatedAt)
                            .field("updated_at", &D::UpdatedAt);
  return m;
}

const db::RowMapper<AwsCognitoUserDataDO>& AwsCognitoUserDataDO::mapper() {
  using D = AwsCognitoUserDataDO;
  static const auto m = db::RowMapper<D>()
                            .field("id", &D::Id)
                            .field("owner", &D::OwnerId)
                            .field("name", &D::Name)
                            .field("email", &D::Email)
                            .field("cognito_username", &D::CognitoUsername)
                            .field("created_at", &D::CreatedAt)
                            .field("updated_at", &D::UpdatedAt);
  return m;
}

const db::RowMapper<AzureADUserDataDO>& AzureADUserDataDO::mapper() {
  using D = AzureADUserDataDO;
  static const auto m = db::RowMapper<D>()
                            .field("id", &D::Id)
                            .field("owner", &D::OwnerId)
                            .field("display_name", &D::DisplayName)
                            .field("user_principal_name", &D::UserPrincipalName)
                            .field("azure_id", &D::AzureId)
                            .field("created_at", &D::CreatedAt)
                            .field("updated_at", &D::UpdatedAt);
  return m;
}

const db::RowMapper<LDAPUserDataDO>& LDAPUserDataDO::mapper() {
  using D = LDAPUserDataDO;
  static const auto m = db::RowMapper<D>()
                            .field("id", &D::Id)
                            .field("owner", &D::Owner)
                            .field("cn", &D::Cn)
                            .field("uid", &D::Uid)
                            .field("uid_number", &D::UidNumber)
                            .field("email", &D::Email)
                            .field("created_at", &D::Created)
                            .field("updated_at", &D::Updated);
  return m;
}

// ---- Active Directory --------------------------------------------------------------------------

Result<std::optional<ActiveDirectoryUserDataDO>> ActiveDirectoryUserDataDao::FindByObjectGuid(
    const std::string& guid) const {
  // The guid is raw bytes, so it is searched in the same "\x" hex text that
  // CreateUserByActiveDirectoryUserData stores.
  return first<ActiveDirectoryUserDataDO>(
      db_, "SELECT * FROM active_directory_user_data WHERE object_guid = $1 LIMIT 1;",
      {byteaParam(guid)});
}

Result<UserDO> ActiveDirectoryUserDataDao::CreateUserByActiveDirectoryUserData(
    const auth::ActiveDirectoryData& data) const {
  // No email is passed for Active Directory, so the user row gets an empty one. The display name
  // serves as both the user's name and the login row's display name.
  return createUser(
      db_, users_, {data.DisplayName, "", "active-directory"},
      [&](db::Tx& tx, const std::string& id) {
        return insertReturning(tx,
                               "INSERT INTO active_directory_user_data(owner, display_name, "
                               "object_guid) VALUES($1, $2, $3) RETURNING id;",
                               {id, data.DisplayName, byteaParam(data.ObjectGUID)});
      },
      false);
}

// ---- Cognito -----------------------------------------------------------------------------------

Result<std::optional<AwsCognitoUserDataDO>> AwsCognitoUserDataDao::FindByCognitoUsername(
    const std::string& username) const {
  // This lookup has no LIMIT; if several rows share the username, first keeps only the first.
  return first<AwsCognitoUserDataDO>(
      db_, "SELECT * FROM aws_cognito_user_data WHERE cognito_username = $1", {username});
}

Result<UserDO> AwsCognitoUserDataDao::CreateUserFromAwsCognitoData(
    const AwsCognitoTokenClaims& claims) const {
  return createUser(
      db_, users_, {claims.Name, claims.Email, "aws-cognito"},
      [&](db::Tx& tx, const std::string& id) {
        return insertReturning(tx,
                               "INSERT INTO aws_cognito_user_data(owner, cognito_username, email, "
                               "name) VALUES($1, $2, $3, $4) RETURNING id;",
                               {id, claims.CognitoUsername, claims.Email, claims.Name});
      },
      false);
}

// ---- Azure AD ----------------------------------------------------------------------------------

Result<std::optional<AzureADUserDataDO>> AzureADUserDataDao::FindByAzureID(
    const std::string& azureId) const {
  return first<AzureADUserDataDO>(
      db_, "SELECT * FROM azure_ad_user_data WHERE azure_id = $1 LIMIT 1;", {azureId});
}

Result<std::optional<AzureADUserDataDO>> AzureADUserDataDao::FindByUserId(
    const std::string& userId) const {
  return first<AzureADUserDataDO>(db_, "SELECT * FROM azure_ad_user_data WHERE owner = $1 LIMIT 1;",
                                  {userId});
}

Result<UserDO> AzureADUserDataDao::CreateUserByAzureADUserData(const GraphResponse& profile) const {
  // Mail is preferred; when it is empty, the user principal name becomes the user's email.
  std::string email = profile.Mail.empty() ? profile.UserPrincipalName : profile.Mail;
  // Only this path passes narrate true, so it alone logs the new user id, the commit and a failed
  // read-back.
  return createUser(
      db_, users_, {profile.DisplayName, email, "azure-ad"},
      [&](db::Tx& tx, const std::string& id) {
        // This insert has no RETURNING clause, so it runs as a plain statement inside the
        // transaction.
        return db::execInTransaction(
            tx,
            "INSERT INTO azure_ad_user_data(owner, display_name, user_principal_name, azure_id) "
            "VALUES($1, $2, $3, $4)",
            {id, profile.DisplayName, profile.UserPrincipalName, profile.Id});
      },
      true);
}

// ---- LDAP --------------------------------------------------------------------------------------

Result<std::optional<LDAPUserDataDO>> LDAPUserDataDao::FindByUidAndUidNumber(
    const std::string& uid, const std::string& uidNumber) const {
  return first<LDAPUserDataDO>(
      db_, "SELECT * FROM ldap_user_data WHERE uid = $1 AND uid_number = $2 LIMIT 1;",
      {uid, uidNumber});
}

Result<UserDO> LDAPUserDataDao::CreateUserByLDAPUserData(const auth::LDAPUserObject& ldap) const {
  return createUser(
      db_, users_, {ldap.Cn, ldap.Email, "ldap"},
      [&](db::Tx& tx, const std::string& id) {
        // Parameters follow this column order, so the owner id is $5 here rather than $1 as in the
        // other login inserts.
        return insertReturning(tx,
                               "INSERT INTO ldap_user_data(cn, uid, uid_number, email, owner) "
                               "VALUES($1, $2, $3, $4, $5) RETURNING id;",
                               {ldap.Cn, ldap.Uid, ldap.UidNumber, ldap.Email, id});
      },
      false);
}

}  // namespace corvik::dao
