#pragma once
// The public system service: the lifecycle requests (which are accepted or refused here and
// carried out by background jobs) and the lookups of one system or the caller's systems.

#include <functional>
#include <memory>
#include <string>

#include "internal/db/dao/daos.h"
#include "v2/system_service.twirp.h"
#include "work/enqueuer.h"

namespace corvik::services::v2 {

namespace api = ::corvik::rpc::v2;

// Asks a started product for its current models and stores them for the cost session; the
// service shows whatever is stored afterwards, so a failure here only means older models.
using ModelRefresher =
    std::function<Status(const dao::SystemDO& system, const std::string& sessionId)>;

class SystemService : public api::SystemService {
 public:
  // Without a refresher (tests of the other operations) the stored models are shown as they are.
  SystemService(const dao::Daos& daos, work::Enqueuer& enqueuer, ModelRefresher refreshModels)
      : daos_(daos), enqueuer_(enqueuer), refreshModels_(std::move(refreshModels)) {}

  twirp::Result<api::CreateSystemResponse> Create(const twirp::Context& ctx,
                                                  const api::CreateSystemRequest& req) override;
  twirp::Result<api::StartSystemResponse> Start(const twirp::Context& ctx,
                                                const api::StartSystemRequest& req) override;
  twirp::Result<api::StopSystemResponse> Stop(const twirp::Context& ctx,
                                              const api::StopSystemRequest& req) override;
  twirp::Result<api::RebootSystemResponse> Reboot(const twirp::Context& ctx,
                                                  const api::RebootSystemRequest& req) override;
  twirp::Result<api::RestartZulResponse> RestartZul(const twirp::Context& ctx,
                                                    const api::RestartZulRequest& req) override;
  twirp::Result<api::FailSystemResponse> Fail(const twirp::Context& ctx,
                                              const api::FailSystemRequest& req) override;
  twirp::Result<api::ScaleSystemResponse> Scale(const twirp::Context& ctx,
                                                const api::ScaleSystemRequest& req) override;
  twirp::Result<api::DestroySystemResponse> Destroy(const twirp::Context& ctx,
                                                    const api::DestroySystemRequest& req) override;
  twirp::Result<api::RefreshIdleTimeoutResponse> RefreshIdleTimeout(
      const twirp::Context& ctx, const api::RefreshIdleTimeoutRequest& req) override;
  twirp::Result<api::ExtendIdleTimeoutResponse> ExtendTimeout(
      const twirp::Context& ctx, const api::ExtendIdleTimeoutRequest& req) override;
  twirp::Result<api::EditIdleTimeoutIntervalResponse> EditIdleTimeoutInterval(
      const twirp::Context& ctx, const api::EditIdleTimeoutIntervalRequest& req) override;
  twirp::Result<api::UpdateConfigTomlResponse> UpdateConfigToml(
      const twirp::Context& ctx, const api::UpdateConfigTomlRequest& req) override;

  twirp::Result<api::SystemDetailsResponse> Get(const twirp::Context& ctx,
                                                const api::SystemDetailsRequest& req) override;
  twirp::Result<api::SystemDetailsResponse> FindByName(
      const twirp::Context& ctx, const api::SystemFindByNameRequest& req) override;
  twirp::Result<api::SystemsListResponse> List(const twirp::Context& ctx,
                                               const api::SystemsListRequest& req) override;
  twirp::Result<api::ListStorageSystemsResponse> ListStorageSystems(
      const twirp::Context& ctx, const api::ListStorageSystemsRequest& req) override;
  twirp::Result<api::GetCUConsumptionInfoResponse> GetCUConsumptionInfo(
      const twirp::Context& ctx, const api::GetCUConsumptionInfoRequest& req) override;

 private:
  twirp::Result<api::SystemDetailsResponse> getSystemDetailsResponse(const twirp::Context& ctx,
                                                                     const dao::SystemDO& system);
  Result<std::vector<dao::ZULModelProtoV2>> getZULModelsForSystem(const dao::SystemDO& system,
                                                                  const std::string& sessionId);

  const dao::Daos& daos_;
  work::Enqueuer& enqueuer_;
  ModelRefresher refreshModels_;
};

}  // namespace corvik::services::v2
