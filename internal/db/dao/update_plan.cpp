/*
 * Loads an update plan from JSON text or from a URL, and stores it as one `update_plans` row plus
 * staged image and instance-type rows, each tagged with its cloud, all in one transaction. Apply
 * copies the staged entries marked to apply into the `images` and `instance_types` catalogue,
 * updates catalogue instance types marked for update by entity id, and then marks the plan
 * applied. Cancel deletes the plan row. Both Apply and Cancel first check the plan's status
 * without a lock, then lock the row and check again inside the transaction before they write
 * anything. Any failure before commit rolls back, so none of a plan's writes are kept.
 */
#include "internal/db/dao/update_plan.h"

#include <fmt/format.h>

#include "internal/corvik_logs/log.h"
#include "internal/db/dao/unix_time.h"
#include "internal/httpclient/http_client.h"

namespace corvik::dao {
namespace {

// One transaction: its failure to begin is the call's failure.
Result<db::Tx> begin(db::Database& db) {
  auto tx = db.begin();
  if (!tx.ok()) log::error().err(tx.error()).msg("");
  // The result goes back unchanged; the caller still checks `ok()` before using the transaction.
  return tx;
}

// Any status other than ready fails as a precondition, with the number in the text, for example
// "Plan is not ready. Plan status is 5".
Status ensurePlanReady(const std::string& id, int32_t status) {
  if (status == PlanStatusReady) return {};
  log::error().str("planId", id).i64("planStatus", status).msg("Plan is not ready");
  return fail(fmt::format("Plan is not ready. Plan status is {}", status),
              ErrorCode::kFailedPrecondition);
}

// Locks the plan's row for the rest of the transaction and checks it is still ready, so that two
// concurrent calls for one plan cannot both go ahead.
Status lockReadyPlan(db::Tx& tx, const std::string& id) {
  std::vector<int32_t> status;
  // `FOR UPDATE` makes a second caller for the same plan wait until the first commits or rolls
  // back; it then reads the new status, or no row at all.
  Status st = db::insertInTransaction(
      tx, status, "SELECT status FROM update_plans WHERE id = $1 FOR UPDATE;", {id});
  if (!st.ok()) return st;
  // No row covers both a wrong id and a plan that a concurrent Cancel deleted.
  if (status.empty()) return fail("cannot find plan with id " + id, ErrorCode::kNotFound);
  return ensurePlanReady(id, status.front());
}

// Lists are written with one statement each (their entries passed as arrays), so that a plan of
// hundreds of thousands of entries keeps its transaction short and logs one line per statement.
// Entries go in in the list's order.

Status processImages(db::Tx& tx, const std::string& planId, const std::string& cloud,
                     const std::vector<UpdateImageJSON>& images) {
  // With nothing to store, no statement is sent.
  if (images.empty()) return {};
  // One array per column, and each entry appends once to each array, so all nine arrays have the
  // same length and index k in every array belongs to entry k.
  db::Args version, buildNumber, branchName, product, text, status, updateVersion, entityId,
      webVersion;
  for (const auto& i : images) {
    version.emplace_back(i.Version);
    buildNumber.emplace_back(i.BuildNumber);
    branchName.emplace_back(i.BranchName);
    product.emplace_back(i.Product);
    text.emplace_back(i.Text);
    status.emplace_back(i.Status);
    updateVersion.emplace_back(i.UpdateVersion);
    entityId.emplace_back(i.EntityId);
    webVersion.emplace_back(i.WebVersion);
  }
  // `unnest` turns the parallel arrays into one row per index, and the plan id and cloud are
  // repeated on every row; the casts give each array parameter its SQL element type.
  return db::execInTransaction(
      tx,
      "INSERT INTO update_plan_images(version, build_number, branch_name, product, text, status, "
      "update_version, entity_id, update_plan, cloud, web_version) "
      "SELECT version, build_number, branch_name, product, text, status, update_version, "
      "entity_id, $1::uuid, $2, web_version FROM unnest($3::text[], $4::text[], $5::text[], "
      "$6::text[], $7::text[], $8::int[], $9::int[], $10::text[], $11::text[]) WITH ORDINALITY "
      "AS i(version, build_number, branch_name, product, text, status, update_version, entity_id, "
      "web_version, n) ORDER BY n",
      {planId, cloud, db::Value::array(version), db::Value::array(buildNumber),
       db::Value::array(branchName), db::Value::array(product), db::Value::array(text),
       db::Value::array(status), db::Value::array(updateVersion), db::Value::array(entityId),
       db::Value::array(webVersion)});
}

Status processInstanceTypes(db::Tx& tx, const std::string& planId, const std::string& cloud,
                            const std::vector<UpdateInstanceTypeJSON>& types) {
  // As with images, an empty list sends no statement.
  if (types.empty()) return {};
  db::Args cloudIdentifier, text, gpu, price, defaultLimit, computeUnits, status, updateVersion,
      entityId;
  for (const auto& t : types) {
    cloudIdentifier.emplace_back(t.CloudIdentifier);
    text.emplace_back(t.Text);
    gpu.emplace_back(t.GPU);
    price.emplace_back(t.PricePerHour);
    defaultLimit.emplace_back(t.DefaultLimit);
    computeUnits.emplace_back(t.ComputeUnits);
    status.emplace_back(t.Status);
    updateVersion.emplace_back(t.UpdateVersion);
    entityId.emplace_back(t.EntityId);
  }
  // The same parallel-array insert as for images, with `gpu` as boolean and price as float8.
  return db::execInTransaction(
      tx,
      "INSERT INTO update_plan_instance_types(cloud_identifier, text, gpu, price_per_hour, "
      "default_limit, compute_units, status, update_version, entity_id, update_plan, cloud) "
      "SELECT cloud_identifier, text, gpu, price_per_hour, default_limit, compute_units, status, "
      "update_version, entity_id, $1::uuid, $2 FROM unnest($3::text[], $4::text[], "
      "$5::boolean[], $6::float8[], $7::int[], $8::int[], $9::int[], $10::int[], $11::text[]) "
      "WITH ORDINALITY AS t(cloud_identifier, text, gpu, price_per_hour, default_limit, "
      "compute_units, status, update_version, entity_id, n) ORDER BY n",
      {planId, cloud, db::Value::array(cloudIdentifier), db::Value::array(text),
       db::Value::array(gpu), db::Value::array(price), db::Value::array(defaultLimit),
       db::Value::array(computeUnits), db::Value::array(status), db::Value::array(updateVersion),
       db::Value::array(entityId)});
}

Status processCloud(db::Tx& tx, const std::string& planId, const std::string& cloud,
                    const UpdateCloudJSON& section) {
  // Images go first; if they fail, the instance types are not written and the error reaches
  // Create.
  Status st = processImages(tx, planId, cloud, section.Images);
  if (!st.ok()) return st;
  return processInstanceTypes(tx, planId, cloud, section.InstanceTypes);
}

// The plan's images marked to apply become catalogue images.
Status createImagesFromUpdatePlan(db::Tx& tx, const std::vector<UpdatePlanImageDO>& images) {
  db::Args version, buildNumber, branchName, product, text, updateVersion, entityId, cloud,
      webVersion;
  for (const auto& i : images) {
    // Entries with any status other than apply are skipped, so they never reach the catalogue.
    if (i.Status != PlanImageStatusApply) continue;
    version.emplace_back(i.Version);
    buildNumber.emplace_back(i.BuildNumber);
    branchName.emplace_back(i.BranchName.value);
    product.emplace_back(i.Product);
    text.emplace_back(i.Text);
    updateVersion.emplace_back(i.UpdateVersion);
    entityId.emplace_back(i.EntityId);
    cloud.emplace_back(i.Cloud);
    webVersion.emplace_back(i.WebVersion.value);
  }
  // Every kept entry appends to `version`, so an empty `version` means nothing to apply and no
  // statement is sent.
  if (version.empty()) return {};
  return db::execInTransaction(
      tx,
      "INSERT INTO images(version, build_number, branch_name, product, text, update_version, "
      "entity_id, cloud, web_version) "
      "SELECT version, build_number, branch_name, product, text, update_version, entity_id, "
      "cloud, web_version FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], "
      "$5::text[], $6::int[], $7::text[], $8::text[], $9::text[]) WITH ORDINALITY "
      "AS i(version, build_number, branch_name, product, text, update_version, entity_id, cloud, "
      "web_version, n) ORDER BY n",
      {db::Value::array(version), db::Value::array(buildNumber), db::Value::array(branchName),
       db::Value::array(product), db::Value::array(text), db::Value::array(updateVersion),
       db::Value::array(entityId), db::Value::array(cloud), db::Value::array(webVersion)});
}

// The new instance types are inserted, then the existing ones updated (a plan names an entity
// once, so the order between the two does not matter).
Status createInstanceTypesFromUpdatePlan(db::Tx& tx,
                                         const std::vector<UpdateInstanceTypeDO>& types) {
  db::Args cloudIdentifier, text, gpu, price, defaultLimit, computeUnits, updateVersion, entityId,
      cloud;
  // The update arrays have fewer columns: text and default limit are never sent, so an update
  // leaves those two catalogue columns as they are.
  db::Args uCloudIdentifier, uGpu, uPrice, uComputeUnits, uUpdateVersion, uEntityId;
  for (const auto& t : types) {
    if (t.Status == PlanInstanceTypeStatusApply) {
      cloudIdentifier.emplace_back(t.CloudIdentifier);
      text.emplace_back(t.Text);
      gpu.emplace_back(t.GPU);
      price.emplace_back(t.PricePerHour);
      defaultLimit.emplace_back(t.DefaultLimit);
      computeUnits.emplace_back(t.ComputeUnits);
      updateVersion.emplace_back(t.UpdateVersion);
      entityId.emplace_back(t.EntityId);
      cloud.emplace_back(t.Cloud);
    } else if (t.Status == PlanInstanceTypeStatusUpdate) {
      uCloudIdentifier.emplace_back(t.CloudIdentifier);
      uGpu.emplace_back(t.GPU);
      uPrice.emplace_back(t.PricePerHour);
      uComputeUnits.emplace_back(t.ComputeUnits);
      uUpdateVersion.emplace_back(t.UpdateVersion);
      uEntityId.emplace_back(t.EntityId);
    }
  }
  // The insert runs only when at least one entry is marked apply.
  if (!cloudIdentifier.empty()) {
    Status st = db::execInTransaction(
        tx,
        "INSERT INTO instance_types(cloud_identifier, text, gpu, price_per_hour, default_limit, "
        "compute_units, update_version, entity_id, cloud) "
        "SELECT cloud_identifier, text, gpu, price_per_hour, default_limit, compute_units, "
        "update_version, entity_id, cloud FROM unnest($1::text[], $2::text[], $3::boolean[], "
        "$4::float8[], $5::int[], $6::int[], $7::int[], $8::text[], $9::text[]) WITH ORDINALITY "
        "AS t(cloud_identifier, text, gpu, price_per_hour, default_limit, compute_units, "
        "update_version, entity_id, cloud, n) ORDER BY n",
        {db::Value::array(cloudIdentifier), db::Value::array(text), db::Value::array(gpu),
         db::Value::array(price), db::Value::array(defaultLimit), db::Value::array(computeUnits),
         db::Value::array(updateVersion), db::Value::array(entityId), db::Value::array(cloud)});
    // An insert failure stops the function before any update is tried, and Apply then rolls back.
    if (!st.ok()) {
      log::error().err(st.error()).msg("");
      return st;
    }
  }
  // With no update entries the function succeeds after the insert alone.
  if (uEntityId.empty()) return {};
  // A failed update is logged and the call goes on; the transaction is spoiled by it and the
  // plan's mark after it fails, so nothing of the plan is applied.
  Status st = db::execInTransaction(
      tx,
      "UPDATE instance_types SET cloud_identifier = u.cloud_identifier, gpu = u.gpu, "
      "price_per_hour = u.price_per_hour, compute_units = u.compute_units, "
      "update_version = u.update_version FROM unnest($1::text[], $2::boolean[], $3::float8[], "
      "$4::int[], $5::int[], $6::text[]) AS u(cloud_identifier, gpu, price_per_hour, "
      "compute_units, update_version, entity_id) WHERE instance_types.entity_id = u.entity_id",
      {db::Value::array(uCloudIdentifier), db::Value::array(uGpu), db::Value::array(uPrice),
       db::Value::array(uComputeUnits), db::Value::array(uUpdateVersion),
       db::Value::array(uEntityId)});
  if (!st.ok()) log::error().err(st.error()).msg("");
  return {};
}

}  // namespace

// The JSON keys are camelCase, while the database columns are snake_case.
const formats::JsonFields<UpdateImageJSON>& UpdateImageJSON::jsonFields() {
  static const auto f = formats::JsonFields<UpdateImageJSON>()
                            .field("version", &UpdateImageJSON::Version)
                            .field("webVersion", &UpdateImageJSON::WebVersion)
                            .field("buildNumber", &UpdateImageJSON::BuildNumber)
                            .field("branchName", &UpdateImageJSON::BranchName)
                            .field("text", &UpdateImageJSON::Text)
                            .field("product", &UpdateImageJSON::Product)
                            .field("updateVersion", &UpdateImageJSON::UpdateVersion)
                            .field("entityId", &UpdateImageJSON::EntityId);
  return f;
}

const formats::JsonFields<UpdateInstanceTypeJSON>& UpdateInstanceTypeJSON::jsonFields() {
  // `azureIdentifier` is read alongside `cloudIdentifier`; Postprocess folds the first into the
  // second.
  static const auto f = formats::JsonFields<UpdateInstanceTypeJSON>()
                            .field("cloudIdentifier", &UpdateInstanceTypeJSON::CloudIdentifier)
                            .field("azureIdentifier", &UpdateInstanceTypeJSON::AzureIdentifier)
                            .field("text", &UpdateInstanceTypeJSON::Text)
                            .field("gpu", &UpdateInstanceTypeJSON::GPU)
                            .field("pricePerHour", &UpdateInstanceTypeJSON::PricePerHour)
                            .field("defaultLimit", &UpdateInstanceTypeJSON::DefaultLimit)
                            .field("computeUnits", &UpdateInstanceTypeJSON::ComputeUnits)
                            .field("updateVersion", &UpdateInstanceTypeJSON::UpdateVersion)
                            .field("entityId", &UpdateInstanceTypeJSON::EntityId);
  return f;
}

const formats::JsonFields<UpdateCloudJSON>& UpdateCloudJSON::jsonFields() {
  static const auto f = formats::JsonFields<UpdateCloudJSON>()
                            .field("images", &UpdateCloudJSON::Images)
                            .field("instanceTypes", &UpdateCloudJSON::InstanceTypes);
  return f;
}

const formats::JsonFields<UpdatePlanJSON>& UpdatePlanJSON::jsonFields() {
  static const auto f = formats::JsonFields<UpdatePlanJSON>()
                            .field("schemaVersion", &UpdatePlanJSON::SchemaVersion)
                            .field("updateNumber", &UpdatePlanJSON::UpdateNumber)
                            .field("azure", &UpdatePlanJSON::Azure)
                            .field("aws", &UpdatePlanJSON::Aws);
  return f;
}

// Only the Azure section's instance types are checked; when no Azure section is present, nothing
// is done.
Status UpdatePlanJSON::Postprocess() {
  if (!Azure) return {};
  for (auto& t : Azure->InstanceTypes) {
    // An entry that sets both identifiers rejects the whole plan as an invalid argument.
    if (!t.CloudIdentifier.empty() && !t.AzureIdentifier.empty()) {
      Error e("cannot set both cloudIdentifier and azureIdentifier", ErrorCode::kInvalidArgument);
      log::error().err(e).msg("invalid update plan");
      return e;
    }
    // With `cloudIdentifier` "" and `azureIdentifier` "X", the entry leaves with `CloudIdentifier`
    // "X"; with both empty, it stays empty.
    if (t.CloudIdentifier.empty()) t.CloudIdentifier = t.AzureIdentifier;
  }
  return {};
}

const db::RowMapper<UpdatePlanImageDO>& UpdatePlanImageDO::mapper() {
  static const auto m = db::RowMapper<UpdatePlanImageDO>()
                            .field("id", &UpdatePlanImageDO::Id)
                            .field("text", &UpdatePlanImageDO::Text)
                            .field("version", &UpdatePlanImageDO::Version)
                            .field("web_version", &UpdatePlanImageDO::WebVersion)
                            .field("build_number", &UpdatePlanImageDO::BuildNumber)
                            .field("branch_name", &UpdatePlanImageDO::BranchName)
                            .field("product", &UpdatePlanImageDO::Product)
                            .field("update_plan", &UpdatePlanImageDO::UpdatePlan)
                            .field("status", &UpdatePlanImageDO::Status)
                            .field("update_version", &UpdatePlanImageDO::UpdateVersion)
                            .field("entity_id", &UpdatePlanImageDO::EntityId)
                            .field("created_at", &UpdatePlanImageDO::Created)
                            .field("updated_at", &UpdatePlanImageDO::Updated)
                            .field("cloud", &UpdatePlanImageDO::Cloud);
  return m;
}

const db::RowMapper<UpdateInstanceTypeDO>& UpdateInstanceTypeDO::mapper() {
  static const auto m = db::RowMapper<UpdateInstanceTypeDO>()
                            .field("id", &UpdateInstanceTypeDO::Id)
                            .field("cloud_identifier", &UpdateInstanceTypeDO::CloudIdentifier)
                            .field("text", &UpdateInstanceTypeDO::Text)
                            .field("gpu", &UpdateInstanceTypeDO::GPU)
                            .field("price_per_hour", &UpdateInstanceTypeDO::PricePerHour)
                            .field("default_limit", &UpdateInstanceTypeDO::DefaultLimit)
                            .field("compute_units", &UpdateInstanceTypeDO::ComputeUnits)
                            .field("update_plan", &UpdateInstanceTypeDO::UpdatePlan)
                            .field("status", &UpdateInstanceTypeDO::Status)
                            .field("update_version", &UpdateInstanceTypeDO::UpdateVersion)
                            .field("entity_id", &UpdateInstanceTypeDO::EntityId)
                            .field("created_at", &UpdateInstanceTypeDO::Created)
                            .field("updated_at", &UpdateInstanceTypeDO::Updated)
                            .field("cloud", &UpdateInstanceTypeDO::Cloud);
  return m;
}

const db::RowMapper<UpdatePlanDO>& UpdatePlanDO::mapper() {
  static const auto m = db::RowMapper<UpdatePlanDO>()
                            .field("id", &UpdatePlanDO::Id)
                            .field("schema_version", &UpdatePlanDO::SchemaVersion)
                            .field("update_number", &UpdatePlanDO::UpdateVersion)
                            .field("status", &UpdatePlanDO::Status)
                            .field("created_at", &UpdatePlanDO::CreatedAt)
                            .field("updated_at", &UpdatePlanDO::UpdatedAt);
  return m;
}

Result<UpdatePlanJSON> UpdatePlanDao::ReadFromJson(std::string_view text) const {
  UpdatePlanJSON plan;
  // A decode failure is returned as is, and no partial plan is handed back.
  Status st = formats::decodeJson(text, plan);
  if (!st.ok()) return st.error();
  return plan;
}

Result<UpdatePlanJSON> UpdatePlanDao::ReadFromUrl(const std::string& url) const {
  // The timeout and body-size cap both come from the `download_` settings.
  auto response = httpclient::send(
      {.url = url, .timeout = download_.timeout, .maxBodyBytes = download_.maxBodyBytes});
  if (!response.ok()) {
    const Error& e = response.error();
    // A body past the cap is a failure to read it; everything else is a failure to load.
    if (e.text().find("response body exceeds") != std::string::npos) {
      log::error().err(e).msg("Cannot read body");
    } else {
      log::error().err(e).str("updatePlanUrl", url).msg("Cannot load update json from URL");
    }
    return e;
  }
  // The status code is not examined: whatever body arrived is parsed.
  log::debug().str("updatePlanJSON", response->body).msg("");
  return ReadFromJson(response->body);
}

Result<std::string> UpdatePlanDao::Create(const UpdatePlanJSON& plan) const {
  // One transaction holds the plan row and all its entries, so a failure partway leaves no plan
  // behind.
  auto tx = begin(db_);
  if (!tx.ok()) return tx.error();
  std::vector<std::string> ids;
  Status st = db::insertInTransaction(
      *tx, ids,
      "INSERT INTO update_plans(schema_version, update_number) VALUES ($1, $2) RETURNING id;",
      {std::to_string(plan.SchemaVersion), plan.UpdateNumber});
  // Both a failed insert and an insert that returns no id end here, and the rollback's own result
  // is ignored.
  if (!st.ok() || ids.empty()) {
    Error e = st.ok() ? Error("no plan id returned") : st.error();
    log::error().err(e).msg("");
    (void)tx->rollback();
    return e;
  }
  const std::string& id = ids.front();
  // Azure is written before AWS, each entry tagged with the cloud's name; once Azure fails, AWS is
  // skipped.
  if (plan.Azure) st = processCloud(*tx, id, "azure", *plan.Azure);
  if (st.ok() && plan.Aws) st = processCloud(*tx, id, "aws", *plan.Aws);
  if (!st.ok()) {
    (void)tx->rollback();
    return st.error();
  }
  // The new id is returned only after a successful commit.
  Status committed = tx->commit();
  if (!committed.ok()) {
    log::error().err(committed.error()).msg("Cannot commit");
    return committed.error();
  }
  return id;
}

Result<UpdatePlanDO> UpdatePlanDao::FindById(const std::string& id) const {
  std::vector<UpdatePlanDO> plans;
  // The plan and its two entry lists are read by three separate statements on `db_`, outside any
  // transaction.
  Status st = db::select(db_, plans, "SELECT * FROM update_plans WHERE id = $1 LIMIT 1;", {id});
  if (!st.ok()) return st.error();
  // A missing plan is returned as not found and logged.
  if (plans.empty()) {
    Error e("cannot find plan with id " + id, ErrorCode::kNotFound);
    log::error().err(e).msg("Cannot find plan");
    return e;
  }
  UpdatePlanDO plan = std::move(plans.front());
  // Images are ordered by cloud, then product, newest first within each.
  st = db::select(db_, plan.Images,
                  "SELECT * FROM update_plan_images WHERE update_plan = $1 ORDER BY cloud, "
                  "product, created_at DESC;",
                  {id});
  if (!st.ok()) return st.error();
  // Instance types are ordered by cloud, then gpu, then price, newest first within each.
  st = db::select(db_, plan.InstanceTypes,
                  "SELECT * FROM update_plan_instance_types WHERE update_plan = $1 ORDER BY cloud, "
                  "gpu, price_per_hour, created_at DESC;",
                  {id});
  if (!st.ok()) return st.error();
  return plan;
}

Status UpdatePlanDao::Apply(const std::string& id) const {
  // The entries to apply are the ones read here, before the transaction begins.
  auto plan = FindById(id);
  if (!plan.ok()) return plan.error();
  // This unlocked check spares a transaction for a plan already known not to be ready;
  // `lockReadyPlan` repeats the check under the lock.
  Status st = ensurePlanReady(id, plan->Status);
  if (!st.ok()) return st;
  auto tx = begin(db_);
  if (!tx.ok()) return tx.error();
  st = lockReadyPlan(*tx, id);
  if (st.ok()) st = createImagesFromUpdatePlan(*tx, plan->Images);
  if (st.ok()) st = createInstanceTypesFromUpdatePlan(*tx, plan->InstanceTypes);
  // The plan is marked applied only after both copies succeed, and in the same transaction, so the
  // catalogue writes and the mark commit together.
  if (st.ok()) {
    st = db::execInTransaction(
        *tx, "UPDATE update_plans SET status = $1, updated_at = now_utc() WHERE id = $2;",
        {PlanStatusApplied, id});
    if (!st.ok()) log::error().err(st.error()).msg("");
  }
  // Any failed step rolls back the lock, the copies and the mark together.
  if (!st.ok()) {
    (void)tx->rollback();
    return st;
  }
  Status committed = tx->commit();
  // A failed commit is logged and returned to the caller.
  if (!committed.ok()) log::error().err(committed.error()).msg("");
  return committed;
}

Status UpdatePlanDao::Cancel(const std::string& id) const {
  auto plan = FindById(id);
  if (!plan.ok()) return plan.error();
  Status st = ensurePlanReady(id, plan->Status);
  if (!st.ok()) return st;
  auto tx = begin(db_);
  if (!tx.ok()) return tx.error();
  st = lockReadyPlan(*tx, id);
  // Cancel removes the plan row itself rather than setting a status.
  if (st.ok()) st = db::execInTransaction(*tx, "DELETE FROM update_plans WHERE id = $1;", {id});
  if (!st.ok()) {
    (void)tx->rollback();
    return st;
  }
  // The commit's result is returned without being logged.
  return tx->commit();
}

// Only part of each entry is sent: images carry version, product, text, status and cloud, and
// build number, branch, entity id and web version are left out.
PlanProto UpdatePlanDao::OneToProto(const UpdatePlanDO& plan) const {
  PlanProto p;
  p.set_id(plan.Id);
  for (const auto& i : plan.Images) {
    auto* m = p.add_images();
    m->set_version(i.Version);
    m->set_product(i.Product);
    m->set_text(i.Text);
    m->set_status(i.Status);
    m->set_cloud(i.Cloud);
  }
  for (const auto& t : plan.InstanceTypes) {
    auto* m = p.add_instance_types();
    m->set_cloud_id(t.CloudIdentifier);
    m->set_text(t.Text);
    m->set_gpu(t.GPU);
    m->set_price_per_hour(t.PricePerHour);
    m->set_default_limit(t.DefaultLimit);
    m->set_compute_units(t.ComputeUnits);
    m->set_status(t.Status);
    m->set_cloud(t.Cloud);
  }
  // Times are sent as whole seconds, rounded down.
  p.set_created(unixSeconds(plan.CreatedAt));
  p.set_updated(unixSeconds(plan.UpdatedAt));
  return p;
}

}  // namespace corvik::dao
