/*
 * Stores and reads the models a Zul system reports. PersistModels refuses a list with a keyless
 * model, then in one transaction marks the system's unlisted rows deleted, upserts each listed
 * model by system and key, and touches the system's updated_at, rolling back on the first failure.
 * The JSON field tables and the row mapper bind wire and column names to struct fields. Reads
 * append a condition to the shared select, which joins system and owner, and skip deleted models.
 * Both proto converters share fillCommon; only the internal proto also carries the owner.
 */
#include "internal/db/dao/zul_models.h"

#include "internal/corvik_logs/log.h"
#include "internal/db/dao/unix_time.h"

namespace corvik::dao {
namespace {

// ListAll leaves out models whose system has this status.
constexpr int32_t kTerminatedSystem = -199;

// Ends in "WHERE ", so every caller must append a condition. The joins are inner, so a model whose
// system or owner row is missing is not returned.
constexpr const char* kSelectModels =
    "SELECT zul_models.*, systems.name AS system_name, users.id AS owner_id, users.email AS "
    "owner_email FROM zul_models JOIN systems ON systems.id = zul_models.system JOIN users ON "
    "users.id = systems.owner WHERE ";

// Works for any proto type with these setters. Absent optionals become "" or 0, so a reader cannot
// tell a missing score from a zero one.
template <typename P>
void fillCommon(P& p, const ZULModelDO& m) {
  p.set_id(m.Id);
  p.set_system_id(m.SystemId);
  p.set_system_name(m.SystemName);
  p.set_description(m.Description.value_or(""));
  p.set_dataset(m.Dataset.value_or(""));
  p.set_target(m.Target.value_or(""));
  p.set_score(static_cast<float>(m.Score.value_or(0)));
  p.set_test_score(static_cast<float>(m.TestScore.value_or(0)));
  p.set_scorer(m.Scorer.value_or(""));
  p.set_progress(static_cast<float>(m.Progress.value_or(0)));
  p.set_status(static_cast<float>(m.Status.value_or(0)));
  p.set_accuracy(m.Accuracy.value_or(0));
  p.set_time(m.Time.value_or(0));
  p.set_interpretability(m.Interpretability.value_or(0));
  p.set_training_duration(static_cast<float>(m.TrainingDuration.value_or(0)));
  p.set_created(unixSeconds(m.Created));
  p.set_updated(unixSeconds(m.Updated));
}

}  // namespace

const formats::JsonFields<ZULMODELDatasetJSON>& ZULMODELDatasetJSON::jsonFields() {
  static const auto f = formats::JsonFields<ZULMODELDatasetJSON>().field(
      "display_name", &ZULMODELDatasetJSON::DisplayName);
  return f;
}

const formats::JsonFields<ZULModelParameters>& ZULModelParameters::jsonFields() {
  static const auto f = formats::JsonFields<ZULModelParameters>()
                            .field("accuracy", &ZULModelParameters::Accuracy)
                            .field("time", &ZULModelParameters::Time)
                            .field("interpretability", &ZULModelParameters::Interpretability)
                            .field("target_col", &ZULModelParameters::TargetCol)
                            .field("dataset", &ZULModelParameters::Dataset)
                            .field("score_f_name", &ZULModelParameters::ScoreFNameValue);
  return f;
}

// "dataset_name" and "scorer" fill the Value fields that Dataset() and Scorer() prefer over the
// nested parameters.
const formats::JsonFields<ZULModelJSON>& ZULModelJSON::jsonFields() {
  static const auto f = formats::JsonFields<ZULModelJSON>()
                            .field("dataset_name", &ZULModelJSON::DatasetNameValue)
                            .field("key", &ZULModelJSON::Key)
                            .field("description", &ZULModelJSON::Description)
                            .field("parameters", &ZULModelJSON::Parameters)
                            .field("progress", &ZULModelJSON::Progress)
                            .field("score", &ZULModelJSON::Score)
                            .field("status", &ZULModelJSON::Status)
                            .field("test_score", &ZULModelJSON::TestScore)
                            .field("scorer", &ZULModelJSON::ScorerValue)
                            .field("training_duration", &ZULModelJSON::TrainingDuration);
  return f;
}

// A present top-level name wins even when empty. Otherwise the nested display name is used, which
// may itself be absent.
std::optional<std::string> ZULModelJSON::Dataset() const {
  if (DatasetNameValue) return DatasetNameValue;
  if (Parameters && Parameters->Dataset) return Parameters->Dataset->DisplayName;
  return std::nullopt;
}

// Parameters without score_f_name give nullopt, as do absent parameters.
std::optional<std::string> ZULModelJSON::Scorer() const {
  if (ScorerValue) return ScorerValue;
  if (Parameters) return Parameters->ScoreFNameValue;
  return std::nullopt;
}

// system_name, owner_id and owner_email exist only through the aliases in kSelectModels, so a
// query without that prefix leaves them unfilled.
const db::RowMapper<ZULModelDO>& ZULModelDO::mapper() {
  static const auto m =
      db::RowMapper<ZULModelDO>()
          .field("id", &ZULModelDO::Id)
          .field("session", &ZULModelDO::SessionId)
          .field("system", &ZULModelDO::SystemId)
          .field("system_name", &ZULModelDO::SystemName)
          .field("instance_type", &ZULModelDO::InstanceType)
          .field("instance_type_cloud_identifier", &ZULModelDO::InstanceTypeCloudIdentifier)
          .field("price_per_hour", &ZULModelDO::PricePerHour)
          .field("compute_units", &ZULModelDO::ComputeUnits)
          .field("gpu", &ZULModelDO::GPU)
          .field("owner_id", &ZULModelDO::OwnerId)
          .field("owner_email", &ZULModelDO::OwnerEmail)
          .field("key", &ZULModelDO::Key)
          .field("description", &ZULModelDO::Description)
          .field("dataset", &ZULModelDO::Dataset)
          .field("target", &ZULModelDO::Target)
          .field("score", &ZULModelDO::Score)
          .field("test_score", &ZULModelDO::TestScore)
          .field("scorer", &ZULModelDO::Scorer)
          .field("progress", &ZULModelDO::Progress)
          .field("status", &ZULModelDO::Status)
          .field("accuracy", &ZULModelDO::Accuracy)
          .field("time", &ZULModelDO::Time)
          .field("interpretability", &ZULModelDO::Interpretability)
          .field("training_duration", &ZULModelDO::TrainingDuration)
          .field("created_at", &ZULModelDO::Created)
          .field("updated_at", &ZULModelDO::Updated);
  return m;
}

Status ZULModelsDao::PersistModels(const std::vector<ZULModelJSON>& models, const SystemDO& system,
                                   const std::string& sessionId) const {
  // The table requires a key: a list with a keyless model is refused before anything is written.
  // An empty key is still a key.
  for (const auto& m : models) {
    if (!m.Key) {
      return fail("model list of system " + system.Id + " holds a model without a key",
                  ErrorCode::kInvalidArgument);
    }
  }
  // With an empty list every row of the system is marked deleted. With keys "a", "b" and "c" the
  // statement ends in "AND key NOT IN ($3, $4, $5)", and the arguments are the deleted status, the
  // system id, then the keys in list order. Numbering starts at 3 because $1 and $2 are taken.
  std::string cleanup = "UPDATE zul_models SET status = $1 WHERE system = $2";
  db::Args cleanupArgs = {ZULModelStatusDeleted, system.Id};
  if (!models.empty()) {
    cleanup += " AND key NOT IN (";
    for (size_t i = 0; i < models.size(); ++i) {
      cleanup += (i ? ", $" : "$") + std::to_string(i + 3);
      cleanupArgs.emplace_back(*models[i].Key);
    }
    cleanup += ")";
  }
  // The transaction begins only after the key check, so a refused list opens no session.
  auto tx = db_.begin();
  if (!tx.ok()) return tx.error();
  // A cleanup failure leaves st failed, so the loop below runs no insert.
  Status st = db::execInTransaction(*tx, cleanup, cleanupArgs);
  // A model first seen before its cost session was committed keeps the session empty; the next
  // store that knows the session fills it.
  db::Value session = sessionId.empty() ? db::Value() : db::Value(sessionId);
  // Stops at the first failed upsert. A key listed twice is upserted twice, and the later entry's
  // values win.
  for (size_t i = 0; st.ok() && i < models.size(); ++i) {
    const ZULModelJSON& m = models[i];
    const auto& p = m.Parameters;
    // On conflict only the model's own fields are rewritten. Instance type, price, compute units
    // and gpu keep the values of the first insert, and session keeps its stored value unless that
    // is null. Status takes the reported value, so a re-listed model loses its deleted mark.
    // Without parameters, target, accuracy, interpretability and time are written as null, also
    // over stored values.
    st = db::execInTransaction(
        *tx,
        "INSERT INTO zul_models (system, session, instance_type, instance_type_cloud_identifier, "
        "price_per_hour, compute_units, gpu, description, dataset, target, score, test_score, "
        "scorer, progress, status, accuracy, interpretability, time, training_duration, key) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, "
        "$19, $20) ON CONFLICT (system, key) DO UPDATE SET description = $8, dataset = $9, "
        "target = $10, score = $11, test_score = $12, scorer = $13, progress = $14, status = $15, "
        "accuracy = $16, interpretability = $17, time = $18, training_duration = $19, "
        "session = COALESCE(zul_models.session, EXCLUDED.session), updated_at = now_utc()",
        {system.Id,
         session,
         system.InstanceType,
         system.InstanceTypeCloudIdentifier,
         system.Price,
         system.ComputeUnits,
         system.GPU,
         m.Description,
         m.Dataset(),
         p ? db::Value(p->TargetCol) : db::Value(),
         m.Score,
         m.TestScore,
         m.Scorer(),
         m.Progress,
         m.Status,
         p ? db::Value(p->Accuracy) : db::Value(),
         p ? db::Value(p->Interpretability) : db::Value(),
         p ? db::Value(p->Time) : db::Value(),
         m.TrainingDuration,
         *m.Key});
  }
  // The system is touched only after every model statement succeeded, so the touch commits
  // together with them.
  if (st.ok()) {
    st = db::execInTransaction(*tx, "UPDATE systems SET updated_at = now_utc() WHERE id = $1",
                               {system.Id});
  }
  // The rollback's own status is dropped; the caller sees the statement's failure.
  if (!st.ok()) {
    (void)tx->rollback();
    return st;
  }
  // Commit also hands the session back to the pool, whatever its outcome.
  Status committed = tx->commit();
  if (!committed.ok()) {
    log::error()
        .err(committed.error())
        .msg("Cannot commit transaction while persisting ZUL models");
  }
  return committed;
}

// Returns every status except deleted, including in-progress and canceled models, newest first.
Result<std::vector<ZULModelDO>> ZULModelsDao::GetForSystemId(const SystemDO& system) const {
  std::vector<ZULModelDO> out;
  Status st =
      db::select(db_, out,
                 std::string(kSelectModels) +
                     "zul_models.status != $1 AND system = $2 ORDER BY zul_models.created_at DESC",
                 {ZULModelStatusDeleted, system.Id});
  if (!st.ok()) return st.error();
  return out;
}

// Covers all systems at once, excluding deleted models and models of systems with the
// kTerminatedSystem status.
Result<std::vector<ZULModelDO>> ZULModelsDao::ListAll() const {
  std::vector<ZULModelDO> out;
  Status st = db::select(db_, out,
                         std::string(kSelectModels) +
                             "zul_models.status != $1 AND systems.status != $2 ORDER BY "
                             "zul_models.created_at DESC",
                         {ZULModelStatusDeleted, kTerminatedSystem});
  if (!st.ok()) return st.error();
  return out;
}

// Adds owner id and email from the joined user row to the common fields.
ZULModelProto ZULModelsDao::OneToProto(const ZULModelDO& m) {
  ZULModelProto p;
  fillCommon(p, m);
  p.set_owner_id(m.OwnerId);
  p.set_owner_email(m.OwnerEmail);
  return p;
}

std::vector<ZULModelProto> ZULModelsDao::ListToProto(const std::vector<ZULModelDO>& list) {
  std::vector<ZULModelProto> out;
  out.reserve(list.size());
  // Keeps the input order, which is newest first when the list comes from GetForSystemId or
  // ListAll.
  for (const auto& m : list) out.push_back(OneToProto(m));
  return out;
}

// Fills only the common fields; the owner's id and email are not set.
ZULModelProtoV2 ZULModelsDao::OneToProtoV2(const ZULModelDO& m) {
  ZULModelProtoV2 p;
  fillCommon(p, m);
  return p;
}

std::vector<ZULModelProtoV2> ZULModelsDao::ListToProtoV2(const std::vector<ZULModelDO>& list) {
  std::vector<ZULModelProtoV2> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(OneToProtoV2(m));
  return out;
}

}  // namespace corvik::dao
