#pragma once
// The user record (one row of `users`, with the session costs only the users list computes and
// the limits only the limit reads load) and the access object of users.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/dao/instance_type_limit.h"
#include "internal/db/dao/zero_if_null.h"
#include "internal/db/database.h"
#include "internal/db/sql.h"
#include "v2/login_service.pb.h"
#include "v_internal/login_service.pb.h"
#include "v_internal/user_service.pb.h"
#include "work/enqueuer.h"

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

inline constexpr const char* kJobCheckDestroyTransitioningSystems =
    "check_destroy_transitioning_systems";

struct InstanceTypeDO;
class InstanceTypeDao;
struct SystemDO;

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

  // Loads the user's limits; on failure they stay empty.
  corvik::Status readInstanceTypeLimits(const InstanceTypeLimitDao& limits);
  const InstanceTypeLimitDO* findCurrentInstanceTypeLimit(const std::string& instanceTypeId) const;
  // The user has fewer systems of the type than his limit allows (false without loaded limits).
  bool InstanceTypeAvailable(const std::string& instanceTypeId) const;
  // The enabled types of the cloud (all clouds when empty) the user may still launch.
  Result<std::vector<InstanceTypeDO>> GetAvailableInstanceTypes(const InstanceTypeDao& types,
                                                                const std::string& cloud) const;
  Result<std::vector<InstanceTypeDO>> GetAvailableInstanceTypesWithText(
      const InstanceTypeDao& types, const std::string& cloud, const std::string& text) const;
  // The enabled types of the system's cloud it may be rescaled to under this user's limits.
  Result<std::vector<InstanceTypeDO>> GetAvailableInstanceTypesForScaling(
      const InstanceTypeDao& types, const SystemDO& system) const;

  static const db::RowMapper<UserDO>& mapper();
};

using UserProto = ::api::brisel::corvik::internal::User;
using LoginUserProto = ::api::brisel::corvik::internal::LoginUser;
using LoginUserProtoV2 = ::ai::brisel::corvik::v2::LoginUser;
using UserUpdateRequest = ::api::brisel::corvik::internal::UserUpdateRequest;

class UserDao {
 public:
  UserDao(db::Database& db, const InstanceTypeLimitDao& limits) : db_(db), limits_(limits) {}

  Result<std::optional<UserDO>> FindById(const std::string& id) const;
  // An unknown id is a failure here.
  Result<UserDO> FindByIdWithInstanceLimits(const std::string& id) const;
  Result<std::optional<UserDO>> FindByAzureADId(const std::string& azureId) const;
  // Looked up by the key id; the secret is compared here, in constant time, and never sent to
  // the database or the log. A wrong secret finds no user.
  Result<std::optional<UserDO>> FindByApiKeys(const std::string& apiKeyId,
                                              const std::string& apiSecretKey) const;
  Status SetRole(const std::string& id, int32_t role) const;
  // With both session costs; active users first, newest first within a status.
  Result<std::vector<UserDO>> ListAll(bool includeDeleted) const;
  // Applies the request's limit overrides in one transaction: all or none.
  Status Update(const UserUpdateRequest& request) const;
  Status Lock(const std::string& id) const;
  Status Unlock(const std::string& id) const;
  // Starts the deletion of a locked user; any other status is left alone without failure.
  Status Deleting(work::Enqueuer& enqueuer, const std::string& id) const;
  Status Deleted(const std::string& id) const;

  static UserProto OneToProto(const UserDO& u);
  static std::vector<UserProto> ListToProto(const std::vector<UserDO>& users);
  static LoginUserProto OneToLoginProto(const UserDO& u);
  static LoginUserProtoV2 OneToLoginProtoV2(const UserDO& u);

 private:
  Status setStatus(const std::string& id, int32_t status) const;

  db::Database& db_;
  const InstanceTypeLimitDao& limits_;
};

// "2021-03-04 05:06:07.891 +0000 UTC": a time in UTC with its zone name.
std::string loginTimeText(db::Timestamp t);
// "2021-03-04 05:06:07 +0000 +0000": a time stored without zone, taken as UTC.
std::string loginTimeTextNoZone(db::Timestamp t);

}  // namespace corvik::dao
