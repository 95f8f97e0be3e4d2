/*
 * Stores and reads alerts and per-user dismissals through the shared database handle. Create and
 * Dismiss each insert one row inside a transaction and pass the returned ids to firstId, which
 * turns an empty result into a logged error. Both unseen lists reuse one query prefix and bind the
 * viewing user as $1.
 */
#include "internal/db/dao/alert.h"

#include "internal/corvik_logs/log.h"

namespace corvik::dao {

namespace {

// Only the first id is used; an empty list means the insert returned no row.
Result<std::string> firstId(const std::vector<std::string>& ids) {
  if (ids.empty()) {
    Error e("insert did not return 1 row as expected");
    log::error().err(e).strs("rows", ids).msg("Insert failed");
    return e;
  }
  return ids.front();
}

// The alert_views join matches only that user's view, and IS NULL keeps alerts he has not seen.
// The systems join is also LEFT, so alerts without a system still appear, with a null system_name.
constexpr const char* kUnseen =
    "SELECT alerts.*, systems.name AS system_name FROM alerts "
    "LEFT JOIN alert_views ON alert_views.alert = alerts.id AND alert_views.seen_by = $1 "
    "LEFT JOIN systems ON systems.id = alerts.system WHERE alert_views.id IS NULL ";

}  // namespace

// Built once on first call. SystemName is filled from the system_name alias that only the kUnseen
// queries produce.
const db::RowMapper<AlertDO>& AlertDO::mapper() {
  static const auto m = db::RowMapper<AlertDO>()
                            .field("id", &AlertDO::Id)
                            .field("system", &AlertDO::SystemId)
                            .field("system_name", &AlertDO::SystemName)
                            .field("user", &AlertDO::UserId)
                            .field("severity", &AlertDO::Severity)
                            .field("message", &AlertDO::Message)
                            .field("error", &AlertDO::Error)
                            .field("created_at", &AlertDO::Created)
                            .field("updated_at", &AlertDO::Updated);
  return m;
}

Result<std::string> AlertDao::Create(const SystemDO* system, int32_t severity,
                                     const std::string& message,
                                     const std::string& errorText) const {
  // Without a system, both ids keep their default-constructed values.
  db::Value systemId, userId;
  if (system) {
    systemId = system->Id;
    userId = system->Owner;
  }
  std::vector<std::string> ids;
  Status st = db::insertWithTransaction(
      db_, ids,
      "INSERT INTO alerts (system, \"user\", severity, message, error) VALUES ($1, $2, $3, $4, "
      "$5) RETURNING id;",
      {systemId, userId, severity, message, errorText});
  if (!st.ok()) return st.error();
  return firstId(ids);
}

Result<std::string> AlertDao::Dismiss(const std::string& alertId, const UserDO& user) const {
  std::vector<std::string> ids;
  // On a duplicate, ON CONFLICT DO NOTHING returns no row, so firstId reports the failure.
  Status st = db::insertWithTransaction(
      db_, ids,
      "INSERT INTO alert_views (seen_by, alert) VALUES ($1, $2) ON CONFLICT DO NOTHING "
      "RETURNING id;",
      {user.Id, alertId});
  if (!st.ok()) return st.error();
  return firstId(ids);
}

Result<std::vector<AlertDO>> AlertDao::ListUnseenForUser(const UserDO& user) const {
  std::vector<AlertDO> out;
  Status st = db::select(
      db_, out, std::string(kUnseen) + "AND alerts.\"user\" = $1 ORDER BY alerts.created_at DESC;",
      {user.Id});
  if (!st.ok()) return st.error();
  return out;
}

Result<std::vector<AlertDO>> AlertDao::ListAllUnseen(const UserDO& user) const {
  std::vector<AlertDO> out;
  Status st =
      db::select(db_, out, std::string(kUnseen) + "ORDER BY alerts.created_at DESC;", {user.Id});
  if (!st.ok()) return st.error();
  return out;
}

}  // namespace corvik::dao
