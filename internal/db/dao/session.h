#pragma once
// Cost sessions: one row per running period of a system, with a snapshot of its instance type's
// price, cloud identifier, compute units and GPU flag. Opening, closing and the reads they rest on
// run in the caller's transaction, so they commit together with the system's status change, see
// what it wrote so far, and hold one connection.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/db/dao/instance_type.h"
#include "internal/db/dao/system.h"
#include "internal/db/database.h"
#include "internal/db/sql.h"

namespace corvik::dao {

inline constexpr int32_t SessionStatusInProgress = 100;
inline constexpr int32_t SessionStatusCompleted = 200;
inline constexpr int32_t SessionStatusFailed = -1000;

struct SessionDO {
  std::string Id;
  std::string SystemId;
  db::Timestamp Start{};
  std::optional<db::Timestamp> Stop;
  std::optional<std::string> DurationString;  // the interval as the database prints it
  std::optional<double> Cost;
  std::string InstanceType;
  std::string InstanceTypeCloudIdentifier;
  float PricePerHour = 0;
  int32_t ComputeUnits = 0;
  bool GPU = false;
  int32_t Status = 0;
  db::Timestamp Created{};
  db::Timestamp Updated{};

  static const db::RowMapper<SessionDO>& mapper();
};

class SessionDao {
 public:
  // Every statement runs in the caller's transaction.
  SessionDao(const SystemDao& systems, const InstanceTypeDao& instanceTypes)
      : systems_(systems), instanceTypes_(instanceTypes) {}

  // Opens a session for the system in `tx`, priced from its current instance type; the new id.
  Result<std::string> create(db::Tx& tx, const std::string& systemId) const;
  // The newest open session of the system, read in `tx`; none when there is none.
  Result<std::optional<SessionDO>> findCurrentSession(db::Tx& tx,
                                                      const std::string& systemId) const;
  // Closes the session in `tx` at the transaction's start time, priced from its snapshot.
  Status resolve(db::Tx& tx, const SessionDO& session) const;

 private:
  const SystemDao& systems_;
  const InstanceTypeDao& instanceTypes_;
};

// The record-side forms the jobs use.
inline Result<std::string> StartSession(const SystemDO& system, db::Tx& tx,
                                        const SessionDao& sessions) {
  return sessions.create(tx, system.Id);
}
// Closes the system's open session, if any; none open is success.
Status StopSession(const SystemDO& system, db::Tx& tx, const SessionDao& sessions);
inline Result<std::optional<SessionDO>> FindCurrentSession(const SystemDO& system, db::Tx& tx,
                                                           const SessionDao& sessions) {
  return sessions.findCurrentSession(tx, system.Id);
}

}  // namespace corvik::dao
