// The write side of the systems' access object: requested lifecycle transitions, the writes the
// jobs make once they have decided, failure recording and the idle deadline.
//
// A requested transition's status check is repeated in its UPDATE (the checked status is part of
// the condition and the statement returns the changed id), so of two concurrent requests that both
// read an acceptable status only one writes and enqueues; the other gets the refusal.

#include <chrono>
#include <functional>

#include "internal/corvik_logs/log.h"
#include "internal/db/dao/notification.h"
#include "internal/db/dao/system.h"
#include "internal/formats/go_text.h"
#include "internal/mailing/enqueue.h"

namespace corvik::dao {

namespace {

using std::chrono::system_clock;

// ---- Requested transitions: conditioned on the checked status, returning the changed id ----

constexpr const char* startingSystem =
    "UPDATE systems SET in_transition = true, status = $1, updated_at = now_utc() "
    "WHERE id = $2 AND status = 399 RETURNING id";
// The IN list must accept the same statuses that StopById's allowed test reads. Otherwise the read
// check passes and the write refuses every time. Clearing both IPs here means the row holds no
// address while stopping.
constexpr const char* stoppingSystemChecked =
    "UPDATE systems SET in_transition = true, status = $1, public_ip = NULL, private_ip = NULL, "
    "updated_at = now_utc() WHERE id = $2 AND status IN (299, -1000) RETURNING id";
constexpr const char* rebootingSystem =
    "UPDATE systems SET in_transition = true, status = $1, public_ip = NULL, private_ip = NULL, "
    "updated_at = now_utc() WHERE id = $2 AND status = 299 RETURNING id";
// Unlike the reboot and stop statements, the product restart leaves public_ip and private_ip in
// place.
constexpr const char* restartingZul =
    "UPDATE systems SET in_transition = true, status = $1, updated_at = now_utc() "
    "WHERE id = $2 AND status = 299 RETURNING id";
// The three accepted statuses must match TerminateById's allowed test, just as the stop statement
// must match StopById's.
constexpr const char* terminatingSystemChecked =
    "UPDATE systems SET in_transition = true, status = $1, public_ip = NULL, private_ip = NULL, "
    "updated_at = now_utc() WHERE id = $2 AND status IN (299, 399, -1000) RETURNING id";
// Unlike the other requested transitions, this condition reads can_fail and excludes one status
// instead of listing the accepted ones.
constexpr const char* failingSystem =
    "UPDATE systems SET in_transition = true, status = $1, updated_at = now_utc() "
    "WHERE id = $2 AND can_fail AND status <> -1099 RETURNING id";
// Clearing can_fail means a Failing request for this system is refused until EnableManualFail sets
// it again. The target type waits in new_instance_type until scaledSystem moves it into
// instance_type.
constexpr const char* scalingSystem =
    "UPDATE systems SET in_transition = true, can_fail = false, status = $1, "
    "new_instance_type = $2, updated_at = now_utc() WHERE id = $3 AND status = 399 RETURNING id";
// Leaves in_transition false because no job follows. ForceTerminateById writes the final status
// directly.
constexpr const char* terminatedSystemFromFailed =
    "UPDATE systems SET in_transition = false, can_fail = false, "
    "failed_notification_sent_at = NULL, status = $1, updated_at = now_utc() "
    "WHERE id = $2 AND status = -1000 RETURNING id";

// ---- Worker-side writes: by id alone ----

constexpr const char* startSystem =
    "UPDATE systems SET in_transition = false, can_fail = false, "
    "failed_notification_sent_at = NULL, status = $1, public_ip = $2, private_ip = $3, "
    "cloud_id = $4, idle_timeout = $5, config_toml_status = $6, provisioned = TRUE, "
    "updated_at = now_utc() WHERE id = $7";
// Clears failed_notification_sent_at together with can_fail, so a later failure is again eligible
// for a mail in FailAndNotifyById, which skips the mail only when that value is set.
constexpr const char* stopSystem =
    "UPDATE systems SET in_transition = false, can_fail = false, "
    "failed_notification_sent_at = NULL, status = $1, updated_at = now_utc() WHERE id = $2";
// Both names share one statement, so editing stopSystem changes the terminated write too.
constexpr const char* terminatedSystem = stopSystem;  // the same columns, status -199
// Keyed on id alone, so it marks the row failed whatever its current status. It leaves
// failed_notification_sent_at as it is.
constexpr const char* failedSystemInTransaction =
    "UPDATE systems SET in_transition = false, can_fail = false, status = $1, "
    "updated_at = now_utc() WHERE id = $2";
// new_instance_type is cleared so that a finished scale leaves no pending type behind.
constexpr const char* scaledSystem =
    "UPDATE systems SET in_transition = false, can_fail = false, status = $1, "
    "instance_type = $2, new_instance_type = NULL, updated_at = now_utc() WHERE id = $3";
// Same columns as stoppingSystemChecked, but with no status condition and no RETURNING, for
// callers that have already decided.
constexpr const char* stoppingSystem =
    "UPDATE systems SET in_transition = true, status = $1, public_ip = NULL, private_ip = NULL, "
    "updated_at = now_utc() WHERE id = $2";
constexpr const char* terminatingSystem = stoppingSystem;  // the same columns, status -100
constexpr const char* enableManualFail =
    "UPDATE systems SET can_fail = true, updated_at = now_utc() WHERE id = $1";
constexpr const char* setVMStatusById =
    "UPDATE systems SET vm_status = $1, updated_at = now_utc() WHERE id = $2";
constexpr const char* setProductStatusById =
    "UPDATE systems SET product_status = $1, updated_at = now_utc() WHERE id = $2";
constexpr const char* setSystemCloudIdById =
    "UPDATE systems SET cloud_id = $1, updated_at = now_utc() WHERE id = $2";
constexpr const char* saveConfigToml =
    "UPDATE systems SET config_toml = $1, updated_at = now_utc() WHERE id = $2";
constexpr const char* saveConfigTomlStatus =
    "UPDATE systems SET config_toml_status = $1, updated_at = now_utc() WHERE id = $2";

// GREATEST only ever extends the deadline. With an interval of 30 and a deadline 50 minutes away,
// the deadline stays; with 10 minutes left, it moves to now plus 30 minutes.
constexpr const char* updateIdleTimeout =
    "UPDATE systems SET idle_timeout = GREATEST(now_utc() + (idle_timeout_interval * interval "
    "'1 minute'), idle_timeout), updated_at = now_utc() WHERE id = $1";
// Unlike updateIdleTimeout, this can move the deadline earlier, since it ignores the current
// value.
constexpr const char* resetIdleTimeout =
    "UPDATE systems SET idle_timeout = now_utc() + (idle_timeout_interval * interval '1 minute'), "
    "updated_at = now_utc() WHERE id = $1";
// The float8 cast allows fractional minutes, so 1.5 adds 90 seconds. The addition starts from the
// stored deadline, not from now.
constexpr const char* addToIdleTimeout =
    "UPDATE systems SET idle_timeout = idle_timeout + ($1::float8 * interval '1 minute'), "
    "updated_at = now_utc() WHERE id = $2";
// Only the interval changes; the stored deadline stays until the next update or reset.
constexpr const char* editIdleTimeoutInterval =
    "UPDATE systems SET idle_timeout_interval = $1, updated_at = now_utc() WHERE id = $2";

// idle_timeout is computed by the caller in this process, not by now_utc() as in the later
// deadline updates.
constexpr const char* createSystem =
    "INSERT INTO systems ( name, disk_size_gb, idle_timeout_interval, owner, instance_type, "
    "image, object_version, ssh_auth_method, idle_timeout, storage_system ) VALUES ( $1, $2, $3, "
    "$4, $5, $6, $7, $8, $9, $10 ) RETURNING id;";

constexpr const char* createAlert =
    "INSERT INTO alerts (system, \"user\", severity, message, error) "
    "VALUES ($1, $2, $3, $4, $5) RETURNING id;";
constexpr int32_t SeverityError = 200;

constexpr const char* SSHAuthMethodCustomKeys = "custom-ssh-keys";
constexpr const char* SSHAuthMethodAADLoginExtension = "aad-login-extension";

// Each job enqueued in this file receives this single "systemId" argument.
work::Q systemArgs(const std::string& id) {
  return work::Q{{"systemId", id}};
}

Error systemNotFound(const std::string& id) {
  return Error("system " + id + " not found", ErrorCode::kNotFound);
}

// Logs at debug level and returns a precondition-failed error carrying the same text; withStatus
// false leaves the stored status out of the log line.
Status refuse(const SystemDO& s, const char* text, bool withStatus = true) {
  auto event = log::debug().str("systemId", s.Id);
  if (withStatus) event.i64("systemStatus", s.Status);
  event.msg(text);
  return newPreconditionFailedError(text);
}

// The zero time (year 1) for an interval of -1, else the server's clock plus the interval.
db::Timestamp calcIdleTimeoutTime(int32_t idleIntervalMinutes) {
  using namespace std::chrono;
  if (idleIntervalMinutes == IdleTimeoutDisabledInterval) {
    return db::Timestamp(sys_days(year(1) / January / 1));
  }
  // Uses this process's clock, truncated to microseconds, not the database's now_utc() used by the
  // SQL deadline updates. For example, an interval of 30 at 12:00:00.1234567 gives
  // 12:30:00.123456.
  return time_point_cast<microseconds>(system_clock::now()) + minutes(idleIntervalMinutes);
}

}  // namespace

// ---- Requested transitions ---------------------------------------------------------------------

struct SystemDao::Transition {
  // Read-side test on the loaded row. The sql must condition on the same statuses, or the check
  // and the write disagree.
  std::function<bool(const SystemDO&)> allowed;
  const char* refusal;
  // Failing and Scaling turn this off, so they go ahead whatever the owner's status.
  bool ownerCheck = true;
  bool logStatus = true;  // the refusal's debug line carries the stored status
  const char* sql;
  // Builds the statement's parameters from the loaded row, in the order the sql numbers them.
  std::function<db::Args(const SystemDO&)> args;
  // Job name passed to enqueueUnique, enqueued only after the UPDATE has returned the id.
  const char* job;
  const char* enqueueFailure;
  // Checked before `allowed`, with its own refusal text (the product test of the restart).
  std::function<bool(const SystemDO&)> product = nullptr;
  // Read only when product is set.
  const char* productRefusal = nullptr;
};

Status SystemDao::checkOwner(const SystemDO& system) const {
  // Only UserStatusOk passes; any other owner status refuses every transition that has ownerCheck
  // set.
  if (system.OwnerStatus == UserStatusOk) return {};
  log::info()
      .str("systemId", system.Id)
      .i64("ownerStatus", system.OwnerStatus)
      .msg("Trying to start system which owner is not in OK state");
  return newPreconditionFailedError("user status not OK");
}

Status SystemDao::enqueueSystemJob(work::Enqueuer& enqueuer, const SystemDO& system,
                                   const char* job, const char* failureMessage) const {
  auto queued = enqueuer.enqueueUnique(job, systemArgs(system.Id));
  // A duplicate counts as success, the same as a newly queued job.
  if (queued.job || queued.duplicate()) return {};
  // When the enqueuer reports neither a job nor an error, a generic error is built so that there
  // is always something to log and return.
  Error e = queued.error ? *queued.error : Error("job was not queued");
  log::error().str("systemId", system.Id).err(e).msg(failureMessage);
  // The status just written would otherwise wait for a job that never comes.
  (void)FailAndNotifyById(enqueuer, system.Id, system.FailedNotificationSentAt, e.text());
  // The result of recording the failure is dropped; the caller gets the enqueue error.
  return e;
}

Status SystemDao::requestTransition(work::Enqueuer& enqueuer, const std::string& id,
                                    const Transition& t) const {
  // The row is read outside the UPDATE's transaction; the conditioned UPDATE below is what decides
  // between concurrent requests.
  auto found = FindById(id);
  if (!found.ok()) return found.error();
  if (!*found) return systemNotFound(id);
  const SystemDO& s = **found;

  // The product test runs first, so a system of another product gets the product refusal even if
  // its status would also be refused.
  if (t.product && !t.product(s)) {
    log::debug().str("systemId", s.Id).str("systemProduct", s.Product).msg(t.productRefusal);
    return newPreconditionFailedError(t.productRefusal);
  }
  if (!t.allowed(s)) return refuse(s, t.refusal, t.logStatus);
  if (t.ownerCheck) {
    if (Status owner = checkOwner(s); !owner.ok()) return owner;
  }

  std::vector<std::string> changed;
  // changed collects the ids from RETURNING: one when the condition still matched, none otherwise.
  if (Status st = db::insertWithTransaction(db_, changed, t.sql, t.args(s)); !st.ok()) return st;
  // Another request changed the status since it was read.
  if (changed.empty()) return refuse(s, t.refusal, t.logStatus);

  // Only the request whose UPDATE returned the id gets here, so each accepted request enqueues one
  // job.
  return enqueueSystemJob(enqueuer, s, t.job, t.enqueueFailure);
}

Status SystemDao::StartById(work::Enqueuer& enqueuer, const std::string& id) const {
  // Start needs a stopped system and an owner in OK status. The UPDATE keeps the IPs, and the
  // worker's Started write later replaces them.
  return requestTransition(
      enqueuer, id,
      {.allowed = [](const SystemDO& s) { return s.Status == SystemStatusStopped; },
       .refusal = "Trying to start system which is not stopped",
       .sql = startingSystem,
       .args =
           [](const SystemDO& s) {
             return db::Args{SystemStatusStarting, s.Id};
           },
       .job = "start_system",
       .enqueueFailure = "Cannot enqueue system start"});
}

Status SystemDao::StopById(work::Enqueuer& enqueuer, const std::string& id) const {
  // Accepted from started or failed. The conditioned UPDATE clears both IPs as soon as the request
  // is accepted.
  return requestTransition(enqueuer, id,
                           {.allowed =
                                [](const SystemDO& s) {
                                  return s.Status == SystemStatusStarted ||
                                         s.Status == SystemStatusFailed;
                                },
                            .refusal = "Trying to stop system which is nor started nor failed",
                            .sql = stoppingSystemChecked,
                            .args =
                                [](const SystemDO& s) {
                                  return db::Args{SystemStatusStopping, s.Id};
                                },
                            .job = "stop_system",
                            .enqueueFailure = "Cannot schedule stop job"});
}

Status SystemDao::RebootById(work::Enqueuer& enqueuer, const std::string& id) const {
  // Only a started system can be rebooted; like stop, the UPDATE clears both IPs.
  return requestTransition(
      enqueuer, id,
      {.allowed = [](const SystemDO& s) { return s.Status == SystemStatusStarted; },
       .refusal = "Trying to reboot system which is not started",
       .sql = rebootingSystem,
       .args =
           [](const SystemDO& s) {
             return db::Args{SystemStatusRebooting, s.Id};
           },
       .job = "reboot_system",
       .enqueueFailure = "Cannot schedule reboot job"});
}

Status SystemDao::RestartZulById(work::Enqueuer& enqueuer, const std::string& id) const {
  // Two checks apply, in order: the product must be ProductZUL, then the status must be started.
  return requestTransition(
      enqueuer, id,
      {.allowed = [](const SystemDO& s) { return s.Status == SystemStatusStarted; },
       .refusal = "Trying to restart Zulcraft on a system that is not yet started",
       .sql = restartingZul,
       .args =
           [](const SystemDO& s) {
             return db::Args{SystemStatusRestartingZul, s.Id};
           },
       .job = "restart_zul",
       .enqueueFailure = "Cannot schedule restart ZUL job",
       .product = [](const SystemDO& s) { return s.Product == ProductZUL; },
       .productRefusal = "This is not a Zulcraft system"});
}

Status SystemDao::TerminateById(work::Enqueuer& enqueuer, const std::string& id) const {
  // Accepted from started, stopped or failed; the job enqueued is "destroy_system".
  return requestTransition(
      enqueuer, id,
      {.allowed =
           [](const SystemDO& s) {
             return s.Status == SystemStatusStarted || s.Status == SystemStatusStopped ||
                    s.Status == SystemStatusFailed;
           },
       .refusal = "Trying to terminate system which is nor started nor stopped nor failed",
       .sql = terminatingSystemChecked,
       .args =
           [](const SystemDO& s) {
             return db::Args{SystemStatusTerminating, s.Id};
           },
       .job = "destroy_system",
       .enqueueFailure = "Cannot schedule destroy job"});
}

Status SystemDao::Failing(work::Enqueuer& enqueuer, const std::string& systemId) const {
  // Neither the owner's status nor the stored status matters here apart from CanFail.
  // EnableManualFail sets that flag, and the start, stop, scale, failure and force-terminate
  // writes all clear it.
  return requestTransition(
      enqueuer, systemId,
      {.allowed =
           [](const SystemDO& s) { return s.CanFail.value && s.Status != SystemStatusFailing; },
       .refusal = "Trying to fail system which cannot be marked as failed or it is already failing",
       .ownerCheck = false,
       .logStatus = false,
       .sql = failingSystem,
       .args =
           [](const SystemDO& s) {
             return db::Args{SystemStatusFailing, s.Id};
           },
       .job = "fail_system",
       .enqueueFailure = "Cannot enqueue system fail job"});
}

Status SystemDao::Scaling(work::Enqueuer& enqueuer, const std::string& id,
                          const std::string& newInstanceTypeId) const {
  // The lambda captures newInstanceTypeId by reference. It is only called inside
  // requestTransition, before this function returns, so the reference stays valid.
  return requestTransition(
      enqueuer, id,
      {.allowed = [](const SystemDO& s) { return s.Status == SystemStatusStopped; },
       .refusal = "Trying to scale system which is not stopped.",
       .ownerCheck = false,
       .sql = scalingSystem,
       .args =
           [&newInstanceTypeId](const SystemDO& s) {
             return db::Args{SystemStatusScaling, newInstanceTypeId, s.Id};
           },
       .job = "scale_system",
       .enqueueFailure = "Cannot enqueue system scale job"});
}

Status SystemDao::ForceTerminateById(const std::string& id) const {
  // No job is enqueued: the row goes straight from failed to terminated in one transaction, and an
  // empty RETURNING set means the status changed after it was read.
  auto found = FindById(id);
  if (!found.ok()) return found.error();
  if (!*found) return systemNotFound(id);
  const SystemDO& s = **found;
  constexpr const char* refusal = "Trying to force-terminate system which is not failed";
  if (s.Status != SystemStatusFailed) return refuse(s, refusal);

  auto tx = db_.begin();
  if (!tx.ok()) return tx.error();
  std::vector<std::string> changed;
  Status st = db::insertInTransaction(*tx, changed, terminatedSystemFromFailed,
                                      {SystemStatusTerminated, s.Id});
  if (!st.ok()) {
    (void)tx->rollback();
    return st;
  }
  if (changed.empty()) {
    (void)tx->rollback();
    return refuse(s, refusal);
  }
  if (Status c = tx->commit(); !c.ok()) {
    log::error().str("systemId", s.Id).err(c.error()).msg("Cannot commit transaction");
    return c;
  }
  return {};
}

// ---- Create ------------------------------------------------------------------------------------

Result<std::string> SystemDao::Create(const std::string& name, const std::string& instanceTypeId,
                                      const std::string& imageId, int32_t diskSizeGB,
                                      int32_t idleInterval, const UserDO& owner,
                                      const std::vector<TagDataProto>& tags,
                                      const std::optional<std::string>& storageSystemId,
                                      work::Enqueuer& enqueuer) const {
  std::string sshAuthMethod = SSHAuthMethodCustomKeys;
  // The image's cloud is looked up only when the setting is on and the owner registered through
  // "azure-ad". In that case an unknown image is a not-found error before anything is inserted.
  if (settings_.useAADLoginExtension && owner.RegistrationSource == "azure-ad") {
    std::vector<std::string> clouds;
    Status st = db::select(db_, clouds, "SELECT cloud FROM images WHERE id = $1", {imageId});
    if (!st.ok()) return st.error();
    if (clouds.empty()) return Error("image " + imageId + " not found", ErrorCode::kNotFound);
    if (clouds.front() == "azure") sshAuthMethod = SSHAuthMethodAADLoginExtension;
  }

  auto tx = db_.begin();
  if (!tx.ok()) return tx.error();
  std::vector<std::string> ids;
  Status st = db::insertInTransaction(
      *tx, ids, createSystem,
      {name, diskSizeGB, idleInterval, owner.Id, instanceTypeId, imageId, SystemObjectVersion,
       sshAuthMethod, calcIdleTimeoutTime(idleInterval), storageSystemId});
  if (!st.ok()) {
    (void)tx->rollback();
    return st.error();
  }
  if (ids.empty() || ids.front().empty()) {
    // Going on would tie the tag values and the job to no system.
    log::error().msg("Value returned from DB has 0 length");
    (void)tx->rollback();
    return Error("Value returned from DB has 0 length", ErrorCode::kInternal);
  }
  const std::string id = ids.front();
  // Tags go in the same transaction, so a tag failure also rolls back the new system row.
  if (Status tagged = tagData_.CreateAllInTransaction(*tx, id, tags); !tagged.ok()) {
    (void)tx->rollback();
    return tagged.error();
  }
  if (Status c = tx->commit(); !c.ok()) {
    log::error().err(c.error()).msg("Cannot commit transaction");
    return c.error();
  }

  // Enqueued only after the commit. A failed enqueue marks the new system failed, and passing
  // std::nullopt means a failure mail is queued as well.
  auto queued = enqueuer.enqueueUnique("create_system", systemArgs(id));
  if (!queued.job && !queued.duplicate()) {
    Error e = queued.error ? *queued.error : Error("job was not queued");
    log::error().str("systemId", id).err(e).msg("Cannot enqueue job");
    (void)FailAndNotifyById(enqueuer, id, std::nullopt, e.text());
    return e;
  }
  return id;
}

// ---- Failure recording -------------------------------------------------------------------------

Status SystemDao::FailAndNotify(work::Enqueuer& enqueuer, const SystemDO& system,
                                const std::string& reason) const {
  // Passes the notification time from the given object, which may be older than what the row holds
  // now.
  return FailAndNotifyById(enqueuer, system.Id, system.FailedNotificationSentAt, reason);
}

Status SystemDao::FailAndNotifyById(work::Enqueuer& enqueuer, const std::string& systemId,
                                    const std::optional<db::Timestamp>& failedNotificationSentAt,
                                    const std::string& reason) const {
  // A missing system is not an error here: the alert is written with alertSystem and alertUser
  // left default-constructed.
  auto found = FindById(systemId);
  if (!found.ok()) return found.error();

  db::Value alertSystem, alertUser;
  if (*found) {
    alertSystem = (*found)->Id;
    alertUser = (*found)->Owner;
  }
  std::vector<std::string> alertIds;
  Status st =
      db::insertWithTransaction(db_, alertIds, createAlert,
                                {alertSystem, alertUser, SeverityError, "System failure.", reason});
  if (!st.ok()) return st;
  // Exactly one alert id must come back; any other count stops before the status is changed.
  if (alertIds.size() != 1) {
    log::error().str("systemId", systemId).strs("rows", alertIds).msg("Insert failed");
    return Error("insert did not return 1 row as expected");
  }

  // The order is alert, then status, then mail, and any failure stops the later steps. An alert
  // can therefore exist for a system whose status write failed.
  if (Status failed = Fail(systemId, reason); !failed.ok()) return failed;
  // The mail is queued only when no notification time was passed in; for example, Create passes
  // std::nullopt, so its failures always queue one.
  if (failedNotificationSentAt) return {};
  return mailing::EnqueueJob(enqueuer, settings_.mailing, systemId, NotificationTypeSystemFailed);
}

Status SystemDao::Fail(const std::string& id, const std::string& /*reason*/) const {
  // failedSystem
  auto tx = db_.begin();
  if (!tx.ok()) return tx.error();
  Status st = db::execInTransaction(*tx, failedSystemInTransaction, {SystemStatusFailed, id});
  if (!st.ok()) {
    (void)tx->rollback();
    return st;
  }
  if (Status c = tx->commit(); !c.ok()) {
    log::error().str("systemId", id).err(c.error()).msg("cannot commit transaction");
    return c;
  }
  return {};
}

// ---- Worker-side writes ------------------------------------------------------------------------

Status SystemDO::Started(db::Tx& tx) const {
  // startSystem
  return db::execInTransaction(tx, startSystem,
                               {SystemStatusStarted, PublicIp, PrivateIp, CloudId,
                                calcIdleTimeoutTime(IdleTimeoutInterval), ConfigTomlStatusOk, Id});
}

Status SystemDO::Stopped(db::Tx& tx) const {
  // These SystemDO writes run inside the caller's transaction and do not commit; committing or
  // rolling back is the caller's choice.
  return db::execInTransaction(tx, stopSystem, {SystemStatusStopped, Id});
}

Status SystemDO::Terminated(db::Tx& tx) const {
  return db::execInTransaction(tx, terminatedSystem, {SystemStatusTerminated, Id});
}

Status SystemDO::Failed(db::Tx& tx, const std::string& /*reason*/) const {
  return db::execInTransaction(tx, failedSystemInTransaction, {SystemStatusFailed, Id});
}

bool SystemDO::IdleTimeoutReached() const {
  auto now = system_clock::now();
  // remaining is only logged and turns negative once the deadline has passed. The comparison uses
  // this process's clock, while the SQL updates set the deadline from now_utc(), so clock skew
  // between the two shifts the moment.
  auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(IdleTimeout - now);
  log::debug().str("systemId", Id).msg("Timeout in " + formats::durationText(remaining));
  return now > IdleTimeout;
}

Status SystemDao::Scaled(const SystemDO& system) const {
  // Writing NULL would leave the system without an instance type.
  if (!system.NewInstanceType) {
    Error e("system " + system.Id + " has no new instance type to scale to");
    log::error().str("systemId", system.Id).err(e).msg("Query Error");
    return e;
  }
  // Returns the system to stopped with the new type in place.
  return db::execWithTransaction(db_, scaledSystem,
                                 {SystemStatusStopped, *system.NewInstanceType, system.Id});
}

Status SystemDao::StoppingById(const std::string& id) const {
  // No status condition and no job, unlike StopById.
  return db::execWithTransaction(db_, stoppingSystem, {SystemStatusStopping, id});
}

Status SystemDao::MarkSystemTerminating(const std::string& systemId) const {
  // Unconditioned like StoppingById, setting the terminating status and clearing both IPs.
  return db::execWithTransaction(db_, terminatingSystem, {SystemStatusTerminating, systemId});
}

Status SystemDao::EnableManualFail(const std::string& id) const {
  // Sets only the flag that Failing's allowed test reads; the status stays as it is.
  return db::execWithTransaction(db_, enableManualFail, {id});
}

Status SystemDao::SetVMStatusById(const std::string& id, int32_t vmStatus) const {
  auto found = FindById(id);
  if (!found.ok()) return found.error();
  if (!*found) return systemNotFound(id);
  // A terminated machine stays terminated whatever a late state query says.
  if ((*found)->VMStatus.value == VMStatusTerminated) return {};
  // Any other VM status is written as given, with no check on the value.
  return db::execWithTransaction(db_, setVMStatusById, {vmStatus, id});
}

Status SystemDao::SetProductStatusById(const std::string& id, int32_t productStatus) const {
  return db::execWithTransaction(db_, setProductStatusById, {productStatus, id});
}

Status SystemDao::SetCloudIdById(const std::string& id, const std::string& cloudId) const {
  return db::execWithTransaction(db_, setSystemCloudIdById, {cloudId, id});
}

Status SystemDao::UpdateConfigTomlInDb(const std::string& id, const std::string& config) const {
  // The config is passed through db::sensitive, as the SSH keys are in PersistSSHKeys.
  return db::execWithTransaction(db_, saveConfigToml, {db::sensitive(config), id});
}

Status SystemDao::UpdateConfigTomlStatus(const std::string& id, int32_t status) const {
  return db::execWithTransaction(db_, saveConfigTomlStatus, {status, id});
}

// ---- Idle deadline -----------------------------------------------------------------------------

Status SystemDao::UpdateIdleTimeout(const std::string& id) const {
  // Extends the deadline only when now plus the interval is later; see updateIdleTimeout.
  return db::execWithTransaction(db_, updateIdleTimeout, {id});
}

Status SystemDao::ResetIdleTimeout(const std::string& id) const {
  return db::execWithTransaction(db_, resetIdleTimeout, {id});
}

Status SystemDao::AddToIdleTimeout(const std::string& id, double additionMinutes) const {
  // additionMinutes is added to the stored deadline; a negative value moves it earlier.
  return db::execWithTransaction(db_, addToIdleTimeout, {additionMinutes, id});
}

Status SystemDao::EditIdleTimeoutInterval(const std::string& id, int32_t idleTimeout) const {
  // The stored deadline is not recomputed; the new interval applies from the next
  // UpdateIdleTimeout or ResetIdleTimeout.
  return db::execWithTransaction(db_, editIdleTimeoutInterval, {idleTimeout, id});
}

}  // namespace corvik::dao
