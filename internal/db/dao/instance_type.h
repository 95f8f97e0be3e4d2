#pragma once
// Instance types: the machine sizes systems may run on, with price, GPU flag, compute units and
// default per-user limit.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/db/database.h"
#include "internal/db/sql.h"
#include "v2/instance_type_service.pb.h"
#include "v_internal/instance_type_service.pb.h"
#include "v_internal/system_service.pb.h"

namespace corvik::dao {

inline constexpr int32_t InstanceTypeStatusEnabled = 100;
inline constexpr int32_t InstanceTypeStatusDisabled = -100;
inline constexpr int32_t InstanceTypeStatusDeleted = -1000;

struct InstanceTypeDO {
  std::string Id;
  int32_t Status = 0;
  std::string CloudIdentifier;
  std::string Text;
  bool GPU = false;
  float PricePerHour = 0;
  int32_t DefaultLimit = 0;
  int32_t ComputeUnits = 0;
  int32_t UpdateVersion = 0;
  std::string EntityId;
  db::Timestamp CreatedAt{};
  std::optional<db::Timestamp> UpdatedAt;  // nullable column
  std::string Cloud;

  static const db::RowMapper<InstanceTypeDO>& mapper();
};

using InstanceTypeProto = ::api::brisel::corvik::internal::InstanceType;
using InstanceTypeProtoV2 = ::ai::brisel::corvik::v2::InstanceType;
using SystemTypeInputProto = ::api::brisel::corvik::internal::SystemTypeInput;
using UpdateInstanceTypeRequest = ::api::brisel::corvik::internal::UpdateInstanceTypeRequest;

class InstanceTypeDao {
 public:
  explicit InstanceTypeDao(db::Database& db) : db_(db) {}

  // A missing row is the no-rows failure, not an empty result.
  Result<InstanceTypeDO> Get(const std::string& id) const { return FindById(id); }
  Result<InstanceTypeDO> FindById(const std::string& id) const;
  Result<InstanceTypeDO> FindById(db::Tx& tx, const std::string& id) const;
  // New label and default limit; status kept.
  Status Update(const UpdateInstanceTypeRequest& request) const;
  Status LockById(const std::string& id) const;
  Status UnlockById(const std::string& id) const;

  // Enabled before disabled before deleted, no GPU before GPU, then by compute units and price
  // ascending, newest first.
  Result<std::vector<InstanceTypeDO>> ListAll(bool includeDeleted) const;
  Result<std::vector<InstanceTypeDO>> ListAllForCloud(bool includeDeleted,
                                                      const std::string& cloud) const;
  // `cloud` empty for every cloud.
  Result<std::vector<InstanceTypeDO>> ListEnabledInstanceTypes(const std::string& cloud) const;
  // `cloud` and `text` each empty for no filter; the text matches the label exactly.
  Result<std::vector<InstanceTypeDO>> ListEnabledInstanceTypesWithText(
      const std::string& cloud, const std::string& text) const;

  static InstanceTypeProto OneToProto(const InstanceTypeDO& t);
  static std::vector<InstanceTypeProto> ListToProto(const std::vector<InstanceTypeDO>& types);
  static InstanceTypeProtoV2 OneToProtoV2(const InstanceTypeDO& t);
  static std::vector<InstanceTypeProtoV2> ListToProtoV2(const std::vector<InstanceTypeDO>& types);
  static SystemTypeInputProto InstanceTypeToInputProto(const InstanceTypeDO& t);
  static std::vector<SystemTypeInputProto> InstanceTypesToInputProto(
      const std::vector<InstanceTypeDO>& types);

 private:
  Result<std::vector<InstanceTypeDO>> list(const std::string& sql, const db::Args& args) const;
  Status setStatus(const std::string& id, int32_t status) const;

  db::Database& db_;
};

}  // namespace corvik::dao
