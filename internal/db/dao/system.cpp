/*
 * Reads system rows with one shared SQL statement, completes each record in memory, and converts
 * records into the service's protobuf messages. Most finders only build a filter, an order and
 * placeholder arguments, then call query, queryOne or queryEach. These run the statement and then
 * addProductUrls, which picks the addresses and builds the product URLs and the launch flag; tag
 * values are attached last. A read without a limit runs in one read-only transaction, so the rows
 * and their tags come from the same snapshot. The protobuf conversions share fillCommon, which
 * copies from a const record and moves from an rvalue one.
 */
#include "internal/db/dao/system.h"

#include <fmt/core.h>

#include <type_traits>
#include <utility>

#include "internal/corvik_logs/log.h"
#include "internal/db/dao/unix_time.h"

namespace corvik::dao {

namespace {

// The select part of the system statement, to which a WHERE clause is added. The current session's
// cost is its elapsed hours times the hourly price: after 5400 s at 2.0 per hour it is 5400 / 3600
// * 2.0 = 3.0. With no sessions of status 200, COALESCE makes the previous cost 0 rather than
// NULL. The storage system and sessions are left joins, so a system without them still returns a
// row.
constexpr const char* kSystemSelect =
    "SELECT systems.*, users.name AS owner_name, users.status AS owner_status, "
    "instance_types.text AS instance_type_text, "
    "instance_types.cloud_identifier AS instance_type_cloud_identifier, "
    "instance_types.price_per_hour AS price, instance_types.gpu AS gpu, "
    "instance_types.compute_units AS compute_units, images.text AS version, "
    "images.product AS product, images.cloud_identifier AS image_cloud_identifier, "
    "images.cloud AS cloud, "
    "CONCAT('http://', storage_systems.private_ip, ':9990') AS storage_private_web_address, "
    "CONCAT('http://', storage_systems.public_ip, ':9990') AS storage_public_web_address, "
    "storage_systems.status AS storage_system_status, "
    "EXTRACT(EPOCH FROM (now_utc() - current_session.start)) / 3600 * "
    "instance_types.price_per_hour AS current_session_cost, "
    "COALESCE(SUM(previous_sessions.cost), 0) AS previous_sessions_cost "
    "FROM systems "
    "LEFT JOIN systems AS storage_systems ON storage_systems.id = systems.storage_system "
    "LEFT JOIN sessions AS current_session ON current_session.system = systems.id AND "
    "current_session.status = 100 "
    "LEFT JOIN sessions AS previous_sessions ON previous_sessions.system = systems.id AND "
    "previous_sessions.status = 200 "
    "INNER JOIN instance_types ON instance_types.id = systems.instance_type "
    "INNER JOIN images ON images.id = systems.image "
    "INNER JOIN users ON users.id = systems.owner ";

// The inner joins of the system statement: a system lacking any of them is never returned.
constexpr const char* kSystemJoins =
    "INNER JOIN instance_types ON instance_types.id = systems.instance_type "
    "INNER JOIN images ON images.id = systems.image "
    "INNER JOIN users ON users.id = systems.owner ";

// Needed because SUM aggregates the previous sessions. Every non-aggregated joined column of the
// select is listed here. Grouping on current_session.start yields one row for each distinct
// current-session start.
constexpr const char* kSystemGroupBy =
    " GROUP BY systems.id, users.name, users.status, instance_types.text, "
    "instance_types.cloud_identifier, images.cloud, instance_types.price_per_hour, "
    "instance_types.gpu, instance_types.compute_units, images.text, images.product, "
    "images.cloud_identifier, current_session.start, storage_systems.private_ip, "
    "storage_systems.public_ip,storage_systems.status";

// queryOne depends on this order to pick the newest match when several rows fit.
constexpr const char* kNewestFirst = " ORDER BY systems.created_at DESC";

// "$from, $from+1, ..." for `count` placeholders.
std::string placeholders(size_t from, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // A separator goes before every item except the first, so there is no trailing comma.
    if (i) out += ", ";
    out += fmt::format("${}", from + i);
  }
  return out;
}

// The fields both System messages share. The texts of a record given as an rvalue (one that is
// about to go) are moved, not copied.
template <typename Record, typename Proto>
void fillCommon(Record&& s, Proto& p) {
  // decltype(auto) keeps the reference kind. For an rvalue record the setters receive rvalues and
  // can take the strings. Otherwise they receive const references and copy.
  auto take = [](auto& v) -> decltype(auto) {
    if constexpr (std::is_rvalue_reference_v<Record&&>) {
      return std::move(v);
    } else {
      return std::as_const(v);
    }
  };
  p.set_id(take(s.Id));
  p.set_name(take(s.Name));
  p.set_status(s.Status);
  p.set_owner_status(s.OwnerStatus);
  // value_or on a moved optional moves its value out; a missing address becomes "".
  p.set_ip_address(take(s.UiIpAddress).value_or(""));
  p.set_public_ip(take(s.PublicIp).value_or(""));
  p.set_private_ip(take(s.PrivateIp).value_or(""));
  p.set_config_toml(take(s.ConfigToml).value_or(""));
  p.set_config_toml_status(s.ConfigTomlStatus);
  p.set_cloud_id(take(s.CloudId).value_or(""));
  // Each URL is taken the same way: moved for an rvalue record, copied otherwise.
  for (auto& u : s.Urls) p.add_urls(take(u));
  p.set_default_url(take(s.DefaultUrl));
  p.set_in_transition(s.InTransition);
  p.set_owner(take(s.Owner));
  p.set_owner_name(take(s.OwnerName));
  p.set_idle_timeout(unixSeconds(s.IdleTimeout));
  p.set_disk_size_gb(s.DiskSizeGB);
  p.set_version(take(s.Version));
  p.set_instance_type(take(s.InstanceTypeText));
  // A missing cost becomes 0, and the double is narrowed to the float field.
  p.set_current_session_cost(static_cast<float>(s.CurrentSessionCost.value_or(0)));
  p.set_previous_sessions_cost(static_cast<float>(s.PreviousSessionsCost.value_or(0)));
  p.set_gpu(s.GPU);
  p.set_product(take(s.Product));
  p.set_can_launch(s.CanLaunch);
  p.set_created(unixSeconds(s.CreatedAt));
  p.set_updated(unixSeconds(s.UpdatedAt));
  // The ZeroIfNull wrappers expose their contents through .value.
  p.set_username(take(s.Username.value));
  p.set_password(take(s.Password.value));
  p.set_idle_timeout_interval(s.IdleTimeoutInterval);
  p.set_cloud(take(s.Cloud));
  p.set_ssh_auth_method(take(s.SSHAuthMethod));
  p.set_vm_status(s.VMStatus.value);
  p.set_product_status(s.ProductStatus.value);
  p.set_provisioned(s.Provisioned.value);
  p.set_can_fail(s.CanFail.value);
}

}  // namespace

// Example: "zul" gives 12345, "storage" gives 9990, and any other product gives nothing.
// addProductUrls turns that nothing into an error, but only for a started system.
std::optional<int> productWebPort(const std::string& product) {
  if (product == ProductZUL) return 12345;
  if (product == ProductBRISEL3) return 54321;
  if (product == ProductBRISELStorage) return 9990;
  return std::nullopt;
}

// Maps column names, including the select's aliases such as "price" for
// instance_types.price_per_hour, onto members. The static is built on first use and shared after
// that. IpAddress, Urls, CanLaunch and Tags have no column; the post-fetch steps fill them.
const db::RowMapper<SystemDO>& SystemDO::mapper() {
  using S = SystemDO;
  static const auto m =
      db::RowMapper<S>()
          .field("id", &S::Id)
          .field("cloud_id", &S::CloudId)
          .field("cloud", &S::Cloud)
          .field("instance_type", &S::InstanceType)
          .field("image", &S::Image)
          .field("name", &S::Name)
          .field("owner_status", &S::OwnerStatus)
          .field("status", &S::Status)
          .field("in_transition", &S::InTransition)
          .field("public_ip", &S::PublicIp)
          .field("private_ip", &S::PrivateIp)
          .field("config_toml", &S::ConfigToml)
          .field("config_toml_status", &S::ConfigTomlStatus)
          .field("idle_timeout_interval", &S::IdleTimeoutInterval)
          .field("idle_timeout", &S::IdleTimeout)
          .field("owner", &S::Owner)
          .field("owner_name", &S::OwnerName)
          .field("instance_type_text", &S::InstanceTypeText)
          .field("price", &S::Price)
          .field("current_session_cost", &S::CurrentSessionCost)
          .field("previous_sessions_cost", &S::PreviousSessionsCost)
          .field("version", &S::Version)
          .field("gpu", &S::GPU)
          .field("product", &S::Product)
          .field("image_cloud_identifier", &S::ImageCloudIdentifier)
          .field("instance_type_cloud_identifier", &S::InstanceTypeCloudIdentifier)
          .field("disk_size_gb", &S::DiskSizeGB)
          .field("compute_units", &S::ComputeUnits)
          .field("created_at", &S::CreatedAt)
          .field("updated_at", &S::UpdatedAt)
          .field("username", &S::Username)
          .field("password", &S::Password)
          .field("public_key", &S::PublicKey)
          .field("private_key", &S::PrivateKey)
          .field("object_version", &S::ObjectVersion)
          .field("ssh_auth_method", &S::SSHAuthMethod)
          .field("vm_status", &S::VMStatus)
          .field("product_status", &S::ProductStatus)
          .field("failed_notification_sent_at", &S::FailedNotificationSentAt)
          .field("failed_stop_notification_sent_at", &S::FailedStopNotificationSentAt)
          .field("unknown_vm_status_notification_sent_at", &S::UnknownVMStatusNotificationSentAt)
          .field("provisioned", &S::Provisioned)
          .field("can_fail", &S::CanFail)
          .field("storage_system", &S::StorageSystem)
          .field("storage_private_web_address", &S::StoragePrivateWebAddress)
          .field("storage_public_web_address", &S::StoragePublicWebAddress)
          .field("storage_system_status", &S::StorageSystemStatus)
          .field("new_instance_type", &S::NewInstanceType);
  return m;
}

// The private address is the default, and each setting may switch one choice to public. Example:
// with only backendUsePublicIP set, IpAddress is public while TerraformIpAddress and UiIpAddress
// stay private.
void SystemDO::SetDefaultIpAddress(const SystemSettings& settings) {
  IpAddress = PrivateIp;
  TerraformIpAddress = PrivateIp;
  UiIpAddress = PrivateIp;
  StorageSystemWebUrl = StoragePrivateWebAddress;
  if (settings.backendUsePublicIP) IpAddress = PublicIp;
  if (settings.terraformUsePublicIP) TerraformIpAddress = PublicIp;
  if (settings.webclientUsePublicIP) {
    UiIpAddress = PublicIp;
    StorageSystemWebUrl = StoragePublicWebAddress;
  }
  // The storage system counts as started only if one is linked, its status was read, and that
  // status is 299.
  bool storageStarted = StorageSystem.has_value() && StorageSystemStatus.has_value() &&
                        *StorageSystemStatus == SystemStatusStarted;
  if (!storageStarted) {
    StoragePrivateWebAddress.reset();
    StoragePublicWebAddress.reset();
    // Resetting the chosen URL as well makes ToProtoV2 send "" for a storage system that is not
    // started.
    StorageSystemWebUrl.reset();
  }
}

// Copies every text, so the record stays usable.
SystemProto SystemDO::ToProto() const {
  SystemProto p;
  fillCommon(*this, p);
  return p;
}

// Callable only on an rvalue; afterwards the record's strings are moved-from.
void SystemDO::MoveToProto(SystemProto& p) && {
  fillCommon(std::move(*this), p);
}

SystemProtoV2 SystemDO::ToProtoV2() const {
  SystemProtoV2 p;
  fillCommon(*this, p);
  // Only the V2 message carries the storage link; absent values become "".
  p.set_storage_system_id(StorageSystem.value_or(""));
  p.set_storage_system_url(StorageSystemWebUrl.value_or(""));
  return p;
}

// Only the id and name are carried over.
StorageSystemInputProto SystemDO::ToStorageSystemProto() const {
  StorageSystemInputProto p;
  p.set_id(Id);
  p.set_name(Name);
  return p;
}

// ---- SystemDao ---------------------------------------------------------------------------------

namespace {
Status addProductUrls(SystemDO& s, const SystemSettings& settings) {
  s.SetDefaultIpAddress(settings);
  s.Urls.clear();
  s.DefaultUrl.clear();
  if (s.Status == SystemStatusStarted) {
    auto port = productWebPort(s.Product);
    if (!port) return fail(fmt::format("cannot assign port for product '{}'", s.Product));
    std::string url = fmt::format("http://{}:{}", s.UiIpAddress.value_or(""), *port);
    s.Urls.push_back(url);
    s.DefaultUrl = std::move(url);
  }
  // Only a stopped system (399) can be launched; a started one keeps its URLs and cannot be
  // launched.
  s.CanLaunch = s.Status == SystemStatusStopped;
  return {};
}

Status addProductUrls(std::vector<SystemDO>& systems, const SystemSettings& settings) {
  for (auto& s : systems) {
    // Stops at the first failure. The systems before it are already completed and the rest are
    // left untouched, but the caller drops the whole list anyway.
    if (Status st = addProductUrls(s, settings); !st.ok()) return st;
  }
  return {};
}

// Attaches the tag values read in one statement. A system listed more than once (one row per open
// cost session) gets its values on every copy.
void attachTags(std::vector<SystemDO>& systems,
                const std::unordered_map<std::string, std::vector<TagDataDO>>& tags) {
  // A system with no entry in the map keeps the Tags it already has.
  for (auto& s : systems) {
    auto it = tags.find(s.Id);
    if (it != tags.end()) s.Tags = it->second;
  }
}
}  // namespace

// filter must not be empty, since "WHERE " is always added. order and limit start with their own
// space. Example: ("systems.id = $1", kNewestFirst, " LIMIT 1") gives "... WHERE systems.id = $1
// GROUP BY ... ORDER BY systems.created_at DESC LIMIT 1".
std::string SystemDao::statement(const std::string& filter, const std::string& order,
                                 const std::string& limit) {
  std::string sql = kSystemSelect;
  sql += "WHERE ";
  sql += filter;
  sql += kSystemGroupBy;
  sql += order;
  sql += limit;
  return sql;
}

Result<std::vector<SystemDO>> SystemDao::query(const std::string& filter, const std::string& order,
                                               const std::string& limit,
                                               const db::Args& args) const {
  // Without a limit, the list and its tags are read in one read-only transaction. A failed commit
  // discards the rows already read.
  if (limit.empty()) {
    auto tx = db_.beginReadOnly();
    if (!tx.ok()) {
      log::error().err(tx.error()).msg("Query Error");
      return tx.error();
    }
    auto found = queryIn(*tx, filter, order, limit, args);
    if (!found.ok()) return found.error();
    Status committed = tx->commit();
    if (!committed.ok()) {
      log::error().err(committed.error()).msg("Query Error");
      return committed.error();
    }
    return found;
  }
  // With a limit, the read goes straight to the database and each system's tags are fetched in a
  // separate call outside any transaction.
  std::vector<SystemDO> out;
  Status st = db::select(db_, out, statement(filter, order, limit), args);
  if (!st.ok()) return st.error();
  st = addProductUrls(out, settings_);
  if (!st.ok()) return st.error();
  for (auto& s : out) {
    auto tags = tagData_.FindAllForSystemId(s.Id);
    if (!tags.ok()) return tags.error();
    s.Tags = std::move(*tags);
  }
  return out;
}

Result<std::vector<SystemDO>> SystemDao::queryIn(db::Tx& tx, const std::string& filter,
                                                 const std::string& order, const std::string& limit,
                                                 const db::Args& args) const {
  std::vector<SystemDO> out;
  Status st = db::select(tx, out, statement(filter, order, limit), args);
  if (!st.ok()) return st.error();
  st = addProductUrls(out, settings_);
  if (!st.ok()) return st.error();
  // With no rows there is nothing to tag, so no tag statement runs.
  if (out.empty()) return out;
  // The tag subquery repeats only the filter, not the limit, so with a limit it would also read
  // tags for rows that were not returned. Instead, each returned system is looked up separately in
  // the same transaction.
  if (!limit.empty()) {
    for (auto& s : out) {
      auto tags = tagData_.FindAllForSystemId(tx, s.Id);
      if (!tags.ok()) return tags.error();
      s.Tags = std::move(*tags);
    }
    return out;
  }
  // One statement for the tag values of the whole list instead of one per record.
  auto tags = tagData_.FindAllForSystemsOf(
      tx, std::string("SELECT systems.id FROM systems ") + kSystemJoins + "WHERE " + filter, args);
  if (!tags.ok()) return tags.error();
  attachTags(out, *tags);
  return out;
}

Status SystemDao::queryEach(const std::string& filter, const std::string& order,
                            const db::Args& args,
                            const std::function<Status(SystemDO&)>& each) const {
  auto tx = db_.beginReadOnly();
  if (!tx.ok()) {
    log::error().err(tx.error()).msg("Query Error");
    return tx.error();
  }
  bool any = false;
  Status st =
      db::selectEach<SystemDO>(*tx, statement(filter, order, ""), args, [&](SystemDO& s) -> Status {
        any = true;
        if (Status urls = addProductUrls(s, settings_); !urls.ok()) return urls;
        return each(s);
      });
  if (!st.ok()) return st;
  // With no rows, the tag statement is skipped and the transaction is only committed.
  if (any) {
    // The tag statement of query(), so that both read alike; nothing is left to attach them to.
    st = tagData_.EachForSystemsOf(
        *tx, std::string("SELECT systems.id FROM systems ") + kSystemJoins + "WHERE " + filter,
        args, [](TagDataDO&) { return Status(); });
    if (!st.ok()) return st;
  }
  Status committed = tx->commit();
  if (!committed.ok()) {
    log::error().err(committed.error()).msg("Query Error");
    return committed;
  }
  return {};
}

Result<std::optional<SystemDO>> SystemDao::queryOne(const std::string& filter,
                                                    const db::Args& args) const {
  // Reuses the limited path of query: newest first, at most one row.
  auto found = query(filter, kNewestFirst, " LIMIT 1", args);
  if (!found.ok()) return found.error();
  if (found->empty()) return std::optional<SystemDO>();
  return std::optional<SystemDO>(std::move(found->front()));
}

Result<std::vector<SystemDO>> SystemDao::List(const UserDO& user, const std::string& cloud) const {
  // -199 is SystemStatusTerminated written out, so only live systems are returned.
  std::string filter = "systems.status != -199 AND systems.owner = $1";
  db::Args args{user.Id};
  if (!cloud.empty()) {
    // The cloud filter is added only when a cloud is given, as the second placeholder.
    filter += " AND images.cloud = $2";
    args.emplace_back(cloud);
  }
  return query(filter, kNewestFirst, "", args);
}

Result<std::vector<SystemDO>> SystemDao::ListAll() const {
  // Only terminated systems are left out, whoever the owner.
  return query("systems.status != $1", kNewestFirst, "", {SystemStatusTerminated});
}

Status SystemDao::ListAllEach(const std::function<Status(SystemDO&)>& each) const {
  return queryEach("systems.status != $1", kNewestFirst, {SystemStatusTerminated}, each);
}

Result<std::optional<SystemDO>> SystemDao::FindById(const std::string& id) const {
  return queryOne("systems.id = $1", {id});
}

Result<std::optional<SystemDO>> SystemDao::FindById(db::Tx& tx, const std::string& id) const {
  // The limit makes queryIn read this system's tags one by one inside the caller's transaction.
  auto found = queryIn(tx, "systems.id = $1", kNewestFirst, " LIMIT 1", {id});
  if (!found.ok()) return found.error();
  if (found->empty()) return std::optional<SystemDO>();
  return std::optional<SystemDO>(std::move(found->front()));
}

Result<std::optional<SystemDO>> SystemDao::FindByUserIdAndName(const std::string& userId,
                                                               const std::string& cloud,
                                                               const std::string& name) const {
  std::string filter = "systems.owner = $1 AND systems.name = $2 AND systems.status != $3";
  db::Args args{userId, name, SystemStatusTerminated};
  if (!cloud.empty()) {
    // The optional cloud filter takes the next free placeholder, $4.
    filter += " AND images.cloud = $4";
    args.emplace_back(cloud);
  }
  return queryOne(filter, args);
}

Result<std::vector<SystemDO>> SystemDao::FindAllByIds(const std::vector<std::string>& ids) const {
  // Returning early avoids running a statement with an empty IN list.
  if (ids.empty()) return std::vector<SystemDO>();
  db::Args args(ids.begin(), ids.end());
  // Example: three ids become "systems.id IN ($1, $2, $3)", with the ids as arguments in the same
  // order.
  return query("systems.id IN (" + placeholders(1, ids.size()) + ")", kNewestFirst, "", args);
}

Result<std::vector<SystemDO>> SystemDao::FindByUserId(const std::string& userId) const {
  return query("systems.owner = $1", kNewestFirst, "", {userId});
}

Result<std::vector<SystemDO>> SystemDao::FindSystemsConsumingCuByUserId(
    const std::string& userId) const {
  // Leaves out stopping, stopped, terminating, terminated and failed systems. Rows with the most
  // compute units come first, and ties are broken by newest.
  return query("systems.owner = $1 AND systems.status NOT IN ($2, $3, $4, $5, $6)",
               " ORDER BY instance_types.compute_units DESC, systems.created_at DESC", "",
               {userId, SystemStatusStopping, SystemStatusStopped, SystemStatusTerminating,
                SystemStatusTerminated, SystemStatusFailed});
}

Result<std::vector<SystemDO>> SystemDao::FindSystemsInStates(
    const std::vector<int32_t>& statuses) const {
  if (statuses.empty()) return std::vector<SystemDO>();
  db::Args args(statuses.begin(), statuses.end());
  // No order is given, so the database decides the row order.
  return query("systems.status IN (" + placeholders(1, statuses.size()) + ")", "", "", args);
}

Result<std::vector<SystemDO>> SystemDao::FindFailedSystemsWithRunningVM() const {
  // A failed system whose machine is neither deallocated nor terminated.
  return query("systems.status = $1 AND systems.vm_status != $2 AND systems.vm_status != $3", "",
               "", {SystemStatusFailed, VMStatusDeallocated, VMStatusTerminated});
}

Result<std::vector<SystemDO>> SystemDao::GetAvailableStorageSystems(
    const std::string& cloud) const {
  std::string filter = "systems.status = $1 AND images.product = $2";
  db::Args args{SystemStatusStarted, ProductBRISELStorage};
  if (!cloud.empty()) {
    // The placeholder number follows the argument count: with two arguments already bound, the
    // cloud becomes $3.
    filter += fmt::format(" AND images.cloud = ${} ", args.size() + 1);
    args.emplace_back(cloud);
  }
  return query(filter, kNewestFirst, "", args);
}

Result<int32_t> SystemDao::GetCurrentComputeUnitsUsage() const {
  // The excluded statuses become the arguments $1 to $6, in array order.
  db::Args args(std::begin(systemStatesNotConsumingCU), std::end(systemStatesNotConsumingCU));
  // Skips the shared statement; only instance_types is joined, because only compute units are
  // summed. COALESCE makes the sum 0 when no rows match.
  std::string sql =
      "SELECT COALESCE(SUM(instance_types.compute_units), 0) FROM systems "
      "INNER JOIN instance_types ON instance_types.id = systems.instance_type "
      "WHERE systems.status NOT IN (" +
      placeholders(1, args.size()) + ")";
  int64_t sum = 0;
  Status st = db::get(db_, sum, sql, args);
  if (!st.ok()) return st.error();
  // Read as a 64-bit sum and narrowed to int32 for the result.
  return static_cast<int32_t>(sum);
}

std::vector<SystemProto> SystemDao::ListToProto(const std::vector<SystemDO>& systems) {
  std::vector<SystemProto> out;
  // Reserving once avoids reallocating for each element; every record is copied through ToProto.
  out.reserve(systems.size());
  for (const auto& s : systems) out.push_back(s.ToProto());
  return out;
}

std::vector<SystemProtoV2> SystemDao::ListToProtoV2(const std::vector<SystemDO>& systems) {
  std::vector<SystemProtoV2> out;
  out.reserve(systems.size());
  // The same as ListToProto, using ToProtoV2, which also carries the storage-link fields.
  for (const auto& s : systems) out.push_back(s.ToProtoV2());
  return out;
}

std::vector<StorageSystemInputProto> SystemDao::StorageSystemsListToInputProto(
    const std::vector<SystemDO>& systems) {
  std::vector<StorageSystemInputProto> out;
  out.reserve(systems.size());
  // Each storage system is reduced to its id and name.
  for (const auto& s : systems) out.push_back(s.ToStorageSystemProto());
  return out;
}

}  // namespace corvik::dao
