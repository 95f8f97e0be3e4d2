/*
 * Maps instance_types rows, reads and updates them, and converts them into the internal, v2 and
 * system-type-input messages. Each list method passes a WHERE clause to list, which appends the
 * shared ORDER BY. Lock and unlock only change status through setStatus. FindById works on either
 * the database handle or an open transaction through one template.
 */
#include "internal/db/dao/instance_type.h"

#include <fmt/core.h>

#include "internal/db/dao/unix_time.h"

namespace corvik::dao {

namespace {

// status DESC puts enabled (100) before disabled (-100) before deleted (-1000). gpu ascending puts
// false before true.
constexpr const char* kOrder =
    "ORDER BY status DESC, gpu, compute_units, price_per_hour, created_at DESC;";

// The fields both API versions carry.
template <typename Proto>
Proto instanceTypeProto(const InstanceTypeDO& t) {
  Proto p;
  p.set_id(t.Id);
  p.set_cloud_id(t.CloudIdentifier);
  p.set_status(t.Status);
  p.set_text(t.Text);
  p.set_gpu(t.GPU);
  p.set_price_per_hour(t.PricePerHour);
  p.set_compute_units(t.ComputeUnits);
  p.set_created(unixSeconds(t.CreatedAt));
  // A null updated_at is sent as 0.
  p.set_updated(t.UpdatedAt ? unixSeconds(*t.UpdatedAt) : 0);
  return p;
}

}  // namespace

const db::RowMapper<InstanceTypeDO>& InstanceTypeDO::mapper() {
  using T = InstanceTypeDO;
  static const auto m = db::RowMapper<T>()
                            .field("id", &T::Id)
                            .field("status", &T::Status)
                            .field("cloud_identifier", &T::CloudIdentifier)
                            .field("text", &T::Text)
                            .field("gpu", &T::GPU)
                            .field("price_per_hour", &T::PricePerHour)
                            .field("default_limit", &T::DefaultLimit)
                            .field("compute_units", &T::ComputeUnits)
                            .field("update_version", &T::UpdateVersion)
                            .field("entity_id", &T::EntityId)
                            .field("created_at", &T::CreatedAt)
                            .field("updated_at", &T::UpdatedAt)
                            .field("cloud", &T::Cloud);
  return m;
}

namespace {
// One body serves both overloads: H is either the Database or a Tx. Through db::get, a missing row
// is a failure, not an empty result.
template <db::ReadHandle H>
Result<InstanceTypeDO> findInstanceType(H& handle, const std::string& id) {
  InstanceTypeDO t;
  Status st = db::get(handle, t, "SELECT * FROM instance_types WHERE id = $1 LIMIT 1", {id});
  if (!st.ok()) return st.error();
  return t;
}
}  // namespace

Result<InstanceTypeDO> InstanceTypeDao::FindById(const std::string& id) const {
  return findInstanceType(db_, id);
}

Result<InstanceTypeDO> InstanceTypeDao::FindById(db::Tx& tx, const std::string& id) const {
  return findInstanceType(tx, id);
}

Status InstanceTypeDao::Update(const UpdateInstanceTypeRequest& request) const {
  // The label and default limit come from the request; status and other columns are unchanged.
  return db::execWithTransaction(
      db_,
      "UPDATE instance_types SET text = $1, default_limit = $2, updated_at = now_utc() "
      "WHERE id = $3",
      {request.text(), request.default_limit(), request.id()});
}

Status InstanceTypeDao::setStatus(const std::string& id, int32_t status) const {
  return db::execWithTransaction(
      db_, "UPDATE instance_types SET status = $1, updated_at = now_utc() WHERE id = $2",
      {status, id});
}

// Locking is a status change to disabled, so locked types drop out of the enabled lists.
Status InstanceTypeDao::LockById(const std::string& id) const {
  return setStatus(id, InstanceTypeStatusDisabled);
}

Status InstanceTypeDao::UnlockById(const std::string& id) const {
  return setStatus(id, InstanceTypeStatusEnabled);
}

Result<std::vector<InstanceTypeDO>> InstanceTypeDao::list(const std::string& sql,
                                                          const db::Args& args) const {
  std::vector<InstanceTypeDO> out;
  // Every caller's SQL must end in a space, because kOrder is appended directly.
  Status st = db::select(db_, out, sql + kOrder, args);
  if (!st.ok()) return st.error();
  return out;
}

Result<std::vector<InstanceTypeDO>> InstanceTypeDao::ListAll(bool includeDeleted) const {
  if (includeDeleted) return list("SELECT * FROM instance_types ", {});
  return list("SELECT * FROM instance_types WHERE status != $1 ", {InstanceTypeStatusDeleted});
}

Result<std::vector<InstanceTypeDO>> InstanceTypeDao::ListAllForCloud(
    bool includeDeleted, const std::string& cloud) const {
  if (includeDeleted) return list("SELECT * FROM instance_types WHERE cloud = $1 ", {cloud});
  return list("SELECT * FROM instance_types WHERE cloud = $1 AND status != $2 ",
              {cloud, InstanceTypeStatusDeleted});
}

Result<std::vector<InstanceTypeDO>> InstanceTypeDao::ListEnabledInstanceTypes(
    const std::string& cloud) const {
  return ListEnabledInstanceTypesWithText(cloud, "");
}

Result<std::vector<InstanceTypeDO>> InstanceTypeDao::ListEnabledInstanceTypesWithText(
    const std::string& cloud, const std::string& text) const {
  std::string sql = "SELECT * FROM instance_types WHERE status = $1 ";
  db::Args args{InstanceTypeStatusEnabled};
  // Each placeholder number is the args size after the push. With an empty cloud and text "t4",
  // args become {Enabled, "t4"} and the clause reads "AND text = $2". With both set, cloud is $2
  // and text is $3.
  if (!cloud.empty()) {
    args.emplace_back(cloud);
    sql += fmt::format("AND cloud = ${} ", args.size());
  }
  if (!text.empty()) {
    args.emplace_back(text);
    sql += fmt::format("AND text = ${} ", args.size());
  }
  return list(sql, args);
}

InstanceTypeProto InstanceTypeDao::OneToProto(const InstanceTypeDO& t) {
  auto p = instanceTypeProto<InstanceTypeProto>(t);
  // Only the internal message carries the default limit; v2 stops at the shared fields.
  p.set_default_limit(t.DefaultLimit);
  return p;
}

InstanceTypeProtoV2 InstanceTypeDao::OneToProtoV2(const InstanceTypeDO& t) {
  return instanceTypeProto<InstanceTypeProtoV2>(t);
}

SystemTypeInputProto InstanceTypeDao::InstanceTypeToInputProto(const InstanceTypeDO& t) {
  SystemTypeInputProto p;
  p.set_text(t.Text);
  p.set_gpu(t.GPU);
  // The input message names the hourly price plain "price".
  p.set_price(t.PricePerHour);
  p.set_id(t.Id);
  return p;
}

std::vector<InstanceTypeProto> InstanceTypeDao::ListToProto(
    const std::vector<InstanceTypeDO>& types) {
  std::vector<InstanceTypeProto> out;
  for (const auto& t : types) out.push_back(OneToProto(t));
  return out;
}

std::vector<InstanceTypeProtoV2> InstanceTypeDao::ListToProtoV2(
    const std::vector<InstanceTypeDO>& types) {
  std::vector<InstanceTypeProtoV2> out;
  for (const auto& t : types) out.push_back(OneToProtoV2(t));
  return out;
}

std::vector<SystemTypeInputProto> InstanceTypeDao::InstanceTypesToInputProto(
    const std::vector<InstanceTypeDO>& types) {
  std::vector<SystemTypeInputProto> out;
  for (const auto& t : types) out.push_back(InstanceTypeToInputProto(t));
  return out;
}

}  // namespace corvik::dao
