/*
 * Builds, stores and runs catalogue update plans. Create reads the plan from JSON text or a URL,
 * post-processes it, rejects schema versions newer than the code can handle, then preparePlan
 * judges each cloud section against the current catalogue and the judged plan is stored; Get,
 * Apply and Cancel work on stored plans by id. Every call needs the administrator right.
 */
#include "services/v_internal/update_service.h"

#include <fmt/format.h>

#include "internal/corvik_logs/log.h"
#include "internal/validations/catalogue.h"
#include "services/v_internal/rights.h"

namespace corvik::services::v_internal {

namespace in = rpc::v_internal;

namespace {

// The cloud words handed to the catalogue reads and the validations for each plan section.
constexpr const char* kCloudAzure = "azure";
constexpr const char* kCloudAws = "aws";

// Linear scan returning the first row with the entity id, or null; the pointer points into rows
// and lives only as long as it.
template <typename Row>
const Row* findByEntityId(const std::vector<Row>& rows, const std::string& entityId) {
  for (const Row& row : rows) {
    if (row.EntityId == entityId) return &row;
  }
  return nullptr;
}

}  // namespace

Status UpdateService::judgeImages(std::vector<dao::UpdateImageJSON>& entries,
                                  const std::string& cloud) const {
  auto present = images_.ListAllForCloud(true, cloud);
  if (!present.ok()) return present.error();
  for (auto& entry : entries) {
    const dao::ImageDO* known = findByEntityId(*present, entry.EntityId);
    // Validation runs for known entries too, and a failed one wins: its messages are dropped and
    // only the Failed status is kept.
    auto errors = validations::ValidateNewImage(images_, entry, cloud);
    if (!errors.ok()) return errors.error();
    if (!errors->empty()) {
      entry.Status = dao::PlanImageStatusFailed;
    } else if (known) {
      entry.Status = dao::PlanImageStatusSkip;  // whatever its status, deleted included
    } else {
      entry.Status = dao::PlanImageStatusApply;
    }
  }
  return {};
}

Status UpdateService::judgeInstanceTypes(std::vector<dao::UpdateInstanceTypeJSON>& entries,
                                         const std::string& cloud) const {
  auto present = types_.ListAllForCloud(true, cloud);
  if (!present.ok()) return present.error();
  for (auto& entry : entries) {
    const dao::InstanceTypeDO* known = findByEntityId(*present, entry.EntityId);
    // The administrators' label of a known type wins over the document's.
    if (known) entry.Text = known->Text;
    // Validation runs after the label copy above, so it checks the label that will be stored.
    auto errors = validations::ValidateNewInstanceType(types_, entry, cloud);
    if (!errors.ok()) return errors.error();
    if (!errors->empty()) {
      entry.Status = dao::PlanInstanceTypeFailed;
    } else if (known && known->Status == dao::InstanceTypeStatusDeleted) {
      entry.Status = dao::PlanInstanceTypeStatusSkip;
    } else if (known && known->UpdateVersion < entry.UpdateVersion) {
      entry.Status = dao::PlanInstanceTypeStatusUpdate;
    } else if (known) {
      entry.Status = dao::PlanInstanceTypeStatusSkip;
    } else {
      entry.Status = dao::PlanInstanceTypeStatusApply;
    }
  }
  return {};
}

Status UpdateService::preparePlan(dao::UpdatePlanJSON& plan) const {
  // Switched-off clouds are dropped before judging, so their entries are neither checked nor
  // stored.
  if (!options_.azureEnabled) plan.Azure.reset();
  if (!options_.awsEnabled) plan.Aws.reset();
  struct Section {
    // A reference to the plan's own section, so judging edits the plan in place.
    std::optional<dao::UpdateCloudJSON>& cloud;
    const char* word;
  } sections[] = {{plan.Azure, kCloudAzure}, {plan.Aws, kCloudAws}};
  for (Section& s : sections) {
    if (!s.cloud) continue;
    if (Status st = judgeImages(s.cloud->Images, s.word); !st.ok()) return st;
    if (Status st = judgeInstanceTypes(s.cloud->InstanceTypes, s.word); !st.ok()) return st;
  }
  return {};
}

twirp::Result<in::CreateUpdatePlanResponse> UpdateService::Create(
    const twirp::Context& ctx, const in::CreateUpdatePlanRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  if (!req.url().empty() && !req.updatejson().empty()) {
    return Error("cannot set both UpdateJSON and URL");
  }
  // Starts as the neither-set error, which is what remains when both fields are empty.
  Result<dao::UpdatePlanJSON> read = Error("UpdateJSON or URL must be set");
  if (!req.updatejson().empty()) {
    read = plans_.ReadFromJson(req.updatejson());
  } else if (!req.url().empty()) {
    read = plans_.ReadFromUrl(req.url());
  }
  if (!read.ok()) return read.error();
  dao::UpdatePlanJSON plan = std::move(*read);

  // Post-processed before the version check and judging, so both see the post-processed plan.
  if (Status st = plan.Postprocess(); !st.ok()) return st.error();
  // For example, a plan of schema 3 against a maximum of 2 is logged and refused, and nothing is
  // stored.
  if (plan.SchemaVersion > dao::MaxProcessableSchemaVersion) {
    Error e(
        fmt::format("cannot process update plan with schema v{}, max processable version is v{}",
                    plan.SchemaVersion, dao::MaxProcessableSchemaVersion));
    log::error().err(e).msg("Cannot process planJSON");
    return e;
  }
  if (Status st = preparePlan(plan); !st.ok()) return st.error();

  auto id = plans_.Create(plan);
  if (!id.ok()) return id.error();
  in::CreateUpdatePlanResponse resp;
  resp.set_plan_id(*id);
  return resp;
}

twirp::Result<in::Plan> UpdateService::Get(const twirp::Context& ctx,
                                           const in::UpdatePlanDetailsRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  auto plan = plans_.FindById(req.id());
  if (!plan.ok()) return plan.error();
  return plans_.OneToProto(*plan);
}

twirp::Result<in::UpdatePlanApplyResponse> UpdateService::Apply(
    const twirp::Context& ctx, const in::UpdatePlanApplyRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  if (Status st = plans_.Apply(req.id()); !st.ok()) return st.error();
  return in::UpdatePlanApplyResponse();
}

twirp::Result<in::UpdatePlanCancelResponse> UpdateService::Cancel(
    const twirp::Context& ctx, const in::UpdatePlanCancelRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  if (Status st = plans_.Cancel(req.id()); !st.ok()) return st.error();
  return in::UpdatePlanCancelResponse();
}

}  // namespace corvik::services::v_internal
