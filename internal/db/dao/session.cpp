/*
 * Maps session rows and opens and closes cost sessions inside a caller's transaction. create reads
 * the system and its instance type in that transaction and inserts a row copying the type's price
 * and traits. StopSession finds the newest in-progress session through findCurrentSession and
 * closes it through resolve, which computes stop, duration and cost in SQL.
 */
#include "internal/db/dao/session.h"

#include <fmt/core.h>

namespace corvik::dao {

const db::RowMapper<SessionDO>& SessionDO::mapper() {
  using S = SessionDO;
  static const auto m =
      db::RowMapper<S>()
          .field("id", &S::Id)
          .field("system", &S::SystemId)
          .field("start", &S::Start)
          .field("stop", &S::Stop)
          .field("duration", &S::DurationString)
          .field("cost", &S::Cost)
          .field("instance_type", &S::InstanceType)
          .field("instance_type_cloud_identifier", &S::InstanceTypeCloudIdentifier)
          .field("price_per_hour", &S::PricePerHour)
          .field("compute_units", &S::ComputeUnits)
          .field("gpu", &S::GPU)
          .field("status", &S::Status)
          .field("created_at", &S::Created)
          .field("updated_at", &S::Updated);
  return m;
}

Result<std::string> SessionDao::create(db::Tx& tx, const std::string& systemId) const {
  auto system = systems_.FindById(tx, systemId);
  if (!system.ok()) return system.error();
  if (!system->has_value()) return fail(fmt::format("system with id {} cannot be found", systemId));
  const SystemDO& s = **system;
  // A system with no instance type is looked up with an empty id; what InstanceTypeDao returns for
  // that decides whether the insert runs.
  auto type = instanceTypes_.FindById(tx, s.InstanceType.value_or(""));
  if (!type.ok()) return type.error();
  std::vector<std::string> ids;
  Status st = db::insertInTransaction(
      tx, ids,
      "INSERT INTO sessions(system, instance_type, price_per_hour, "
      "instance_type_cloud_identifier, compute_units, gpu) VALUES ($1, $2, $3, $4, $5, $6) "
      "RETURNING id;",
      {s.Id, type->Id, type->PricePerHour, type->CloudIdentifier, type->ComputeUnits, type->GPU});
  if (!st.ok()) return st.error();
  // A successful insert that returns no id is reported as an error rather than as an empty id.
  if (ids.empty()) return fail("no session id returned");
  return ids.front();
}

Result<std::optional<SessionDO>> SessionDao::findCurrentSession(db::Tx& tx,
                                                                const std::string& systemId) const {
  std::vector<SessionDO> found;
  // Only in-progress sessions count. If several are open, only the newest by created_at is
  // returned, so StopSession closes that one alone.
  Status st = db::select(tx, found,
                         "SELECT * FROM sessions WHERE system = $1 AND status = $2 "
                         "ORDER BY created_at DESC LIMIT 1;",
                         {systemId, SessionStatusInProgress});
  if (!st.ok()) return st.error();
  if (found.empty()) return std::optional<SessionDO>();
  return std::optional<SessionDO>(std::move(found.front()));
}

Status SessionDao::resolve(db::Tx& tx, const SessionDO& session) const {
  // The CTE reads now_utc() once, so stop, duration and cost share one instant. Cost is elapsed
  // hours times the stored price: 90 minutes at 2.0 per hour gives 1.5 * 2.0 = 3.0. Through the
  // join, the row changes only while its system and that system's instance type exist.
  return db::execInTransaction(
      tx,
      "WITH now AS (SELECT now_utc() AS ts) "
      "UPDATE sessions SET stop = (SELECT ts FROM now), "
      "duration = (SELECT ts FROM now) - sessions.start, "
      "cost = EXTRACT(EPOCH FROM ((SELECT ts FROM now) - sessions.start)) / 3600 * "
      "sessions.price_per_hour, status = $1 "
      "FROM systems, instance_types "
      "WHERE systems.id = sessions.system AND instance_types.id = systems.instance_type AND "
      "sessions.id = $2",
      {SessionStatusCompleted, session.Id});
}

Status StopSession(const SystemDO& system, db::Tx& tx, const SessionDao& sessions) {
  auto current = sessions.findCurrentSession(tx, system.Id);
  if (!current.ok()) return current.error();
  // An absence of any open session counts as success, so stopping a system that never started one
  // does not fail its transaction.
  if (!current->has_value()) return {};
  return sessions.resolve(tx, **current);
}

}  // namespace corvik::dao
