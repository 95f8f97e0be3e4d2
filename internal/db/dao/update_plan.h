/*
 * Declares the shapes of a catalogue update plan: the JSON document with its per-cloud sections of
 * images and instance types, the database records of a stored plan and its entries, the status
 * codes of both, and UpdatePlanDao. Each document type exposes a field table for the JSON decoder,
 * and each record type exposes a row mapper. ReadFromJson and ReadFromUrl yield an UpdatePlanJSON,
 * which Create takes. FindById returns an UpdatePlanDO with its entries, Apply and Cancel act on a
 * stored plan by id, and OneToProto turns a record into the API message.
 */
#pragma once
// Catalogue update plans: documents that list new images and new or changed instance types per
// cloud, stored with a status for each entry, then applied to the catalogue in one transaction or
// cancelled.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/dao/zero_if_null.h"
#include "internal/db/database.h"
#include "internal/db/sql.h"
#include "internal/formats/json_decode.h"
#include "v_internal/update_service.pb.h"

namespace corvik::dao {

// The plan's own number travels as an integer in UpdatePlanJSON::SchemaVersion but as text in
// UpdatePlanDO::SchemaVersion.
inline constexpr int32_t MaxProcessableSchemaVersion = 1;

inline constexpr int32_t PlanStatusReady = 100;
inline constexpr int32_t PlanStatusApplied = 200;

// In both entry status sets, the statuses that write to the catalogue are positive and the skipped
// or failed ones are negative, so the sign alone separates them.
inline constexpr int32_t PlanImageStatusApply = 100;
inline constexpr int32_t PlanImageStatusSkip = -100;
inline constexpr int32_t PlanImageStatusFailed = -1000;

inline constexpr int32_t PlanInstanceTypeStatusApply = 100;
// Instance types have a second positive status, Update, beside Apply; image entries have only
// Apply.
inline constexpr int32_t PlanInstanceTypeStatusUpdate = 200;
inline constexpr int32_t PlanInstanceTypeStatusSkip = -100;
inline constexpr int32_t PlanInstanceTypeFailed = -1000;

struct UpdateImageJSON {
  std::string Version;
  std::string WebVersion;
  std::string BuildNumber;
  std::string BranchName;
  std::string Text;
  std::string Product;
  int32_t UpdateVersion = 0;
  std::string EntityId;
  int32_t Status = 0;  // set by the update service, never read from the document

  static const formats::JsonFields<UpdateImageJSON>& jsonFields();
};

struct UpdateInstanceTypeJSON {
  std::string CloudIdentifier;
  std::string AzureIdentifier;
  std::string Text;
  bool GPU = false;
  float PricePerHour = 0;
  int32_t DefaultLimit = 0;
  int32_t ComputeUnits = 0;
  int32_t UpdateVersion = 0;
  std::string EntityId;
  int32_t Status = 0;  // set by the update service

  static const formats::JsonFields<UpdateInstanceTypeJSON>& jsonFields();
};

struct UpdateCloudJSON {
  std::vector<UpdateImageJSON> Images;
  std::vector<UpdateInstanceTypeJSON> InstanceTypes;

  static const formats::JsonFields<UpdateCloudJSON>& jsonFields();
};

struct UpdatePlanJSON {
  int32_t SchemaVersion = 0;
  int32_t UpdateNumber = 0;
  // Each cloud section is optional, so a document can leave a cloud out entirely, which is not the
  // same as a present section with empty lists.
  std::optional<UpdateCloudJSON> Azure;
  std::optional<UpdateCloudJSON> Aws;

  // Older documents name an Azure machine size `azureIdentifier`: it becomes the cloud identifier.
  Status Postprocess();

  static const formats::JsonFields<UpdatePlanJSON>& jsonFields();
};

struct UpdatePlanImageDO {
  std::string Id;
  std::string Text;
  std::string Version;
  // A NULL in this column reads as an empty string; the plain string fields such as Version and
  // BuildNumber get no such allowance.
  ZeroIfNull<std::string> WebVersion;
  std::string BuildNumber;
  ZeroIfNull<std::string> BranchName;
  std::string Product;
  std::string UpdatePlan;
  int32_t Status = 0;
  int32_t UpdateVersion = 0;
  std::string EntityId;
  db::Timestamp Created{};
  db::Timestamp Updated{};
  std::string Cloud;

  static const db::RowMapper<UpdatePlanImageDO>& mapper();
};

struct UpdateInstanceTypeDO {
  std::string Id;
  std::string CloudIdentifier;
  std::string Text;
  bool GPU = false;
  float PricePerHour = 0;
  int32_t DefaultLimit = 0;
  int32_t ComputeUnits = 0;
  std::string UpdatePlan;
  int32_t Status = 0;
  int32_t UpdateVersion = 0;
  std::string EntityId;
  db::Timestamp Created{};
  // Only the instance type record tolerates a NULL update time, reading it as a zero timestamp;
  // the image record's Updated is a plain timestamp.
  ZeroIfNull<db::Timestamp> Updated;
  std::string Cloud;

  static const db::RowMapper<UpdateInstanceTypeDO>& mapper();
};

struct UpdatePlanDO {
  std::string Id;
  std::string SchemaVersion;
  int32_t UpdateVersion = 0;
  int32_t Status = 0;
  db::Timestamp CreatedAt{};
  db::Timestamp UpdatedAt{};
  std::vector<UpdatePlanImageDO> Images;
  std::vector<UpdateInstanceTypeDO> InstanceTypes;

  static const db::RowMapper<UpdatePlanDO>& mapper();
};

using PlanProto = ::api::brisel::corvik::internal::Plan;

// Bounds of the document download; the defaults serve, tests shorten them.
struct PlanDownloadOptions {
  // The timeout is 60,000 ms, one minute, and the body cap is 10 × 1024 × 1024 = 10,485,760 bytes.
  std::chrono::milliseconds timeout{60'000};
  size_t maxBodyBytes = 10 * 1024 * 1024;
};

class UpdatePlanDao {
 public:
  // The database is held by reference, so it must outlive the dao; the download bounds are copied
  // into it.
  explicit UpdatePlanDao(db::Database& db, PlanDownloadOptions download = {})
      : db_(db), download_(download) {}

  Result<UpdatePlanJSON> ReadFromJson(std::string_view text) const;
  Result<UpdatePlanJSON> ReadFromUrl(const std::string& url) const;
  Result<std::string> Create(const UpdatePlanJSON& plan) const;
  Result<UpdatePlanDO> FindById(const std::string& id) const;
  Status Apply(const std::string& id) const;
  Status Cancel(const std::string& id) const;
  PlanProto OneToProto(const UpdatePlanDO& plan) const;

 private:
  db::Database& db_;
  PlanDownloadOptions download_;
};

}  // namespace corvik::dao
