/*
 * Serves the system requests. Each lifecycle request checks the caller's right on the named
 * system, runs the shared validations and hands the change to the system store together with the
 * job enqueuer. The lookups read systems, sessions and stored models and convert them to v2
 * messages. A call can end in three ways: a call error when the store or database fails, field
 * errors in validation_errors, or a refusal in the response's error field. All state lives in the
 * store bundle, the enqueuer and the optional model refresher given at construction.
 */
#include "services/v2/system_service.h"

#include <algorithm>
#include <cctype>

#include "_proto/operation_error.h"
#include "internal/corvik_logs/log.h"
#include "internal/text/ascii.h"
#include "internal/validations/system.h"
#include "services/v2/caller_rights.h"

namespace corvik::services::v2 {

namespace {

using OperationError = ::ai::brisel::corvik::v2::OperationError;

// When UpdateConfigToml fails both of its checks, the second call overwrites the first message, so
// only the last refusal is reported.
void setPrecondition(OperationError* e, const std::string& message) {
  e->set_type("precondition_failed");
  e->set_message(message);
}

// Appends each validation error to a repeated response field in order; an empty list adds nothing.
template <typename List>
void addErrors(List* out, const validations::SystemErrors& errors) {
  for (const auto& e : errors) *out->Add() = e;
}

// A refusal of the data-access layer goes back inside the response; any other failure is the
// call's own.
Status copyRefusal(const Status& st, OperationError* out) {
  // Success leaves the response's error untouched, so it stays empty.
  if (st.ok()) return {};
  // Only base errors count as refusals; any other error is returned unchanged and becomes the
  // call's error.
  if (!st.error().isBase()) return st;
  *out = proto::BaseErrorToOperationErrorV2(st.error());
  return {};
}

// The shared shape of the requests that only ask for a transition.
template <typename Resp, typename Call>
twirp::Result<Resp> transition(const twirp::Context& ctx, const dao::SystemDao& systems,
                               const std::string& id, const char* word, Call call) {
  // The right is checked against the stored system before the call runs, so a refused or unknown
  // id never reaches the store's transition.
  if (!authorizeSystemOperationWithContext(ctx, systems, id, word)) return unauthorized();
  Resp resp;
  // A refusal lands in the response's error, and the response is still returned as a success.
  Status st = copyRefusal(call(), resp.mutable_error());
  if (!st.ok()) return st.error();
  return resp;
}

}  // namespace

// ---- Lifecycle ----------------------------------------------------------------------------------

twirp::Result<api::CreateSystemResponse> SystemService::Create(
    const twirp::Context& ctx, const api::CreateSystemRequest& req) {
  // The caller's record is needed twice: the validation judges the request against it, and the
  // store receives it with the new system.
  auto caller = callerFromContext(ctx);
  if (!caller) return unauthorized();
  // The tags are copied into a plain list, and the same list is passed on to the store below.
  validations::NewSystem request{req.name(),
                                 req.disk_size_gb(),
                                 req.idle_interval(),
                                 req.instance_type_id(),
                                 req.image_id(),
                                 {req.tags().begin(), req.tags().end()},
                                 req.storage_system_id()};
  // A validation run that fails is a call error. A run that finds faults returns them as field
  // errors and creates nothing.
  auto errors = validations::ValidateNewSystem(daos_, request, *caller);
  if (!errors.ok()) return errors.error();
  api::CreateSystemResponse resp;
  if (!errors->empty()) {
    addErrors(resp.mutable_validation_errors(), *errors);
    return resp;
  }
  // An empty storage id means no storage system, so the store receives no value rather than an
  // empty string.
  std::optional<std::string> storage;
  if (!req.storage_system_id().empty()) storage = req.storage_system_id();
  auto id =
      daos_.system.Create(req.name(), req.instance_type_id(), req.image_id(), req.disk_size_gb(),
                          req.idle_interval(), *caller, request.tags, storage, enqueuer_);
  if (!id.ok()) return id.error();
  resp.set_id(*id);
  return resp;
}

twirp::Result<api::StartSystemResponse> SystemService::Start(const twirp::Context& ctx,
                                                             const api::StartSystemRequest& req) {
  // Start runs the right check, then validation, then the transition; unlike the plain transitions
  // it can answer with field errors.
  if (!authorizeSystemOperationWithContext(ctx, daos_.system, req.id(), "start")) {
    return unauthorized();
  }
  auto errors = validations::ValidateSystemStart(daos_.system, req.id());
  if (!errors.ok()) return errors.error();
  api::StartSystemResponse resp;
  if (!errors->empty()) {
    addErrors(resp.mutable_validation_errors(), *errors);
    return resp;
  }
  // The store both changes the system and queues its work through the enqueuer; a base error it
  // returns becomes the response's error.
  Status st = copyRefusal(daos_.system.StartById(enqueuer_, req.id()), resp.mutable_error());
  if (!st.ok()) return st.error();
  return resp;
}

twirp::Result<api::StopSystemResponse> SystemService::Stop(const twirp::Context& ctx,
                                                           const api::StopSystemRequest& req) {
  // Stop, reboot, restart_zul, fail and destroy differ only in the right word and in the store
  // call made once that right is granted.
  return transition<api::StopSystemResponse>(ctx, daos_.system, req.id(), "stop", [&] {
    return daos_.system.StopById(enqueuer_, req.id());
  });
}

twirp::Result<api::RebootSystemResponse> SystemService::Reboot(
    const twirp::Context& ctx, const api::RebootSystemRequest& req) {
  return transition<api::RebootSystemResponse>(ctx, daos_.system, req.id(), "reboot", [&] {
    return daos_.system.RebootById(enqueuer_, req.id());
  });
}

twirp::Result<api::RestartZulResponse> SystemService::RestartZul(
    const twirp::Context& ctx, const api::RestartZulRequest& req) {
  return transition<api::RestartZulResponse>(ctx, daos_.system, req.id(), "restart_zul", [&] {
    return daos_.system.RestartZulById(enqueuer_, req.id());
  });
}

twirp::Result<api::FailSystemResponse> SystemService::Fail(const twirp::Context& ctx,
                                                           const api::FailSystemRequest& req) {
  return transition<api::FailSystemResponse>(ctx, daos_.system, req.id(), "fail", [&]() -> Status {
    // The system is read again inside the call so that Failing gets the stored id. A missing
    // system ends in a failure that copyRefusal judges like any other error.
    auto system = daos_.system.FindById(req.id());
    if (!system.ok()) return system.error();
    if (!system->has_value()) return fail("cannot find system with id " + req.id());
    return daos_.system.Failing(enqueuer_, (*system)->Id);
  });
}

twirp::Result<api::ScaleSystemResponse> SystemService::Scale(const twirp::Context& ctx,
                                                             const api::ScaleSystemRequest& req) {
  // Scaling shares its right with failing a system.
  if (!authorizeSystemOperationWithContext(ctx, daos_.system, req.id(), "fail")) {
    return unauthorized();
  }
  // The caller is read after the right check because the scale validation needs the caller's
  // record.
  auto caller = callerFromContext(ctx);
  if (!caller) return unauthorized();
  // Validation judges the target instance type for this caller and system before any change is
  // queued.
  auto errors = validations::ValidateSystemScale(daos_, *caller, req.id(), req.instance_type_id());
  if (!errors.ok()) return errors.error();
  api::ScaleSystemResponse resp;
  if (!errors->empty()) {
    addErrors(resp.mutable_validation_errors(), *errors);
    return resp;
  }
  Status st = copyRefusal(daos_.system.Scaling(enqueuer_, req.id(), req.instance_type_id()),
                          resp.mutable_error());
  if (!st.ok()) return st.error();
  return resp;
}

twirp::Result<api::DestroySystemResponse> SystemService::Destroy(
    const twirp::Context& ctx, const api::DestroySystemRequest& req) {
  return transition<api::DestroySystemResponse>(ctx, daos_.system, req.id(), "destroy", [&] {
    return daos_.system.TerminateById(enqueuer_, req.id());
  });
}

// ---- Idle time-out and configuration ------------------------------------------------------------

namespace {

// Authorises "write" and reads the system the request names.
Result<std::optional<dao::SystemDO>> writableSystem(const twirp::Context& ctx,
                                                    const dao::SystemDao& systems,
                                                    const std::string& id) {
  // A refusal comes back as a success holding no system, which each caller turns into
  // Unauthorized; only store failures and a missing system are errors.
  if (!authorizeSystemOperationWithContext(ctx, systems, id, "write")) {
    return std::optional<dao::SystemDO>();
  }
  auto system = systems.FindById(id);
  if (!system.ok()) return system.error();
  // The right check reads the system as well, so this covers a system that is gone by the time of
  // this second read.
  if (!system->has_value()) return fail("cannot find system with id " + id);
  return std::move(*system);
}

}  // namespace

twirp::Result<api::RefreshIdleTimeoutResponse> SystemService::RefreshIdleTimeout(
    const twirp::Context& ctx, const api::RefreshIdleTimeoutRequest& req) {
  auto system = writableSystem(ctx, daos_.system, req.id());
  if (!system.ok()) return system.error();
  // An empty value here means the write right was refused.
  if (!system->has_value()) return unauthorized();
  api::RefreshIdleTimeoutResponse resp;
  auto* error = resp.mutable_error();
  // Any status other than started answers with a precondition refusal and changes nothing.
  if ((*system)->Status != dao::SystemStatusStarted) {
    setPrecondition(error, "Cannot refresh idle timeout of system which is not started");
    return resp;
  }
  Status st = daos_.system.ResetIdleTimeout(req.id());
  if (!st.ok()) return st.error();
  return resp;
}

twirp::Result<api::ExtendIdleTimeoutResponse> SystemService::ExtendTimeout(
    const twirp::Context& ctx, const api::ExtendIdleTimeoutRequest& req) {
  auto system = writableSystem(ctx, daos_.system, req.id());
  if (!system.ok()) return system.error();
  if (!system->has_value()) return unauthorized();
  api::ExtendIdleTimeoutResponse resp;
  auto* error = resp.mutable_error();
  // Hours are checked before status, so a stopped system asked for 0 hours reports the field
  // error.
  if (req.hours() <= 0) {
    *resp.add_validation_errors() =
        validations::fieldError("hours", "Number of hours must be greater or equal to 1.");
    return resp;
  }
  if ((*system)->Status != dao::SystemStatusStarted) {
    setPrecondition(error, "Cannot extend idle timeout of system which is not started");
    return resp;
  }
  // In 64 bits: a huge number of hours must not wrap into moving the deadline back.
  double minutes = static_cast<double>(static_cast<int64_t>(req.hours()) * 60);
  // Example: 3 hours become 180.0 minutes added to the idle timeout.
  Status st = daos_.system.AddToIdleTimeout(req.id(), minutes);
  if (!st.ok()) return st.error();
  return resp;
}

twirp::Result<api::EditIdleTimeoutIntervalResponse> SystemService::EditIdleTimeoutInterval(
    const twirp::Context& ctx, const api::EditIdleTimeoutIntervalRequest& req) {
  auto system = writableSystem(ctx, daos_.system, req.id());
  if (!system.ok()) return system.error();
  if (!system->has_value()) return unauthorized();
  api::EditIdleTimeoutIntervalResponse resp;
  auto* error = resp.mutable_error();
  // Validation returns a field error only for an invalid interval; no value means the interval is
  // accepted.
  if (auto invalid = validations::ValidateIdleTimeout(req.idle_timeout_interval())) {
    *resp.add_validation_errors() = std::move(*invalid);
    return resp;
  }
  if ((*system)->Status != dao::SystemStatusStarted) {
    setPrecondition(error, "Cannot edit idle timeout of system which is not started");
    return resp;
  }
  // The interval is stored before the reset. If the reset fails, the new interval stays stored and
  // the call still reports the error.
  Status st = daos_.system.EditIdleTimeoutInterval(req.id(), req.idle_timeout_interval());
  if (!st.ok()) return st.error();
  st = daos_.system.ResetIdleTimeout(req.id());
  if (!st.ok()) return st.error();
  return resp;
}

twirp::Result<api::UpdateConfigTomlResponse> SystemService::UpdateConfigToml(
    const twirp::Context& ctx, const api::UpdateConfigTomlRequest& req) {
  auto system = writableSystem(ctx, daos_.system, req.id());
  if (!system.ok()) return system.error();
  if (!system->has_value()) return unauthorized();
  api::UpdateConfigTomlResponse resp;
  auto* error = resp.mutable_error();
  // Both checks run and neither returns early; the error type being set afterwards is what stops
  // the update.
  if ((*system)->Status != dao::SystemStatusStarted) {
    setPrecondition(error, "Cannot update config.toml of system which is not started");
  }
  if ((*system)->Product != dao::ProductZUL) {
    setPrecondition(error, "Cannot update config.toml to system with product other than Zulcraft");
  }
  // A set error type means one of the checks refused, and nothing is stored.
  if (!error->type().empty()) return resp;

  // The job receives only the system id, so the text and the uploading status must be stored
  // before it is queued.
  Status st = daos_.system.UpdateConfigTomlInDb(req.id(), req.config_toml());
  if (!st.ok()) return st.error();
  st = daos_.system.UpdateConfigTomlStatus(req.id(), dao::ConfigTomlStatusUploading);
  if (!st.ok()) return st.error();
  auto queued = enqueuer_.enqueue("upload_config_toml", work::Q{{"systemId", req.id()}});
  // If queuing fails, the status is moved from uploading to failed while the stored text is kept.
  // The queue error becomes the call's error, unless marking the status failed itself fails, in
  // which case that error is returned instead.
  if (!queued.ok()) {
    log::error()
        .err(*queued.error)
        .str("systemId", req.id())
        .msg("Cannot enqueue upload config.toml job");
    Status failed = daos_.system.UpdateConfigTomlStatus(req.id(), dao::ConfigTomlStatusFailed);
    if (!failed.ok()) return failed.error();
    return *queued.error;
  }
  return resp;
}

// ---- Lookups ------------------------------------------------------------------------------------

twirp::Result<api::SystemDetailsResponse> SystemService::Get(const twirp::Context& ctx,
                                                             const api::SystemDetailsRequest& req) {
  // An id that is no UUID names no system; asking the database would only fail the call.
  std::optional<dao::SystemDO> system;
  if (text::isUuid(req.id())) {
    auto found = daos_.system.FindById(req.id());
    if (!found.ok()) return found.error();
    system = std::move(*found);
  }
  // An id that is not a UUID and an id that matches nothing both answer NotFound with the id in
  // the message.
  if (!system) return twirp::newError(twirp::kNotFound, "Cannot find system with ID " + req.id());
  // Get itself checks no caller. The read right is checked in getSystemDetailsResponse after the
  // system is found, so an unknown id answers NotFound even to an unauthenticated call.
  return getSystemDetailsResponse(ctx, *system);
}

twirp::Result<api::SystemDetailsResponse> SystemService::FindByName(
    const twirp::Context& ctx, const api::SystemFindByNameRequest& req) {
  auto caller = callerFromContext(ctx);
  if (!caller) return unauthorized();
  if (req.name().empty()) return twirp::newError(twirp::kInvalidArgument, "Name must be set");
  // The name is searched only among the caller's own systems in the requested cloud, and the cloud
  // is passed on even when empty.
  auto found = daos_.system.FindByUserIdAndName(caller->Id, req.cloud(), req.name());
  if (!found.ok()) return found.error();
  if (!found->has_value()) {
    return twirp::newError(twirp::kNotFound, "Cannot find system with name " + req.name());
  }
  return getSystemDetailsResponse(ctx, **found);
}

twirp::Result<api::SystemDetailsResponse> SystemService::getSystemDetailsResponse(
    const twirp::Context& ctx, const dao::SystemDO& system) {
  auto caller = callerFromContext(ctx);
  // A missing caller and a refused read right give the same Unauthorized answer.
  if (!caller || !authorizeSystemOperation(*caller, system, "read")) return unauthorized();

  // The current session is looked up in its own transaction. When the lookup fails, the rollback's
  // result is ignored so that the lookup error is the one returned.
  auto tx = daos_.system.db().begin();
  if (!tx.ok()) return tx.error();
  auto session = dao::FindCurrentSession(system, *tx, daos_.session);
  if (!session.ok()) {
    (void)tx->rollback();
    return session.error();
  }
  // A failed commit fails the call even though the session was found.
  Status committed = tx->commit();
  if (!committed.ok()) return committed.error();
  // Without a current session the id is empty, which getZULModelsForSystem treats as having no
  // running session.
  std::string sessionId = session->has_value() ? (*session)->Id : std::string();

  auto models = getZULModelsForSystem(system, sessionId);
  if (!models.ok()) return models.error();

  api::SystemDetailsResponse resp;
  *resp.mutable_system() = system.ToProtoV2();
  for (auto& m : *models) *resp.add_models() = std::move(m);
  for (auto& t : dao::TagDataDao::ListToValueProto(system.Tags)) *resp.add_tags() = std::move(t);
  return resp;
}

Result<std::vector<dao::ZULModelProtoV2>> SystemService::getZULModelsForSystem(
    const dao::SystemDO& system, const std::string& sessionId) {
  // Only ZUL systems have models; other products get an empty list without reading the store.
  if (system.Product != dao::ProductZUL) return std::vector<dao::ZULModelProtoV2>{};
  // A refresh happens only for a started system with a session and a refresher. A started system
  // without a session only logs an error. In every case the stored models are read next.
  if (system.Status == dao::SystemStatusStarted) {
    if (sessionId.empty()) {
      log::error()
          .str("systemId", system.Id)
          .msg("Cannot refresh models for system without running session");
    } else if (refreshModels_) {
      log::debug().str("systemId", system.Id).msg("Refresh models");
      // The stored models are shown either way.
      (void)refreshModels_(system, sessionId);
    }
  }
  auto models = daos_.zulModels.GetForSystemId(system);
  if (!models.ok()) return models.error();
  return dao::ZULModelsDao::ListToProtoV2(*models);
}

twirp::Result<api::SystemsListResponse> SystemService::List(const twirp::Context& ctx,
                                                            const api::SystemsListRequest& req) {
  auto caller = callerFromContext(ctx);
  if (!caller) return unauthorized();
  // Systems are filtered by caller and cloud, while the instance types are asked for with an empty
  // cloud; launching is allowed when that yields any type.
  auto systems = daos_.system.List(*caller, req.cloud());
  if (!systems.ok()) return systems.error();
  auto types = caller->GetAvailableInstanceTypes(daos_.instanceType, "");
  if (!types.ok()) return types.error();
  auto images = daos_.image.ListAll(false);
  if (!images.ok()) return images.error();

  api::SystemsListResponse resp;
  for (auto& s : dao::SystemDao::ListToProtoV2(*systems)) *resp.add_systems() = std::move(s);
  resp.set_can_launch(!types->empty());
  for (const auto& img : *images) {
    // Only available, unlocked images turn on the product flags; a flag, once set, stays set for
    // the rest of the loop.
    if (img.Status != dao::ImageStatusAvailable || img.isLocked()) continue;
    if (img.Product == dao::ProductZUL) resp.set_zul_available(true);
    if (img.Product == dao::ProductBRISEL3) resp.set_brisel_3_available(true);
    // For a caller who is not an administrator, storage_available stays false even when a storage
    // image exists.
    if (img.Product == dao::ProductBRISELStorage && caller->Role == dao::UserRoleAdmin) {
      resp.set_storage_available(true);
    }
  }
  return resp;
}

twirp::Result<api::ListStorageSystemsResponse> SystemService::ListStorageSystems(
    const twirp::Context&, const api::ListStorageSystemsRequest& req) {
  // This lookup reads no caller, so any request that reaches it gets the storage systems of the
  // cloud.
  auto systems = daos_.system.GetAvailableStorageSystems(req.cloud());
  if (!systems.ok()) return systems.error();
  api::ListStorageSystemsResponse resp;
  for (auto& s : dao::SystemDao::ListToProtoV2(*systems)) *resp.add_systems() = std::move(s);
  return resp;
}

twirp::Result<api::GetCUConsumptionInfoResponse> SystemService::GetCUConsumptionInfo(
    const twirp::Context& ctx, const api::GetCUConsumptionInfoRequest&) {
  auto caller = callerFromContext(ctx);
  if (!caller) return unauthorized();
  auto systems = daos_.system.FindSystemsConsumingCuByUserId(caller->Id);
  if (!systems.ok()) return systems.error();
  api::GetCUConsumptionInfoResponse resp;
  // One entry is added per system the store reports as consuming units for the caller, in the
  // store's order.
  for (const auto& s : *systems) {
    auto* info = resp.add_systems_consumption_info();
    info->set_system_name(s.Name);
    info->set_system_id(s.Id);
    info->set_cu(s.ComputeUnits);
  }
  auto usage = daos_.system.GetCurrentComputeUnitsUsage();
  if (!usage.ok()) return usage.error();
  // available_cu is always -1. consumed_cu is the store's current usage, which is read without the
  // caller's id.
  resp.set_available_cu(-1);
  resp.set_consumed_cu(*usage);
  return resp;
}

}  // namespace corvik::services::v2
