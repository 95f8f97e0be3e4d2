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

namespace rpc = ::corvik::rpc::v2;

// Asks a started product for its current models and stores them for the cost session; the
// service shows whatever is stored afterwards, so a failure here only means older models.
using ModelRefresher =
    std::function<Status(const dao::SystemDO& system, const std::string& sessionId)>;

class SystemService : public rpc::SystemService {
 public:
  // Without a refresher the stored models are shown as they are.
  SystemService(const dao::Daos& daos, work::Enqueuer& enqueuer, ModelRefresher refreshModels = {})
      : daos_(daos), enqueuer_(enqueuer), refreshModels_(std::move(refreshModels)) {}

  twirp::Result<rpc::CreateSystemResponse> Create(const twirp::Context& ctx,
                                                  const rpc::CreateSystemRequest& req) override;
  twirp::Result<rpc::StartSystemResponse> Start(const twirp::Context& ctx,
                                                const rpc::StartSystemRequest& req) override;
  twirp::Result<rpc::StopSystemResponse> Stop(const twirp::Context& ctx,
                                              const rpc::StopSystemRequest& req) override;
  twirp::Result<rpc::RebootSystemResponse> Reboot(const twirp::Context& ctx,
                                                  const rpc::RebootSystemRequest& req) override;
  twirp::Result<rpc::RestartZulResponse> RestartZul(const twirp::Context& ctx,
                                                    const rpc::RestartZulRequest& req) override;
  twirp::Result<rpc::FailSystemResponse> Fail(const twirp::Context& ctx,
                                              const rpc::FailSystemRequest& req) override;
  twirp::Result<rpc::ScaleSystemResponse> Scale(const twirp::Context& ctx,
                                                const rpc::ScaleSystemRequest& req) override;
  twirp::Result<rpc::DestroySystemResponse> Destroy(const twirp::Context& ctx,
                                                    const rpc::DestroySystemRequest& req) override;
  twirp::Result<rpc::RefreshIdleTimeoutResponse> RefreshIdleTimeout(
      const twirp::Context& ctx, const rpc::RefreshIdleTimeoutRequest& req) override;
  twirp::Result<rpc::ExtendIdleTimeoutResponse> ExtendTimeout(
      const twirp::Context& ctx, const rpc::ExtendIdleTimeoutRequest& req) override;
  twirp::Result<rpc::EditIdleTimeoutIntervalResponse> EditIdleTimeoutInterval(
      const twirp::Context& ctx, const rpc::EditIdleTimeoutIntervalRequest& req) override;
  twirp::Result<rpc::UpdateConfigTomlResponse> UpdateConfigToml(
      const twirp::Context& ctx, const rpc::UpdateConfigTomlRequest& req) override;

  twirp::Result<rpc::SystemDetailsResponse> Get(const twirp::Context& ctx,
                                                const rpc::SystemDetailsRequest& req) override;
  twirp::Result<rpc::SystemDetailsResponse> FindByName(
      const twirp::Context& ctx, const rpc::SystemFindByNameRequest& req) override;
  twirp::Result<rpc::SystemsListResponse> List(const twirp::Context& ctx,
                                               const rpc::SystemsListRequest& req) override;
  twirp::Result<rpc::ListStorageSystemsResponse> ListStorageSystems(
      const twirp::Context& ctx, const rpc::ListStorageSystemsRequest& req) override;
  twirp::Result<rpc::GetCUConsumptionInfoResponse> GetCUConsumptionInfo(
      const twirp::Context& ctx, const rpc::GetCUConsumptionInfoRequest& req) override;

 private:
  twirp::Result<rpc::SystemDetailsResponse> getSystemDetailsResponse(const twirp::Context& ctx,
                                                                     const dao::SystemDO& system);
  Result<std::vector<dao::ZULModelProtoV2>> getZULModelsForSystem(const dao::SystemDO& system,
                                                                  const std::string& sessionId);

  const dao::Daos& daos_;
  work::Enqueuer& enqueuer_;
  ModelRefresher refreshModels_;
};

}  // namespace corvik::services::v2
