#pragma once
// The models a Zul system trains, as its product lists them: one row per system and key, updated
// on every refresh, marked deleted when no longer listed, and stamped on first sight with the cost
// session and instance type under which the model appeared.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/dao/system.h"
#include "internal/db/database.h"
#include "internal/db/sql.h"
#include "internal/formats/json_decode.h"
#include "v2/system_service.pb.h"
#include "v_internal/system_service.pb.h"

namespace corvik::dao {

inline constexpr double ZULModelStatusCompleted = 0;
inline constexpr double ZULModelStatusInProgress = -1;
inline constexpr double ZULModelStatusCanceled = 1;
inline constexpr double ZULModelStatusDeleted = -1000;

struct ZULMODELDatasetJSON {
  std::optional<std::string> DisplayName;
  static const formats::JsonFields<ZULMODELDatasetJSON>& jsonFields();
};

struct ZULModelParameters {
  std::optional<int64_t> Accuracy;
  std::optional<int64_t> Time;
  std::optional<int64_t> Interpretability;
  std::optional<std::string> TargetCol;
  std::optional<ZULMODELDatasetJSON> Dataset;
  std::optional<std::string> ScoreFNameValue;
  static const formats::JsonFields<ZULModelParameters>& jsonFields();
};

struct ZULModelJSON {
  std::optional<std::string> DatasetNameValue;
  std::optional<std::string> Key;
  std::optional<std::string> Description;
  std::optional<ZULModelParameters> Parameters;
  std::optional<double> Progress;
  std::optional<double> Score;
  std::optional<double> Status;
  std::optional<double> TestScore;
  std::optional<std::string> ScorerValue;
  std::optional<double> TrainingDuration;

  // `dataset_name`, else the display name of the parameters' dataset.
  std::optional<std::string> Dataset() const;
  // `scorer`, else the parameters' `score_f_name`.
  std::optional<std::string> Scorer() const;

  static const formats::JsonFields<ZULModelJSON>& jsonFields();
};

struct ZULModelDO {
  std::string Id;
  std::optional<std::string> SessionId;
  std::string SystemId;
  std::string SystemName;
  std::string InstanceType;
  std::string InstanceTypeCloudIdentifier;
  float PricePerHour = 0;
  int32_t ComputeUnits = 0;
  bool GPU = false;
  std::string OwnerId;
  std::string OwnerEmail;
  std::optional<std::string> Key;
  std::optional<std::string> Description;
  std::optional<std::string> Dataset;
  std::optional<std::string> Target;
  std::optional<double> Score;
  std::optional<double> TestScore;
  std::optional<std::string> Scorer;
  std::optional<double> Progress;
  std::optional<double> Status;
  std::optional<int64_t> Accuracy;
  std::optional<int64_t> Time;
  std::optional<int64_t> Interpretability;
  std::optional<double> TrainingDuration;
  db::Timestamp Created{};
  db::Timestamp Updated{};

  static const db::RowMapper<ZULModelDO>& mapper();
};

using ZULModelProto = ::api::brisel::corvik::internal::ZULModel;
using ZULModelProtoV2 = ::ai::brisel::corvik::v2::ZULModel;

class ZULModelsDao {
 public:
  explicit ZULModelsDao(db::Database& db) : db_(db) {}

  // Stores a refresh of the system's model list in one transaction; `sessionId` is the system's
  // running cost session (empty when none is committed yet: the row then waits for a later store).
  Status PersistModels(const std::vector<ZULModelJSON>& models, const SystemDO& system,
                       const std::string& sessionId) const;
  Result<std::vector<ZULModelDO>> GetForSystemId(const SystemDO& system) const;
  Result<std::vector<ZULModelDO>> ListAll() const;

  static ZULModelProto OneToProto(const ZULModelDO& m);
  static std::vector<ZULModelProto> ListToProto(const std::vector<ZULModelDO>& list);
  static ZULModelProtoV2 OneToProtoV2(const ZULModelDO& m);
  static std::vector<ZULModelProtoV2> ListToProtoV2(const std::vector<ZULModelDO>& list);

 private:
  db::Database& db_;
};

}  // namespace corvik::dao
