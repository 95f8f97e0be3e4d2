/*
 * Implements the user record and its access object over the users table. Reads go through
 * db::select with UserDO::mapper, and role and status changes are single UPDATE statements, each
 * in its own transaction. Update instead writes limit overrides in one explicit transaction.
 * Instance type availability rests on the limits that readInstanceTypeLimits loads into a UserDO,
 * so the GetAvailableInstanceTypes family returns an empty list for a user read without them. The
 * conversions to API messages render times either as Unix seconds or, for the login messages, as
 * UTC text built by utcText.
 */
#include "internal/db/dao/user.h"

#include <openssl/crypto.h>

#include <ctime>
#include <unordered_map>

#include <fmt/core.h>

#include "internal/corvik_logs/log.h"
#include "internal/db/dao/instance_type.h"
#include "internal/db/dao/session.h"
#include "internal/db/dao/system.h"
#include "internal/db/dao/unix_time.h"
#include "internal/text/ascii.h"

namespace corvik::dao {

namespace {

// Shared by FindByIdWithInstanceLimits and Deleting, where an unknown id is an error rather than
// an empty result.
Error userNotFound(const std::string& id) {
  return Error(fmt::format("user with id {} cannot be found", id), ErrorCode::kNotFound);
}

// Splits the time into whole seconds and a remainder counted in the timestamp's own ticks, then
// prints the remainder with six digits and drops its trailing zeros. For example, a remainder of
// 891000 gives "891", so the text ends in ".891 +0000 UTC". A zero remainder leaves no dot at all.
std::string utcText(db::Timestamp t, std::string_view zone) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t micros = (t - secs).count();
  time_t s = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  // This is broken down as UTC whatever the process's local zone is, which is what lets the text
  // carry +0000.
  gmtime_r(&s, &tm);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string fraction = fmt::format("{:06d}", micros);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}{}{} +0000 {}", date, fraction.empty() ? "" : ".", fraction, zone);
}

// Keeps the enabled types the user may still have one more system of; for scaling, not the
// system's own type, and on a running Azure machine only types of its GPU class.
std::vector<InstanceTypeDO> filterEnabledInstanceTypes(const UserDO& user,
                                                       std::vector<InstanceTypeDO> types,
                                                       const SystemDO* system) {
  // The types arrive by value, so the kept ones are moved into the result rather than copied.
  std::vector<InstanceTypeDO> out;
  for (auto& t : types) {
    if (system) {
      // When scaling, the system's current type is no target.
      if (system->InstanceType && t.Id == *system->InstanceType) continue;
      // A started Azure system may only move within its GPU class: for example, a GPU machine is
      // offered only GPU types.
      if (system->Cloud == "azure" && system->Status == SystemStatusStarted &&
          t.GPU != system->GPU) {
        continue;
      }
    }
    // This needs the user's limits loaded; without an entry for the type, the type is dropped.
    if (user.InstanceTypeAvailable(t.Id)) out.push_back(std::move(t));
  }
  return out;
}

// The fields both API versions of the signed-in user carry.
template <typename Proto>
Proto loginUserProto(const UserDO& u) {
  // Both proto types must offer these setters. Created gets the form with a zone name, while
  // updated gets the form without one.
  Proto p;
  p.set_id(u.Id);
  p.set_name(u.Name);
  p.set_email(u.Email);
  p.set_role(u.Role);
  p.set_created(loginTimeText(u.CreatedAt));
  p.set_updated(loginTimeTextNoZone(u.UpdatedAt));
  return p;
}

}  // namespace

std::string loginTimeText(db::Timestamp t) {
  return utcText(t, "UTC");
}
std::string loginTimeTextNoZone(db::Timestamp t) {
  return utcText(t, "+0000");
}

// The mapper is built once, on first use, and shared afterwards. Its two session cost columns
// appear only in ListAll's query.
const db::RowMapper<UserDO>& UserDO::mapper() {
  static const auto m = db::RowMapper<UserDO>()
                            .field("name", &UserDO::Name)
                            .field("email", &UserDO::Email)
                            .field("id", &UserDO::Id)
                            .field("role", &UserDO::Role)
                            .field("status", &UserDO::Status)
                            .field("previous_sessions_cost", &UserDO::PreviousSessionsCost)
                            .field("current_sessions_cost", &UserDO::CurrentSessionsCost)
                            .field("registration_source", &UserDO::RegistrationSource)
                            .field("created_at", &UserDO::CreatedAt)
                            .field("updated_at", &UserDO::UpdatedAt)
                            .field("api_key_id", &UserDO::ApiKeyId)
                            .field("api_secret_key", &UserDO::ApiSecretKey);
  return m;
}

// On failure the list is cleared rather than kept, so a stale set of limits from an earlier read
// cannot count as current.
corvik::Status UserDO::readInstanceTypeLimits(const InstanceTypeLimitDao& limits) {
  auto found = limits.FindByUserId(Id);
  if (!found.ok()) {
    InstanceTypeLimits.clear();
    return found.error();
  }
  InstanceTypeLimits = std::move(*found);
  return {};
}

// This is a linear search that returns the first entry with exactly this id text, so callers must
// pass the id in the form the database wrote it.
const InstanceTypeLimitDO* UserDO::findCurrentInstanceTypeLimit(
    const std::string& instanceTypeId) const {
  for (const auto& l : InstanceTypeLimits)
    if (l.InstanceTypeId == instanceTypeId) return &l;
  return nullptr;
}

// With SystemCount 2 and Limit 3 the type is available; with 3 and 3 it is not; with no entry it
// is not.
bool UserDO::InstanceTypeAvailable(const std::string& instanceTypeId) const {
  const InstanceTypeLimitDO* l = findCurrentInstanceTypeLimit(instanceTypeId);
  return l && l->SystemCount < l->Limit;
}

Result<std::vector<InstanceTypeDO>> UserDO::GetAvailableInstanceTypes(
    const InstanceTypeDao& types, const std::string& cloud) const {
  auto enabled = types.ListEnabledInstanceTypes(cloud);
  if (!enabled.ok()) return enabled.error();
  // There is no system here, so only the limit check applies.
  return filterEnabledInstanceTypes(*this, std::move(*enabled), nullptr);
}

Result<std::vector<InstanceTypeDO>> UserDO::GetAvailableInstanceTypesWithText(
    const InstanceTypeDao& types, const std::string& cloud, const std::string& text) const {
  auto enabled = types.ListEnabledInstanceTypesWithText(cloud, text);
  if (!enabled.ok()) return enabled.error();
  return filterEnabledInstanceTypes(*this, std::move(*enabled), nullptr);
}

Result<std::vector<InstanceTypeDO>> UserDO::GetAvailableInstanceTypesForScaling(
    const InstanceTypeDao& types, const SystemDO& system) const {
  auto enabled = types.ListEnabledInstanceTypes(system.Cloud);
  if (!enabled.ok()) return enabled.error();
  // The system's own cloud decides which types are listed, not a caller's choice.
  return filterEnabledInstanceTypes(*this, std::move(*enabled), &system);
}

// ---- UserDao -----------------------------------------------------------------------------------

Result<std::optional<UserDO>> UserDao::FindById(const std::string& id) const {
  std::vector<UserDO> found;
  // An id with no row gives an empty optional, not an error.
  Status st = db::select(db_, found, "SELECT * FROM users WHERE id = $1 LIMIT 1;", {id});
  if (!st.ok()) return st.error();
  if (found.empty()) return std::optional<UserDO>();
  return std::optional<UserDO>(std::move(found.front()));
}

Result<UserDO> UserDao::FindByIdWithInstanceLimits(const std::string& id) const {
  auto found = FindById(id);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return userNotFound(id);
  UserDO user = std::move(**found);
  Status st = user.readInstanceTypeLimits(limits_);
  if (!st.ok()) return st.error();
  return user;
}

Result<std::optional<UserDO>> UserDao::FindByAzureADId(const std::string& azureId) const {
  std::vector<UserDO> found;
  // The user is found through the Azure AD link table, matching its owner column to users.id.
  Status st = db::select(db_, found,
                         "SELECT users.* FROM users INNER JOIN azure_ad_user_data "
                         "ON azure_ad_user_data.owner = users.id "
                         "WHERE azure_ad_user_data.azure_id = $1 LIMIT 1;",
                         {azureId});
  if (!st.ok()) return st.error();
  if (found.empty()) return std::optional<UserDO>();
  return std::optional<UserDO>(std::move(found.front()));
}

Result<std::optional<UserDO>> UserDao::FindByApiKeys(const std::string& apiKeyId,
                                                     const std::string& apiSecretKey) const {
  std::vector<UserDO> found;
  Status st =
      db::select(db_, found, "SELECT * FROM users WHERE api_key_id = $1 LIMIT 1;", {apiKeyId});
  if (!st.ok()) return st.error();
  if (found.empty()) return std::optional<UserDO>();
  // A stored empty secret never matches, so a user without a secret cannot be found this way, even
  // with an empty secret supplied.
  const std::string& stored = found.front().ApiSecretKey.value;
  // The lengths are compared first because CRYPTO_memcmp reads stored.size() bytes from both
  // buffers.
  bool match = !stored.empty() && stored.size() == apiSecretKey.size() &&
               CRYPTO_memcmp(stored.data(), apiSecretKey.data(), stored.size()) == 0;
  if (!match) return std::optional<UserDO>();
  return std::optional<UserDO>(std::move(found.front()));
}

Status UserDao::SetRole(const std::string& id, int32_t role) const {
  // Updated_at is set by the database clock in the same statement.
  return db::execWithTransaction(
      db_, "UPDATE users SET role = $1, updated_at = now_utc() WHERE id = $2", {role, id});
}

Status UserDao::setStatus(const std::string& id, int32_t status) const {
  return db::execWithTransaction(
      db_, "UPDATE users SET status = $1, updated_at = now_utc() WHERE id = $2", {status, id});
}

Status UserDao::Lock(const std::string& id) const {
  return setStatus(id, UserStatusLocked);
}
Status UserDao::Unlock(const std::string& id) const {
  return setStatus(id, UserStatusOk);
}
Status UserDao::Deleted(const std::string& id) const {
  return setStatus(id, UserStatusDeleted);
}

Result<std::vector<UserDO>> UserDao::ListAll(bool includeDeleted) const {
  // Previous cost sums the cost of completed sessions over all of the user's systems. The LEFT
  // JOINs keep users without systems, whom COALESCE turns into 0. Current cost is worked out live
  // for in-progress sessions as hours since start × price_per_hour. For example, a session started
  // 90 minutes ago on a type at 2.0 per hour adds 1.5 × 2.0 = 3.0.
  std::string sql =
      "SELECT users.*, COALESCE(SUM(previous_sessions.cost),0) AS previous_sessions_cost, "
      "COALESCE((SELECT SUM(EXTRACT(EPOCH FROM(now_utc() - sessions.start)) / 3600 * "
      "instance_types.price_per_hour) FROM sessions "
      "INNER JOIN systems AS running ON running.id = sessions.system "
      "INNER JOIN instance_types ON instance_types.id = running.instance_type "
      "WHERE running.owner = users.id AND sessions.status = $1), 0) AS current_sessions_cost "
      "FROM users LEFT JOIN systems ON systems.owner = users.id "
      "LEFT JOIN sessions AS previous_sessions ON previous_sessions.system = systems.id AND "
      "previous_sessions.status = $2 ";
  // The argument order must match the placeholders: $1 in progress, $2 completed, and $3 appended
  // only when deleted users are left out.
  db::Args args{SessionStatusInProgress, SessionStatusCompleted};
  if (!includeDeleted) {
    sql += "WHERE users.status != $3 ";
    args.emplace_back(UserStatusDeleted);
  }
  // Status DESC puts Ok (100) first, then Locked (-100), Deleting (-999) and Deleted (-1000).
  sql += "GROUP BY users.id ORDER BY status DESC, created_at DESC;";
  std::vector<UserDO> out;
  Status st = db::select(db_, out, sql, args);
  if (!st.ok()) return st.error();
  return out;
}

Status UserDao::Update(const UserUpdateRequest& request) const {
  // The limits are loaded because dropping an override needs the id of its row.
  auto user = FindByIdWithInstanceLimits(request.id());
  if (!user.ok()) return user.error();
  // The last entry of an instance type decides it. Entries are matched by the id they name, not
  // by its text: one type written in two letter cases (or with and without hyphens) is one row,
  // which the one insert below must not touch twice. Overrides to drop and limits to write each
  // go in one statement, so that a list of hundreds of thousands of entries keeps the transaction
  // short and logs one line per statement.
  const auto& entries = request.instance_type_limits();
  std::vector<std::string> typeIds(static_cast<size_t>(entries.size()));
  std::unordered_map<std::string, int> last;
  for (int i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    std::string& id = typeIds[static_cast<size_t>(i)];
    // Canonicalising before counting makes two spellings of one id share a single entry in last.
    // For example, entries [X limit 2, x limit 5] keep only index 1, so limit 5 is written.
    id = text::canonicalUuid(entry.instance_type_id());
    if (!id.empty()) {
      last[id] = i;
    } else if (!entry.using_default_limit()) {
      // Names no instance type, as an unknown one: the request fails and stores nothing.
      Error e("unknown instance type \"" + entry.instance_type_id() + "\"",
              ErrorCode::kFailedPrecondition);
      log::error()
          .str("userId", user->Id)
          .str("instanceTypeId", entry.instance_type_id())
          .err(e)
          .msg("Cannot set instance type limit");
      return e;
    }
    // An id that is no UUID names no override to remove: nothing to do for it.
  }
  db::Args dropIds, limitTypes, limits;
  for (int i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const std::string& id = typeIds[static_cast<size_t>(i)];
    // Only the last entry for each canonical id is acted on.
    if (id.empty() || last[id] != i) continue;
    if (entry.using_default_limit()) {
      // The loaded limits carry the ids as the database writes them, in the canonical form.
      const InstanceTypeLimitDO* current = user->findCurrentInstanceTypeLimit(id);
      // A current limit carries a row id only when the user has an override, so types still on the
      // default produce nothing to delete.
      if (current && current->UserInstanceTypeLimitId &&
          !current->UserInstanceTypeLimitId->empty()) {
        dropIds.emplace_back(*current->UserInstanceTypeLimitId);
      }
    } else {
      limitTypes.emplace_back(id);
      limits.emplace_back(entry.limit());
    }
  }
  auto tx = db_.begin();
  if (!tx.ok()) return tx.error();
  Status st;
  if (!dropIds.empty()) {
    // All dropped overrides go in one DELETE through an array parameter.
    st = db::execInTransaction(*tx,
                               "DELETE FROM user_instance_type_limits WHERE id = ANY($1::uuid[])",
                               {db::Value::array(dropIds)});
  }
  if (st.ok() && !limitTypes.empty()) {
    // Unnest pairs the two arrays element by element into (instance_type, limit) rows. The upsert
    // replaces an existing override's limit instead of failing on the unique pair.
    st = db::execInTransaction(
        *tx,
        "INSERT INTO user_instance_type_limits(\"user\", instance_type, \"limit\") "
        "SELECT $1::uuid, l.instance_type, l.\"limit\" "
        "FROM unnest($2::uuid[], $3::int[]) AS l(instance_type, \"limit\") "
        "ON CONFLICT (\"user\", instance_type) DO UPDATE SET \"limit\" = EXCLUDED.\"limit\"",
        {user->Id, db::Value::array(limitTypes), db::Value::array(limits)});
  }
  if (!st.ok()) {
    (void)tx->rollback();
    return st;
  }
  Status committed = tx->commit();
  if (!committed.ok()) {
    log::error().err(committed.error()).str("userId", user->Id).msg("");
    return committed;
  }
  return {};
}

Status UserDao::Deleting(work::Enqueuer& enqueuer, const std::string& id) const {
  auto found = FindById(id);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return userNotFound(id);
  const UserDO& user = **found;
  // A user who is not locked is answered with success and no change, after a debug log.
  if (user.Status != UserStatusLocked) {
    log::debug()
        .str("userId", id)
        .i64("userStatus", user.Status)
        .msg("Trying to delete user which is not locked");
    return {};
  }
  // The status is written before the job is queued, so if queuing fails, the user stays in
  // Deleting and the error is returned.
  Status st = setStatus(id, UserStatusDeleting);
  if (!st.ok()) return st;
  auto queued =
      enqueuer.enqueueUnique(kJobCheckDestroyTransitioningSystems, work::Q{{"userId", id}});
  if (!queued.ok()) {
    log::error().err(*queued.error).str("userId", id).msg("");
    return *queued.error;
  }
  return {};
}

// Unlike the login messages, this one carries status, both session costs and times as Unix
// seconds.
UserProto UserDao::OneToProto(const UserDO& u) {
  UserProto p;
  p.set_id(u.Id);
  p.set_name(u.Name);
  p.set_email(u.Email);
  p.set_role(u.Role);
  p.set_status(u.Status);
  p.set_previous_sessions_cost(u.PreviousSessionsCost);
  p.set_current_sessions_cost(u.CurrentSessionsCost);
  p.set_created(unixSeconds(u.CreatedAt));
  p.set_updated(unixSeconds(u.UpdatedAt));
  return p;
}

std::vector<UserProto> UserDao::ListToProto(const std::vector<UserDO>& users) {
  std::vector<UserProto> out;
  for (const auto& u : users) out.push_back(OneToProto(u));
  return out;
}

// Only the first login message version carries the registration source; the V2 message gets the
// shared fields alone.
LoginUserProto UserDao::OneToLoginProto(const UserDO& u) {
  auto p = loginUserProto<LoginUserProto>(u);
  p.set_registration_source(u.RegistrationSource);
  return p;
}

LoginUserProtoV2 UserDao::OneToLoginProtoV2(const UserDO& u) {
  return loginUserProto<LoginUserProtoV2>(u);
}

}  // namespace corvik::dao
