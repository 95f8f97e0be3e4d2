#pragma once
// The user record: one row of `users`, with the two session-cost sums that only the users list
// computes and the effective instance-type limits that only the limit reads load.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/db/dao/zero_if_null.h"
#include "internal/db/sql.h"

namespace corvik::dao {

// UserRole
inline constexpr int32_t UserRoleUser = 100;
inline constexpr int32_t UserRoleAdmin = 1000;
inline constexpr int32_t UserRoleInvalid = -1000;

// UserStatus
inline constexpr int32_t UserStatusOk = 100;
inline constexpr int32_t UserStatusLocked = -100;
inline constexpr int32_t UserStatusDeleting = -999;
inline constexpr int32_t UserStatusDeleted = -1000;

// The effective limit of one enabled instance type for one user (filled by the limit reads).
struct InstanceTypeLimitDO {
  std::string InstanceTypeId;
  std::string Text;
  bool GPU = false;
  int32_t Limit = 0;
  int32_t DefaultLimit = 0;
  bool UsingDefaultLimit = false;
  std::string Cloud;
};

struct UserDO {
  std::string Name;
  std::string Email;
  std::string Id;
  int32_t Role = 0;
  int32_t Status = 0;
  float PreviousSessionsCost = 0;
  float CurrentSessionsCost = 0;
  std::string RegistrationSource;
  std::vector<InstanceTypeLimitDO> InstanceTypeLimits;
  db::Timestamp CreatedAt{};
  db::Timestamp UpdatedAt{};
  ZeroIfNull<std::string> ApiKeyId;
  ZeroIfNull<std::string> ApiSecretKey;

  bool isAdmin() const { return Role >= UserRoleAdmin; }

  static const db::RowMapper<UserDO>& mapper();
};

}  // namespace corvik::dao
