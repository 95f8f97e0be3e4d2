#include "services/v_internal/alert_service.h"

#include <chrono>

#include "internal/db/dao/secrets.h"
#include "internal/db/dao/unix_time.h"
#include "internal/healthchecks/db_health_check.h"
#include "internal/healthchecks/redis_health_check.h"
#include "services/v_internal/rights.h"

namespace corvik::services::v_internal {

namespace {

using AlertProto = ::api::brisel::corvik::internal::Alert;

constexpr const char* kAlertTypeGeneric = "generic";
constexpr const char* kAlertTypePostgres = "postgres_unavailable";
constexpr const char* kAlertTypeRedis = "redis_unavailable";

// A health alert is made afresh on every listing and stored nowhere, so it cannot be dismissed.
Result<AlertProto> healthAlert(const char* type, const std::string& message) {
  auto id = dao::randomUuid();
  if (!id.ok()) return id.error();
  AlertProto a;
  a.set_id(*id);
  a.set_severity(dao::SeverityFatal);
  a.set_message(message);
  a.set_alert_type(type);
  a.set_dismissable(false);
  a.set_created(std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count());
  return a;
}

AlertProto storedAlert(const dao::AlertDO& record) {
  AlertProto a;
  a.set_id(record.Id);
  a.set_severity(record.Severity);
  std::string message = record.Message;
  if (record.Error && !record.Error->empty()) message += " Error: " + *record.Error;
  a.set_message(message);
  a.set_alert_type(kAlertTypeGeneric);
  a.set_system_id(record.SystemId.value_or(""));
  a.set_system_name(record.SystemName.value_or(""));
  a.set_dismissable(true);
  a.set_created(dao::unixSeconds(record.Created));
  return a;
}

}  // namespace

twirp::Result<rpc::v_internal::ListAlertsResponse> AlertService::List(
    const twirp::Context& ctx, const rpc::v_internal::ListAlertsRequest&) {
  auto caller = callerRecord(ctx);
  if (!caller) return unauthorized();
  // The stored alerts are read first: when that read fails the call fails, health alerts or not.
  auto stored =
      caller->isAdmin() ? alerts_.ListAllUnseen(*caller) : alerts_.ListUnseenForUser(*caller);
  if (!stored.ok()) return stored.error();

  rpc::v_internal::ListAlertsResponse resp;
  if (Status st = healthchecks::dbHealthCheck(db_); !st.ok()) {
    auto a = healthAlert(kAlertTypePostgres,
                         "Cannot access PostgreSQL. Please inform your Administrator or Brisel "
                         "Support immediately. Error: " +
                             st.error().text());
    if (!a.ok()) return a.error();
    *resp.add_alerts() = std::move(*a);
  }
  if (Status st = healthchecks::redisHealthCheck(redis_); !st.ok()) {
    auto a = healthAlert(kAlertTypeRedis,
                         "Cannot access Redis. Please inform your Administrator or Brisel "
                         "Support immediately. Error: " +
                             st.error().text());
    if (!a.ok()) return a.error();
    *resp.add_alerts() = std::move(*a);
  }
  for (const auto& record : *stored) *resp.add_alerts() = storedAlert(record);
  return resp;
}

twirp::Result<rpc::v_internal::DismissAlertResponse> AlertService::Dismiss(
    const twirp::Context& ctx, const rpc::v_internal::DismissAlertRequest& req) {
  auto caller = callerRecord(ctx);
  if (!caller) return unauthorized();
  // Deliberate: a second dismissal of the same alert is answered as an internal error ("insert
  // did not return 1 row as expected"), not as a quiet success; the first dismissal stays.
  auto dismissed = alerts_.Dismiss(req.id(), *caller);
  if (!dismissed.ok()) return dismissed.error();
  return rpc::v_internal::DismissAlertResponse();
}

}  // namespace corvik::services::v_internal
