/*
 * Maps image rows, runs the image status transitions and builds API messages from image rows.
 * Build and Delete on an ImageDO check its status, then update the row through ImageDao and
 * enqueue a job keyed by the image id. Each status setter updates one row and sets updated_at to
 * now_utc(). The list queries share two ORDER BY tails, and the To* helpers copy chosen fields
 * into the internal, v2 and version-input messages.
 */
#include "internal/db/dao/image.h"

#include <fmt/core.h>

#include "internal/corvik_logs/log.h"
#include "internal/db/dao/unix_time.h"

namespace corvik::dao {

namespace {
// status DESC sorts available (299), building, not yet built, deleting, deleted, then failed
// (-1000).
constexpr const char* kFullOrder = "ORDER BY product, status DESC, text DESC, created_at DESC;";
constexpr const char* kAvailableOrder = "ORDER BY product, text DESC, created_at DESC;";

// The job payload is a single imageId entry. A failure to enqueue is logged with failureMessage,
// and the enqueuer's error is returned.
Status enqueueImageJob(work::Enqueuer& enqueuer, const char* job, const std::string& imageId,
                       std::string_view failureMessage) {
  auto queued = enqueuer.enqueue(job, work::Q{{"imageId", imageId}});
  if (!queued.ok()) {
    log::error().err(*queued.error).str("imageId", imageId).msg(failureMessage);
    return *queued.error;
  }
  return {};
}
}  // namespace

const db::RowMapper<ImageDO>& ImageDO::mapper() {
  using I = ImageDO;
  static const auto m = db::RowMapper<I>()
                            .field("id", &I::Id)
                            .field("status", &I::Status)
                            .field("cloud_identifier", &I::CloudIdentifier)
                            .field("text", &I::Text)
                            .field("version", &I::Version)
                            .field("web_version", &I::WebVersion)
                            .field("build_number", &I::BuildNumber)
                            .field("branch_name", &I::BranchName)
                            .field("product", &I::Product)
                            .field("update_version", &I::UpdateVersion)
                            .field("entity_id", &I::EntityId)
                            .field("created_at", &I::Created)
                            .field("updated_at", &I::Updated)
                            .field("locked", &I::Locked)
                            .field("cloud", &I::Cloud);
  return m;
}

corvik::Status ImageDO::Build(const ImageDao& images, work::Enqueuer& enqueuer) const {
  // Only NotYetBuilt (100) and Failed (-1000) may be built. Any other status is logged and
  // refused, and the row is left unchanged.
  if (Status != ImageStatusNotYetBuilt && Status != ImageStatusFailed) {
    log::error()
        .str("imageId", Id)
        .i64("imageStatus", Status)
        .msg("Image is not in expected state");
    return fail(fmt::format("cannot build image with status {}", Status));
  }
  // The row is marked building before the job is queued; if that update fails, no job is queued.
  corvik::Status st = images.Building(Id);
  if (!st.ok()) return st;
  return enqueueImageJob(enqueuer, kJobBuildImage, Id, "Cannot schedule build image job");
}

corvik::Status ImageDO::canDelete() const {
  Error refusal;
  // These three statuses may be deleted, and only when locked. Every other status is refused, and
  // each refusal is logged.
  if (Status == ImageStatusNotYetBuilt || Status == ImageStatusAvailable ||
      Status == ImageStatusFailed) {
    if (isLocked()) return {};
    refusal = Error("cannot delete image which is not locked");
  } else {
    refusal = Error(fmt::format("cannot delete image which is in state {}", Status));
  }
  log::error().err(refusal).str("imageId", Id).msg("Cannot delete image");
  return refusal;
}

corvik::Status ImageDO::scheduleDeleteImageOn(const ImageDao& images,
                                              work::Enqueuer& enqueuer) const {
  // Narrower than canDelete. A locked NotYetBuilt image that has a cloud identifier passes
  // canDelete but is refused here.
  if (Status != ImageStatusAvailable && Status != ImageStatusFailed) {
    log::error()
        .str("imageId", Id)
        .i64("imageStatus", Status)
        .msg("Image is not in expected state");
    return fail(fmt::format("cannot delete image with status {}", Status));
  }
  corvik::Status st = images.Deleting(Id);
  if (!st.ok()) return st;
  return enqueueImageJob(enqueuer, kJobDeleteImage, Id, "Cannot schedule delete image job");
}

corvik::Status ImageDO::Delete(const ImageDao& images, work::Enqueuer& enqueuer) const {
  corvik::Status allowed = canDelete();
  if (!allowed.ok()) return allowed;
  // A present but empty identifier counts as none. In that case the row is marked deleted directly
  // and no job is queued.
  if (CloudIdentifier && !CloudIdentifier->empty()) return scheduleDeleteImageOn(images, enqueuer);
  return images.Deleted(Id);
}

Status ImageDao::setStatus(const std::string& id, int32_t status) const {
  return db::execWithTransaction(
      db_, "UPDATE images SET status = $1, updated_at = now_utc() WHERE id = $2;", {status, id});
}

Status ImageDao::Building(const std::string& id) const {
  return setStatus(id, ImageStatusBuilding);
}
Status ImageDao::Available(const std::string& id, const std::string& cloudIdentifier) const {
  // The status and the cloud identifier are written in one statement.
  return db::execWithTransaction(
      db_,
      "UPDATE images SET status = $1, cloud_identifier = $2, updated_at = now_utc() WHERE id = $3;",
      {ImageStatusAvailable, cloudIdentifier, id});
}
Status ImageDao::Deleting(const std::string& id) const {
  return setStatus(id, ImageStatusDeleting);
}
Status ImageDao::Deleted(const std::string& id) const {
  return setStatus(id, ImageStatusDeleted);
}
Status ImageDao::Failed(const std::string& id) const {
  return setStatus(id, ImageStatusFailed);
}
Status ImageDao::LockById(const std::string& id) const {
  return db::execWithTransaction(
      db_, "UPDATE images SET locked = $1, updated_at = now_utc() WHERE id = $2;", {true, id});
}
Status ImageDao::UnlockById(const std::string& id) const {
  return db::execWithTransaction(
      db_, "UPDATE images SET locked = $1, updated_at = now_utc() WHERE id = $2;", {false, id});
}

Result<std::optional<ImageDO>> ImageDao::FindById(const std::string& id) const {
  std::vector<ImageDO> found;
  // A missing row gives an empty optional, not an error.
  Status st = db::select(db_, found, "SELECT * FROM images WHERE id = $1 LIMIT 1;", {id});
  if (!st.ok()) return st.error();
  if (found.empty()) return std::optional<ImageDO>();
  return std::optional<ImageDO>(std::move(found.front()));
}

Result<std::vector<ImageDO>> ImageDao::list(const std::string& sql, const db::Args& args) const {
  std::vector<ImageDO> out;
  Status st = db::select(db_, out, sql, args);
  if (!st.ok()) return st.error();
  return out;
}

Result<std::vector<ImageDO>> ImageDao::ListAll(bool includeDeleted) const {
  if (includeDeleted) return list(std::string("SELECT * FROM images ") + kFullOrder, {});
  // Deleted rows are filtered by binding the status as a parameter.
  return list(std::string("SELECT * FROM images WHERE status != $1 ") + kFullOrder,
              {ImageStatusDeleted});
}

Result<std::vector<ImageDO>> ImageDao::ListAllForCloud(bool includeDeleted,
                                                       const std::string& cloud) const {
  if (includeDeleted) {
    return list(std::string("SELECT * FROM images WHERE cloud = $1 ") + kFullOrder, {cloud});
  }
  return list(std::string("SELECT * FROM images WHERE cloud = $1 AND status != $2 ") + kFullOrder,
              {cloud, ImageStatusDeleted});
}

Result<std::vector<ImageDO>> ImageDao::ListAvailableImages(const std::string& cloud) const {
  // The empty product and version leave the product and version filter off.
  return ListAvailableImagesForProductWithVersion(cloud, "", "");
}

Result<std::vector<ImageDO>> ImageDao::ListAvailableImagesForProductWithVersion(
    const std::string& cloud, const std::string& product, const std::string& version) const {
  std::string sql = "SELECT * FROM images WHERE status = $1 AND cloud = $2 AND locked = false ";
  db::Args args{ImageStatusAvailable, cloud};
  // Both values are needed: with product "x" and an empty version, no narrowing is applied.
  if (!product.empty() && !version.empty()) {
    sql += "AND product = $3 AND version = $4 ";
    args.emplace_back(product);
    args.emplace_back(version);
  }
  return list(sql + kAvailableOrder, args);
}

ImageProto ImageDao::OneToProto(const ImageDO& i) {
  ImageProto p;
  p.set_id(i.Id);
  p.set_status(i.Status);
  // A null cloud identifier is sent as an empty string.
  p.set_cloud_id(i.CloudIdentifier.value_or(""));
  p.set_version(i.Version);
  p.set_text(i.Text);
  p.set_product(i.Product);
  p.set_created(unixSeconds(i.Created));
  p.set_updated(unixSeconds(i.Updated));
  // A null lock column is sent as false.
  p.set_locked(i.isLocked());
  return p;
}

ImageProtoV2 ImageDao::OneToProtoV2(const ImageDO& i) {
  ImageProtoV2 p;
  p.set_id(i.Id);
  p.set_version(i.Version);
  p.set_text(i.Text);
  p.set_product(i.Product);
  p.set_created(unixSeconds(i.Created));
  p.set_updated(unixSeconds(i.Updated));
  return p;
}

VersionInputProto ImageDao::OneToInputProto(const ImageDO& i) {
  VersionInputProto p;
  // The version field carries the image label (Text), not Version, and value carries the id.
  p.set_version(i.Text);
  p.set_value(i.Id);
  p.set_product(i.Product);
  return p;
}

std::vector<ImageProto> ImageDao::ListToProto(const std::vector<ImageDO>& images) {
  std::vector<ImageProto> out;
  for (const auto& i : images) out.push_back(OneToProto(i));
  return out;
}
std::vector<ImageProtoV2> ImageDao::ListToProtoV2(const std::vector<ImageDO>& images) {
  std::vector<ImageProtoV2> out;
  for (const auto& i : images) out.push_back(OneToProtoV2(i));
  return out;
}
std::vector<VersionInputProto> ImageDao::ListToInputProto(const std::vector<ImageDO>& images) {
  std::vector<VersionInputProto> out;
  for (const auto& i : images) out.push_back(OneToInputProto(i));
  return out;
}

}  // namespace corvik::dao
