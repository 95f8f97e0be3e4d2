#pragma once
// Catalogue update plans for administrators: a plan document, given as text or fetched from a
// URL, is judged entry by entry against the current catalogue and stored; it is then applied to
// the catalogue or cancelled.

#include "internal/db/dao/image.h"
#include "internal/db/dao/instance_type.h"
#include "internal/db/dao/update_plan.h"
#include "v_internal/update_service.twirp.h"

namespace corvik::services::v_internal {

// The clouds whose sections of a plan are judged and stored; a switched-off cloud's section is
// dropped.
struct UpdateServiceOptions {
  bool azureEnabled = false;
  bool awsEnabled = false;
};

class UpdateService final : public rpc::v_internal::UpdateService {
 public:
  UpdateService(const dao::UpdatePlanDao& plans, const dao::ImageDao& images,
                const dao::InstanceTypeDao& types, UpdateServiceOptions options)
      : plans_(plans), images_(images), types_(types), options_(options) {}

  twirp::Result<rpc::v_internal::CreateUpdatePlanResponse> Create(
      const twirp::Context& ctx, const rpc::v_internal::CreateUpdatePlanRequest& req) override;
  twirp::Result<rpc::v_internal::Plan> Get(
      const twirp::Context& ctx, const rpc::v_internal::UpdatePlanDetailsRequest& req) override;
  twirp::Result<rpc::v_internal::UpdatePlanApplyResponse> Apply(
      const twirp::Context& ctx, const rpc::v_internal::UpdatePlanApplyRequest& req) override;
  twirp::Result<rpc::v_internal::UpdatePlanCancelResponse> Cancel(
      const twirp::Context& ctx, const rpc::v_internal::UpdatePlanCancelRequest& req) override;

 private:
  // Drops the sections of switched-off clouds and sets every remaining entry's status, Azure
  // first; the first failed catalogue read ends it.
  Status preparePlan(dao::UpdatePlanJSON& plan) const;
  Status judgeImages(std::vector<dao::UpdateImageJSON>& entries, const std::string& cloud) const;
  Status judgeInstanceTypes(std::vector<dao::UpdateInstanceTypeJSON>& entries,
                            const std::string& cloud) const;

  const dao::UpdatePlanDao& plans_;
  const dao::ImageDao& images_;
  const dao::InstanceTypeDao& types_;
  UpdateServiceOptions options_;
};

}  // namespace corvik::services::v_internal
