/*
 * Serves the system pages' extra RPCs by reading through the shared data-access objects and
 * copying their proto forms into each answer with addAll. Administrator-only calls check rights
 * first and return before any read; the per-system calls check the caller's right to that system
 * by id; the creation form only needs a caller. Each step stops at the first failed read and
 * returns its error as is.
 */
#include "services/v_internal/system_service.h"

#include "_proto/operation_error.h"
#include "internal/corvik_config/toml_text.h"
#include "internal/corvik_logs/log.h"
#include "services/v2/caller_rights.h"
#include "services/v_internal/rights.h"

namespace corvik::services::v_internal {

namespace in = rpc::v_internal;
using services::v2::authorizeSystemOperationWithContext;
using services::v2::callerFromContext;

// Moves every item into a repeated proto field, so the source list is left holding moved-from
// items.
template <typename List, typename Items>
static void addAll(List* out, Items&& items) {
  for (auto& item : items) *out->Add() = std::move(item);
}

twirp::Result<in::SystemCreateFormDataResponse> SystemService::GetCreateFormData(
    const twirp::Context& ctx, const in::SystemCreateFormDataRequest& req) {
  auto images = daos_.image.ListAvailableImages(req.cloud());
  if (!images.ok()) return images.error();
  // Any caller may ask for the creation form; the caller is checked only after the image list has
  // been read, and a request without one is refused.
  auto caller = callerFromContext(ctx);
  if (!caller) return unauthorized();
  auto types = caller->GetAvailableInstanceTypes(daos_.instanceType, req.cloud());
  if (!types.ok()) return types.error();
  auto tags = daos_.tag.ListAll(false);
  if (!tags.ok()) return tags.error();
  auto storage = daos_.system.GetAvailableStorageSystems(req.cloud());
  if (!storage.ok()) return storage.error();

  in::SystemCreateFormDataResponse resp;
  addAll(resp.mutable_product_versions(), dao::ImageDao::ListToInputProto(*images));
  addAll(resp.mutable_system_types(), dao::InstanceTypeDao::InstanceTypesToInputProto(*types));
  addAll(resp.mutable_tags(), dao::TagDao::ListToInputProto(*tags));
  addAll(resp.mutable_storage_systems(), dao::SystemDao::StorageSystemsListToInputProto(*storage));
  return resp;
}

twirp::Result<in::GetScaleFormDataResponse> SystemService::GetScaleFormData(
    const twirp::Context& ctx, const in::GetScaleFormDataRequest& req) {
  if (!authorizeSystemOperationWithContext(ctx, daos_.system, req.id(), "get_scale_form_data")) {
    return unauthorized();
  }
  auto system = daos_.system.FindById(req.id());
  if (!system.ok()) return system.error();
  // FindById yields a result holding an optional: a read failure is passed on, while a missing
  // row, after the right check passed, is an internal error.
  if (!system->has_value()) return twirp::internalError("cannot find system with id " + req.id());
  // The caller's own limits apply, also when an administrator opens another user's system.
  auto caller = callerFromContext(ctx);
  if (!caller) return unauthorized();
  auto types = caller->GetAvailableInstanceTypesForScaling(daos_.instanceType, **system);
  if (!types.ok()) return types.error();
  in::GetScaleFormDataResponse resp;
  addAll(resp.mutable_system_types(), dao::InstanceTypeDao::InstanceTypesToInputProto(*types));
  return resp;
}

twirp::Result<in::ForceDestroySystemResponse> SystemService::ForceDestroy(
    const twirp::Context& ctx, const in::ForceDestroySystemRequest& req) {
  // Checked per system with the administrator operation word, not with the plain administrator
  // check the list calls use.
  if (!authorizeSystemOperationWithContext(ctx, daos_.system, req.id(),
                                           std::string(kAdminOperation))) {
    return unauthorized();
  }
  in::ForceDestroySystemResponse resp;
  // Makes the error field present but empty, so a successful write-off carries an empty error.
  resp.mutable_error();
  Status st = daos_.system.ForceTerminateById(req.id());
  if (!st.ok()) {
    // A refusal of the data-access layer travels in the response; anything else is the call's.
    if (!st.error().isBase()) return st.error();
    *resp.mutable_error() = proto::BaseErrorToOperationError(st.error());
  }
  return resp;
}

twirp::Result<in::SystemsListResponse> SystemService::ListAll(const twirp::Context& ctx,
                                                              const in::SystemsListRequest&) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  in::SystemsListResponse resp;
  // Straight from each row into the answer: ten thousand systems held once, not three times.
  Status st = daos_.system.ListAllEach([&](dao::SystemDO& s) {
    // Each row is moved into a new list entry; returning an ok status lets the walk go on, and if
    // a later row fails the partly filled answer is dropped.
    std::move(s).MoveToProto(*resp.add_systems());
    return Status();
  });
  if (!st.ok()) return st.error();
  return resp;
}

twirp::Result<in::ListAllModelsResponse> SystemService::ListAllModels(
    const twirp::Context& ctx, const in::ListAllModelsRequest&) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  auto models = daos_.zulModels.ListAll();
  if (!models.ok()) return models.error();
  in::ListAllModelsResponse resp;
  addAll(resp.mutable_models(), dao::ZULModelsDao::ListToProto(*models));
  return resp;
}

twirp::Result<in::GetDefaultConfigTomlResponse> SystemService::GetDefaultConfigToml(
    const twirp::Context& ctx, const in::GetDefaultConfigTomlRequest&) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  // The stored template is returned as read, without parsing.
  auto text = configToml_.read();
  if (!text.ok()) return text.error();
  in::GetDefaultConfigTomlResponse resp;
  resp.set_config_toml(std::move(*text));
  return resp;
}

twirp::Result<in::UpdateDefaultConfigTomlResponse> SystemService::UpdateDefaultConfigToml(
    const twirp::Context& ctx, const in::UpdateDefaultConfigTomlRequest& req) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  // Parsed only to prove the text is TOML; the template is stored exactly as sent.
  if (auto parsed = config::parseTomlText(req.config_toml()); !parsed.ok()) {
    // Only the parser's text is kept: the error logged and returned is a new one made from it.
    Error failure(parsed.error().text());
    log::error().err(failure).msg("Cannot parse new config.toml");
    return failure;
  }
  // The template is replaced only after the text parsed.
  if (Status st = configToml_.replace(req.config_toml()); !st.ok()) return st.error();
  return in::UpdateDefaultConfigTomlResponse();
}

}  // namespace corvik::services::v_internal
