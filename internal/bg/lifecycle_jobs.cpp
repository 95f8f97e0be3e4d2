/*
 * Runs the per-system lifecycle jobs: stop, deallocate a failed machine, reboot, restart Zul,
 * fail, scale, destroy and upload the Zul configuration. Each handler first loads the system and
 * its principal with getSystemFromJob and sends a read error to handleReadError. The stop, reboot,
 * restart and scale handlers then call EnableManualFail before any cloud or product work. A
 * missing operation in ctx.jobs becomes a "not configured" error rather than a null call. Final
 * state is written in one transaction after re-reading the system, so a system that has gone or
 * failed meanwhile is left alone.
 */
#include <nlohmann/json.hpp>

#include "internal/bg/lookups.h"
#include "internal/bg/processor.h"
#include "internal/bg/system_jobs.h"
#include "internal/corvik_logs/log.h"
#include "internal/db/dao/daos.h"
#include "internal/db/dao/notification.h"
#include "internal/mailing/enqueue.h"
#include "internal/product/adapters.h"
#include "internal/providers/terraform/driver.h"

namespace corvik::bg {
namespace {

// Chooses which state stopSystem records once the machine has stopped.
enum class StopOperation { user = 1, failedSystemDeallocateVM = 2 };

Error notConfigured(const char* what) {
  return Error(std::string(what) + " is not configured");
}

bool failedOrFailing(const dao::SystemDO& s) {
  return s.Status == dao::SystemStatusFailed || s.Status == dao::SystemStatusFailing;
}

cloud::CloudOperations* cloudOf(const Context& ctx) {
  return ctx.jobs.cloud;
}

// Calls a CloudOperations member through a pointer so each handler can pick the operation, and
// returns a not-configured error when no cloud operations are set.
Status cloudCall(const Context& ctx, dao::SystemDO& s, const cloud::Deadline& deadline,
                 Status (cloud::CloudOperations::*op)(const cloud::Deadline&, dao::SystemDO&)) {
  if (!cloudOf(ctx)) return notConfigured("cloud operations");
  return (cloudOf(ctx)->*op)(deadline, s);
}

// The machine stop of the stop job and of the failed machine's deallocation.
Status stopSystem(const Context& ctx, dao::SystemDO& s, StopOperation op,
                  const std::function<Status(const Error&)>& onFailure) {
  // The stop is bounded by ctx.jobs.cloudDeadline. A failure of the stop or of the re-read goes to
  // onFailure.
  Status stopped = cloudCall(ctx, s, cloud::Deadline::in(ctx.jobs.cloudDeadline),
                             &cloud::CloudOperations::StopSystem);
  if (!stopped.ok()) return onFailure(stopped.error());

  auto fresh = ctx.daos.system.FindById(s.Id);
  if (!fresh.ok()) return onFailure(fresh.error());
  auto tx = ctx.db.begin();
  // A failure to begin the transaction is returned as is, without onFailure.
  if (!tx.ok()) return tx.error();
  // A system gone meanwhile or failed meanwhile keeps what it has.
  if (fresh->has_value() && !failedOrFailing(**fresh)) {
    const dao::SystemDO& f = **fresh;
    // The user stop records Stopped, while the failed machine's deallocation records Failed with
    // empty text.
    Status st = op == StopOperation::user ? f.Stopped(*tx) : f.Failed(*tx, "");
    if (st.ok()) st = dao::StopSession(f, *tx, ctx.daos.session);
    if (!st.ok()) {
      (void)tx->rollback();
      return onFailure(st.error());
    }
  }
  // The commit runs even when nothing was written, since the body is skipped for a gone or failed
  // system.
  Status committed = tx->commit();
  if (!committed.ok()) {
    log::error().str("systemId", s.Id).err(committed.error()).msg("Cannot commit transaction");
    return onFailure(committed.error());
  }
  return {};
}

// Stops the machine, then starts it again; a failure of either is logged and fails the system.
Status machineStep(const Context& ctx, dao::SystemDO& s,
                   Status (cloud::CloudOperations::*op)(const cloud::Deadline&, dao::SystemDO&)) {
  // Runs one cloud operation with no deadline. A failure is logged here and returned, and the
  // caller decides what follows.
  Status st = cloudCall(ctx, s, cloud::Deadline::none(), op);
  if (!st.ok()) log::error().str("systemId", s.Id).err(st.error()).msg("");
  return st;
}

}  // namespace

Status stopSystemHandler(const Context& ctx, work::Job& job) {
  auto found = getSystemFromJob(job, ctx.daos.system, ctx.daos.azureADUserData);
  if (!found.ok()) return handleReadError(found.error());
  dao::SystemDO& s = found->system;
  // Manual fail is enabled before touching the machine; if that fails, the stop is never
  // attempted.
  if (Status st = ctx.daos.system.EnableManualFail(s.Id); !st.ok()) {
    return failurePath(ctx, s, st.error());
  }
  return stopSystem(ctx, s, StopOperation::user, [&](const Error& e) {
    log::error().str("systemId", s.Id).err(e).msg("Cannot stop system");
    return failurePath(ctx, s, e);
  });
}

Status failedSystemDeallocateVMHandler(const Context& ctx, work::Job& job) {
  auto found = getSystemFromJob(job, ctx.daos.system, ctx.daos.azureADUserData);
  if (!found.ok()) return handleReadError(found.error());
  dao::SystemDO& s = found->system;
  return stopSystem(ctx, s, StopOperation::failedSystemDeallocateVM, [&](const Error& e) -> Status {
    (void)ctx.daos.system.Fail(s.Id, e.text());
    auto alert =
        ctx.daos.alert.Create(&s, dao::SeverityWarning, "Unable to stop failed VM.", e.text());
    if (!alert.ok()) return alert.error();
    // A retry would stop the machine again for a mail; the periodic check tries the stop anyway.
    Status mail = mailing::EnqueueJob(ctx.enqueuer, ctx.daos.system.settings().mailing, s.Id,
                                      dao::NotificationTypeFailedStop);
    if (!mail.ok()) {
      log::error().str("systemId", s.Id).err(mail.error()).msg("Cannot schedule stop-failed mail");
    }
    // Reported as success, so the job ends after the alert even when the mail could not be queued.
    return {};
  });
}

Status rebootSystemHandler(const Context& ctx, work::Job& job) {
  auto found = getSystemFromJob(job, ctx.daos.system, ctx.daos.azureADUserData);
  if (!found.ok()) return handleReadError(found.error());
  dao::SystemDO& s = found->system;
  Status st = ctx.daos.system.EnableManualFail(s.Id);
  // Stop and start run in order with no deadline. A failed stop skips the start, and either
  // failure goes to failurePath.
  if (st.ok()) st = machineStep(ctx, s, &cloud::CloudOperations::StopSystem);
  if (st.ok()) st = machineStep(ctx, s, &cloud::CloudOperations::StartSystem);
  if (!st.ok()) return failurePath(ctx, s, st.error());
  // After a successful start, the system goes through postCloudProvision with the principal found
  // alongside it.
  return postCloudProvision(ctx, found->principalId, s);
}

Status restartZulHandler(const Context& ctx, work::Job& job) {
  auto found = getSystemFromJob(job, ctx.daos.system, ctx.daos.azureADUserData);
  if (!found.ok()) return handleReadError(found.error());
  dao::SystemDO& s = found->system;
  Status st = ctx.daos.system.EnableManualFail(s.Id);
  // Product status is set to waiting before the restart, so it reads waiting while RestartZUL
  // runs.
  if (st.ok()) st = ctx.daos.system.SetProductStatusById(s.Id, dao::ProductStatusWaitingForProduct);
  if (st.ok()) {
    st = ctx.jobs.product ? ctx.jobs.product->RestartZUL(s)
                          : Status(notConfigured("product adapter"));
  }
  if (!st.ok()) return failurePath(ctx, s, st.error());
  return postCloudProvision(ctx, found->principalId, s);
}

Status failSystemHandler(const Context& ctx, work::Job& job) {
  auto found = getSystemFromJob(job, ctx.daos.system, ctx.daos.azureADUserData);
  if (!found.ok()) return handleReadError(found.error());
  const dao::SystemDO& s = found->system;
  // Looks at the pool's busy workers; this job itself is skipped by its id.
  auto observations = getWorkersPoolStatus(ctx.redisNamespace, ctx.pool);
  if (!observations.ok()) return observations.error();
  for (const auto& o : *observations) {
    if (!o.isBusy || o.jobId == job.id) continue;
    // The other job's arguments; a text that does not decode holds nothing back.
    auto args = nlohmann::json::parse(o.argsJson, nullptr, false);
    // Null arguments and objects count as decoded, while an array, a number or bad text does not.
    // For {"systemId":7} the id is neither text nor null, so the entry is logged and skipped;
    // {"systemId":"s1"} matches system s1.
    bool decoded = !args.is_discarded() && (args.is_object() || args.is_null());
    std::optional<std::string> other;
    if (decoded && args.is_object()) {
      auto it = args.find("systemId");
      if (it != args.end() && it->is_string()) other = it->get<std::string>();
      if (it != args.end() && !it->is_string() && !it->is_null()) decoded = false;
    }
    if (!decoded) {
      log::error().msgf("Cannot unmarshal {} as lifecycleJobArgs", o.argsJson);
      continue;
    }
    if (!other || *other != s.Id) continue;
    log::info()
        .str("systemId", s.Id)
        .msg("There are jobs in progress for this system, waiting for them to finish");
    // The first other busy job on this system re-queues this fail job after failRetrySeconds and
    // returns success, so the system is not failed while that job still runs.
    auto queued = ctx.enqueuer.enqueueIn("fail_system", ctx.jobs.failRetrySeconds,
                                         work::Q{{"systemId", s.Id}});
    if (!queued.ok()) {
      log::error().str("systemId", s.Id).err(*queued.error).msg("Cannot schedule FAIL job");
      return *queued.error;
    }
    return {};
  }
  auto fresh = ctx.daos.system.FindById(s.Id);
  if (!fresh.ok()) return fresh.error();
  // A system that has gone or is already failed is left as it is, and the job succeeds.
  if (!fresh->has_value() || (*fresh)->Status == dao::SystemStatusFailed) return {};
  return failurePath(ctx, s, Error("User initiated FAIL operation"));
}

Status scaleSystemHandler(const Context& ctx, work::Job& job) {
  auto found = getSystemFromJob(job, ctx.daos.system, ctx.daos.azureADUserData);
  if (!found.ok()) return handleReadError(found.error());
  dao::SystemDO& s = found->system;
  Status st = ctx.daos.system.EnableManualFail(s.Id);
  if (st.ok()) {
    st = cloudCall(ctx, s, cloud::Deadline::in(ctx.jobs.cloudDeadline),
                   &cloud::CloudOperations::ScaleSystem);
  }
  // The new size is recorded only after the cloud call succeeds.
  if (st.ok()) st = ctx.daos.system.Scaled(s);
  if (!st.ok()) return failurePath(ctx, s, st.error());
  return {};
}

Status destroySystemHandler(const Context& ctx, work::Job& job) {
  auto found = getSystemFromJob(job, ctx.daos.system, ctx.daos.azureADUserData);
  if (!found.ok()) return handleReadError(found.error());
  dao::SystemDO& s = found->system;
  const SystemJobOptions& o = ctx.jobs;
  const dao::SystemDao& systems = ctx.daos.system;

  Status st = systems.SetProductStatusById(s.Id, dao::ProductStatusVMUnavailable);
  if (st.ok()) st = systems.SetVMStatusById(s.Id, dao::VMStatusTerminating);
  // The check that publicIpEnabled is set keeps an empty function from being called. On Azure with
  // public addresses, the network interface is detached before Terraform runs.
  if (st.ok() && s.Cloud == "azure" && o.publicIpEnabled && o.publicIpEnabled(s.Cloud)) {
    st = o.disassociateNetworkInterface ? o.disassociateNetworkInterface(cloud::Deadline::none(), s)
                                        : Status(notConfigured("Azure network interfaces"));
  }
  if (!st.ok()) return failurePath(ctx, s, st.error());

  if (!o.terraform) return failurePath(ctx, s, notConfigured("Terraform"));
  Status destroyed = o.terraform->Destroy(found->principalId, s);
  // Terraform errors go to handleTfError rather than failurePath.
  if (!destroyed.ok()) return handleTfError(ctx, destroyed.error(), s);

  // Key pairs are deleted only for AWS systems whose object version is newer than
  // SystemObjectVersionOldNoSSHKeys.
  if (s.Cloud == "aws" && s.ObjectVersion > dao::SystemObjectVersionOldNoSSHKeys) {
    st = o.deleteKeyPair ? o.deleteKeyPair(s) : Status(notConfigured("AWS key pairs"));
  }
  if (st.ok() && s.Cloud == "azure") {
    st = o.deleteDisk ? o.deleteDisk(cloud::Deadline::none(), s)
                      : Status(notConfigured("Azure disks"));
  }
  if (st.ok()) st = systems.SetVMStatusById(s.Id, dao::VMStatusTerminated);
  if (!st.ok()) return failurePath(ctx, s, st.error());
  auto fresh = systems.FindById(s.Id);
  if (!fresh.ok()) return failurePath(ctx, s, fresh.error());

  // Terminated, the session stop and local-file deletion share one transaction. If any of them
  // fails, the transaction rolls back and the system goes to failurePath.
  auto tx = ctx.db.begin();
  if (!tx.ok()) return tx.error();
  if (fresh->has_value() && !failedOrFailing(**fresh)) {
    const dao::SystemDO& f = **fresh;
    st = f.Terminated(*tx);
    if (st.ok()) st = dao::StopSession(f, *tx, ctx.daos.session);
    if (st.ok()) st = f.DeleteLocalFiles(systems.settings());
    if (!st.ok()) {
      (void)tx->rollback();
      return failurePath(ctx, s, st.error());
    }
  }
  Status committed = tx->commit();
  if (!committed.ok()) {
    log::error().str("systemId", s.Id).err(committed.error()).msg("Cannot commit transaction");
    return failurePath(ctx, s, committed.error());
  }
  return {};
}

Status uploadConfigTomlHandler(const Context& ctx, work::Job& job) {
  auto found = getSystemFromJob(job, ctx.daos.system, ctx.daos.azureADUserData);
  if (!found.ok()) return handleReadError(found.error());
  dao::SystemDO& s = found->system;
  Status st = ctx.jobs.product ? ctx.jobs.product->UploadConfigToml(s)
                               : Status(notConfigured("product adapter"));
  if (st.ok())
    st = ctx.daos.system.UpdateConfigTomlStatus(s.Id, dao::ConfigTomlStatusRebootRequired);
  if (!st.ok()) return failurePath(ctx, s, st.error());
  return {};
}

}  // namespace corvik::bg
