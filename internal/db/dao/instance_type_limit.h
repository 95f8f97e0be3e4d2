#pragma once
// Per-user limits on the number of systems of each enabled instance type: the type's default, or
// the user's override row in `user_instance_type_limits`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/database.h"
#include "internal/db/sql.h"
#include "v_internal/user_service.pb.h"

namespace corvik::dao {

struct InstanceTypeLimitDO {
  std::optional<std::string> UserInstanceTypeLimitId;  // none: the type's default applies
  std::string InstanceTypeId;
  std::string Text;
  bool GPU = false;
  int32_t Limit = 0;  // the limit that applies to the user
  int32_t DefaultLimit = 0;
  int32_t SystemCount = 0;  // the user's systems of the type that are not terminated
  bool UsingDefaultLimit = false;
  std::string Cloud;

  static const db::RowMapper<InstanceTypeLimitDO>& mapper();
};

using InstanceTypeLimitProto = ::api::brisel::corvik::internal::InstanceTypeLimit;

class InstanceTypeLimitDao {
 public:
  explicit InstanceTypeLimitDao(db::Database& db) : db_(db) {}

  // One entry per enabled instance type, GPU types last, then by compute units and price.
  Result<std::vector<InstanceTypeLimitDO>> FindByUserId(const std::string& userId) const;

  static InstanceTypeLimitProto OneToProto(const InstanceTypeLimitDO& l);
  static std::vector<InstanceTypeLimitProto> ListToProto(
      const std::vector<InstanceTypeLimitDO>& limits);

 private:
  db::Database& db_;
};

}  // namespace corvik::dao
