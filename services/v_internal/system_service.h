#pragma once
// What the browser client's system pages need beyond the public system service: the choices of
// the creation and scale forms, the administrators' lists of all systems and all models, the
// write-off of a failed system and the global product configuration template.

#include "internal/db/dao/daos.h"
#include "services/v_internal/config_toml_template.h"
#include "v_internal/system_service.twirp.h"

namespace corvik::services::v_internal {

class SystemService final : public rpc::v_internal::SystemService {
 public:
  SystemService(const dao::Daos& daos, ConfigTomlTemplate configToml)
      : daos_(daos), configToml_(std::move(configToml)) {}

  twirp::Result<rpc::v_internal::SystemCreateFormDataResponse> GetCreateFormData(
      const twirp::Context& ctx, const rpc::v_internal::SystemCreateFormDataRequest& req) override;
  twirp::Result<rpc::v_internal::GetScaleFormDataResponse> GetScaleFormData(
      const twirp::Context& ctx, const rpc::v_internal::GetScaleFormDataRequest& req) override;
  twirp::Result<rpc::v_internal::ForceDestroySystemResponse> ForceDestroy(
      const twirp::Context& ctx, const rpc::v_internal::ForceDestroySystemRequest& req) override;
  twirp::Result<rpc::v_internal::SystemsListResponse> ListAll(
      const twirp::Context& ctx, const rpc::v_internal::SystemsListRequest& req) override;
  twirp::Result<rpc::v_internal::ListAllModelsResponse> ListAllModels(
      const twirp::Context& ctx, const rpc::v_internal::ListAllModelsRequest& req) override;
  twirp::Result<rpc::v_internal::GetDefaultConfigTomlResponse> GetDefaultConfigToml(
      const twirp::Context& ctx, const rpc::v_internal::GetDefaultConfigTomlRequest& req) override;
  twirp::Result<rpc::v_internal::UpdateDefaultConfigTomlResponse> UpdateDefaultConfigToml(
      const twirp::Context& ctx,
      const rpc::v_internal::UpdateDefaultConfigTomlRequest& req) override;

 private:
  const dao::Daos& daos_;
  ConfigTomlTemplate configToml_;
};

}  // namespace corvik::services::v_internal
