/*
 * Reads, for one user, every enabled instance type with the limit that applies to them and how
 * many of their systems use it, then turns the rows into protocol messages. FindByUserId fills
 * InstanceTypeLimitDO rows through the mapper. ListToProto maps each row through OneToProto.
 */
#include "internal/db/dao/instance_type_limit.h"

#include "internal/db/dao/instance_type.h"
#include "internal/db/dao/system.h"

namespace corvik::dao {

const db::RowMapper<InstanceTypeLimitDO>& InstanceTypeLimitDO::mapper() {
  using L = InstanceTypeLimitDO;
  // Built once, on the first call. Each name must equal a column alias in FindByUserId's query;
  // for example, "effective_limit" feeds Limit.
  static const auto m = db::RowMapper<L>()
                            .field("user_instance_type_limit_id", &L::UserInstanceTypeLimitId)
                            .field("instance_type", &L::InstanceTypeId)
                            .field("text", &L::Text)
                            .field("gpu", &L::GPU)
                            .field("effective_limit", &L::Limit)
                            .field("default_limit", &L::DefaultLimit)
                            .field("systems_count", &L::SystemCount)
                            .field("using_default_limit", &L::UsingDefaultLimit)
                            .field("cloud", &L::Cloud);
  return m;
}

Result<std::vector<InstanceTypeLimitDO>> InstanceTypeLimitDao::FindByUserId(
    const std::string& userId) const {
  std::vector<InstanceTypeLimitDO> out;
  // The LEFT JOIN keeps types that have no override row for this user; for them limits.id is NULL
  // and using_default_limit is true. The effective limit takes the override, else the type
  // default, else 0: with no row and a default of 4 it is 4. A row whose limit is NULL also falls
  // back to the default but reports using_default_limit false. $1 serves both the join and the
  // count.
  Status st = db::select(
      db_, out,
      "SELECT instance_types.id AS instance_type, instance_types.text, "
      "instance_types.default_limit, instance_types.gpu, instance_types.cloud, "
      "limits.id AS user_instance_type_limit_id, "
      "CASE WHEN limits.id IS NULL THEN TRUE ELSE FALSE END AS using_default_limit, "
      "COALESCE(limits.\"limit\", instance_types.default_limit, 0) AS effective_limit, "
      "(SELECT COUNT(id) FROM systems WHERE owner = $1 AND instance_type = instance_types.id "
      "AND status != $2) AS systems_count "
      "FROM instance_types LEFT JOIN user_instance_type_limits AS limits "
      "ON limits.instance_type = instance_types.id AND limits.\"user\" = $1 "
      "WHERE instance_types.status = $3 "
      "ORDER BY instance_types.gpu, instance_types.compute_units, "
      "instance_types.price_per_hour, instance_types.created_at DESC",
      {userId, SystemStatusTerminated, InstanceTypeStatusEnabled});
  if (!st.ok()) return st.error();
  return out;
}

// The proto carries neither SystemCount nor the override row id.
InstanceTypeLimitProto InstanceTypeLimitDao::OneToProto(const InstanceTypeLimitDO& l) {
  InstanceTypeLimitProto p;
  p.set_instance_type_id(l.InstanceTypeId);
  p.set_text(l.Text);
  p.set_gpu(l.GPU);
  p.set_limit(l.Limit);
  p.set_default_limit(l.DefaultLimit);
  p.set_using_default_limit(l.UsingDefaultLimit);
  p.set_cloud(l.Cloud);
  return p;
}

std::vector<InstanceTypeLimitProto> InstanceTypeLimitDao::ListToProto(
    const std::vector<InstanceTypeLimitDO>& limits) {
  std::vector<InstanceTypeLimitProto> out;
  for (const auto& l : limits) out.push_back(OneToProto(l));
  return out;
}

}  // namespace corvik::dao
