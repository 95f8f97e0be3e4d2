#pragma once
// Alerts: stored notices that something went wrong with a system, addressed to its owner, and
// their dismissals, which every user records for himself alone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/dao/system.h"
#include "internal/db/dao/user.h"
#include "internal/db/database.h"
#include "internal/db/sql.h"

namespace corvik::dao {

inline constexpr int32_t SeverityInfo = 0;
inline constexpr int32_t SeverityWarning = 100;
inline constexpr int32_t SeverityError = 200;
inline constexpr int32_t SeverityFatal = 300;

struct AlertDO {
  std::string Id;
  std::optional<std::string> SystemId;
  std::optional<std::string> SystemName;  // filled by the lists only
  std::optional<std::string> UserId;
  int32_t Severity = 0;
  std::string Message;
  std::optional<std::string> Error;
  db::Timestamp Created{};
  db::Timestamp Updated{};

  static const db::RowMapper<AlertDO>& mapper();
};

class AlertDao {
 public:
  explicit AlertDao(db::Database& db) : db_(db) {}

  // An alert about the system, addressed to its owner; without a system, to nobody.
  Result<std::string> Create(const SystemDO* system, int32_t severity, const std::string& message,
                             const std::string& errorText) const;
  // Records that the user dismissed the alert; a second dismissal fails.
  Result<std::string> Dismiss(const std::string& alertId, const UserDO& user) const;
  // The alerts addressed to the user that he has not dismissed, newest first.
  Result<std::vector<AlertDO>> ListUnseenForUser(const UserDO& user) const;
  // Every alert the user has not dismissed, whoever it is addressed to, newest first.
  Result<std::vector<AlertDO>> ListAllUnseen(const UserDO& user) const;

 private:
  db::Database& db_;
};

}  // namespace corvik::dao
