#pragma once
// Machine images: one per product version and cloud. Administrators build, lock, unlock and
// delete them; the build and delete requests check the image's status and enqueue the jobs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/database.h"
#include "internal/db/sql.h"
#include "v2/image_service.pb.h"
#include "v_internal/image_service.pb.h"
#include "v_internal/system_service.pb.h"
#include "work/enqueuer.h"

namespace corvik::dao {

inline constexpr int32_t ImageStatusNotYetBuilt = 100;
inline constexpr int32_t ImageStatusBuilding = 200;
inline constexpr int32_t ImageStatusAvailable = 299;
inline constexpr int32_t ImageStatusDeleting = -100;
inline constexpr int32_t ImageStatusDeleted = -199;
inline constexpr int32_t ImageStatusFailed = -1000;

inline constexpr const char* kJobBuildImage = "build_image";
inline constexpr const char* kJobDeleteImage = "delete_image";

class ImageDao;

struct ImageDO {
  std::string Id;
  int32_t Status = 0;
  std::optional<std::string> CloudIdentifier;
  std::string Text;
  std::string Version;
  std::optional<std::string> WebVersion;  // nullable column, empty by default
  std::string BuildNumber;
  std::optional<std::string> BranchName;
  std::string Product;
  int32_t UpdateVersion = 0;
  std::string EntityId;
  db::Timestamp Created{};
  db::Timestamp Updated{};
  std::optional<bool> Locked;  // nullable column, false by default
  std::string Cloud;

  bool isLocked() const { return Locked.value_or(false); }

  // Not yet built or failed: marks it building and queues the build job.
  corvik::Status Build(const ImageDao& images, work::Enqueuer& enqueuer) const;
  // Locked and not yet built, available or failed: removes it from the cloud (by a job) when it
  // has a cloud identifier, else marks it deleted at once.
  corvik::Status Delete(const ImageDao& images, work::Enqueuer& enqueuer) const;
  corvik::Status canDelete() const;
  corvik::Status scheduleDeleteImageOn(const ImageDao& images, work::Enqueuer& enqueuer) const;

  static const db::RowMapper<ImageDO>& mapper();
};

using ImageProto = ::api::brisel::corvik::internal::Image;
using ImageProtoV2 = ::ai::brisel::corvik::v2::Image;
using VersionInputProto = ::api::brisel::corvik::internal::VersionInput;

class ImageDao {
 public:
  explicit ImageDao(db::Database& db) : db_(db) {}

  Status Building(const std::string& id) const;
  Status Available(const std::string& id, const std::string& cloudIdentifier) const;
  Status Deleting(const std::string& id) const;
  Status Deleted(const std::string& id) const;
  Status Failed(const std::string& id) const;
  Status LockById(const std::string& id) const;
  Status UnlockById(const std::string& id) const;

  // None when no row matches.
  Result<std::optional<ImageDO>> FindById(const std::string& id) const;
  // By product, status from available down to failed, label descending, newest first.
  Result<std::vector<ImageDO>> ListAll(bool includeDeleted) const;
  Result<std::vector<ImageDO>> ListAllForCloud(bool includeDeleted, const std::string& cloud) const;
  // Available, unlocked images of the cloud (an empty cloud matches none).
  Result<std::vector<ImageDO>> ListAvailableImages(const std::string& cloud) const;
  // As ListAvailableImages, narrowed to product and version when both are given.
  Result<std::vector<ImageDO>> ListAvailableImagesForProductWithVersion(
      const std::string& cloud, const std::string& product, const std::string& version) const;

  static ImageProto OneToProto(const ImageDO& i);
  static std::vector<ImageProto> ListToProto(const std::vector<ImageDO>& images);
  static ImageProtoV2 OneToProtoV2(const ImageDO& i);
  static std::vector<ImageProtoV2> ListToProtoV2(const std::vector<ImageDO>& images);
  static VersionInputProto OneToInputProto(const ImageDO& i);
  static std::vector<VersionInputProto> ListToInputProto(const std::vector<ImageDO>& images);

 private:
  Status setStatus(const std::string& id, int32_t status) const;
  Result<std::vector<ImageDO>> list(const std::string& sql, const db::Args& args) const;

  db::Database& db_;
};

}  // namespace corvik::dao
