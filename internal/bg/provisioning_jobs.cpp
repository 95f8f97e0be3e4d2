/*
 * Runs the create and start jobs and their shared provisioning end. Both handlers look up the
 * system with its owner's principal id, bring the machine up through Terraform or the cloud
 * operations, and hand over to postCloudProvision. That step reads the addresses, waits for SSH
 * and the product, and marks the system started inside one transaction. A failure after the lookup
 * goes through failurePath, except an interrupted Terraform run, which is returned for the queue
 * to retry.
 */
#include "internal/bg/lookups.h"
#include "internal/bg/processor.h"
#include "internal/bg/system_jobs.h"
#include "internal/corvik_logs/log.h"
#include "internal/db/dao/daos.h"
#include "internal/product/adapters.h"
#include "internal/providers/terraform/driver.h"
#include "internal/utils/exec.h"
#include "internal/utils/ssh_keys.h"

namespace corvik::bg {
namespace {

// Used for an operation left unset in SystemJobOptions, as in "Terraform is not configured".
Error notConfigured(const char* what) {
  return Error(std::string(what) + " is not configured");
}

}  // namespace

Status failurePath(const Context& ctx, const dao::SystemDO& system, const Error& e) {
  return ctx.daos.system.FailAndNotify(ctx.enqueuer, system, e.text());
}

Status handleTfError(const Context& ctx, const Error& e, dao::SystemDO& system) {
  if (utils::isInterrupted(e)) return e;
  // The status sync is best effort: its result is ignored, and it is skipped when no cloud
  // operations are set.
  if (ctx.jobs.cloud) (void)ctx.jobs.cloud->SyncVMStatus(cloud::Deadline::none(), system);
  return failurePath(ctx, system, e);
}

Status prepareSSHKey(const Context& ctx, dao::SystemDO& system) {
  auto pair = utils::generateSSHKeyPair();
  if (!pair.ok()) return pair.error();
  auto publicKey = utils::encodePublicKeyToPEM(pair->publicKey);
  if (!publicKey.ok()) return publicKey.error();
  // Only the public key's encoding can fail; the private key is encoded unconditionally before
  // both are persisted.
  std::string privateKey = utils::encodePrivateKeyToPEM(pair->privateKey);
  return system.PersistSSHKeys(ctx.db, *publicKey, privateKey);
}

Status createSystemHandler(const Context& ctx, work::Job& job) {
  auto found = getSystemFromJob(job, ctx.daos.system, ctx.daos.azureADUserData);
  if (!found.ok()) return handleReadError(found.error());
  dao::SystemDO& s = found->system;
  const dao::SystemDao& systems = ctx.daos.system;
  const SystemJobOptions& o = ctx.jobs;

  // Each step runs only if every earlier one succeeded, so st carries the first failure to the
  // single failure path below.
  Status st = systems.EnableManualFail(s.Id);
  if (st.ok()) st = systems.SetVMStatusById(s.Id, dao::VMStatusProvisioning);
  if (st.ok()) st = systems.SetProductStatusById(s.Id, dao::ProductStatusWaitingForVM);
  // Keys are generated only for records newer than the old no-SSH-keys version and only when
  // either key is missing, so a retry keeps keys already stored.
  if (st.ok() && s.ObjectVersion > dao::SystemObjectVersionOldNoSSHKeys &&
      (!s.PrivateKey || !s.PublicKey)) {
    st = prepareSSHKey(ctx, s);
  }
  // Only AWS systems import a key pair, and an unset importKeyPair fails the system.
  if (st.ok() && s.Cloud == "aws") {
    st = o.importKeyPair ? o.importKeyPair(s) : Status(notConfigured("AWS key-pair import"));
  }
  if (!st.ok()) return failurePath(ctx, s, st.error());

  if (!o.terraform) return failurePath(ctx, s, notConfigured("Terraform"));
  Status applied = o.terraform->Apply(found->principalId, s);
  if (!applied.ok()) return handleTfError(ctx, applied.error(), s);

  // The machine is marked running and the product as awaited only after Terraform has applied.
  st = systems.SetVMStatusById(s.Id, dao::VMStatusRunning);
  if (st.ok()) st = systems.SetProductStatusById(s.Id, dao::ProductStatusWaitingForProduct);
  if (!st.ok()) return failurePath(ctx, s, st.error());
  return postCloudProvision(ctx, found->principalId, s);
}

Status startSystemHandler(const Context& ctx, work::Job& job) {
  auto found = getSystemFromJob(job, ctx.daos.system, ctx.daos.azureADUserData);
  if (!found.ok()) return handleReadError(found.error());
  dao::SystemDO& s = found->system;
  Status st = ctx.daos.system.EnableManualFail(s.Id);
  if (!st.ok()) return failurePath(ctx, s, st.error());
  // The cloud call is bounded by cloudDeadline, which is 30 minutes unless configured otherwise.
  st = ctx.jobs.cloud ? ctx.jobs.cloud->StartSystem(cloud::Deadline::in(ctx.jobs.cloudDeadline), s)
                      : Status(notConfigured("cloud operations"));
  if (!st.ok()) {
    log::error().str("systemId", s.Id).err(st.error()).msg("");
    return failurePath(ctx, s, st.error());
  }
  return postCloudProvision(ctx, found->principalId, s);
}

Status postCloudProvision(const Context& ctx, const std::string& principalId,
                          dao::SystemDO& system) {
  const SystemJobOptions& o = ctx.jobs;
  auto tx = ctx.db.begin();
  if (!tx.ok()) return tx.error();

  // Everything from here to the final write rolls the transaction (and the new session) back
  // on failure; the product-ready status is written outside it and stays.
  auto steps = [&]() -> Status {
    auto current = dao::FindCurrentSession(system, *tx, ctx.daos.session);
    if (!current.ok()) return current.error();
    // The product stores models from other connections, so it gets only a committed session:
    // a session opened here is invisible to them until the commit, and its models get it at the
    // next refresh.
    std::string committedSessionId;
    // An existing session is already committed and is passed on; a session started here leaves
    // committedSessionId empty.
    if (current->has_value()) {
      committedSessionId = (*current)->Id;
    } else {
      auto started = dao::StartSession(system, *tx, ctx.daos.session);
      if (!started.ok()) return started.error();
    }
    if (!o.terraform) return notConfigured("Terraform");
    std::optional<std::string> publicIp;
    // The system's own cloud decides, so that an AWS flag never makes an Azure run read an
    // address its template did not create.
    if (o.publicIpEnabled && o.publicIpEnabled(system.Cloud)) {
      auto ip = o.terraform->PublicIP(principalId, system);
      if (!ip.ok()) return ip.error();
      publicIp = *ip;
    }
    auto privateIp = o.terraform->PrivateIP(principalId, system);
    if (!privateIp.ok()) return privateIp.error();
    auto cloudId = o.terraform->CloudId(principalId, system);
    if (!cloudId.ok()) return cloudId.error();
    // The addresses go onto the in-memory record here; the stored row receives them only through
    // the fresh copy below.
    system.PublicIp = publicIp;
    system.PrivateIp = *privateIp;
    system.CloudId = *cloudId;
    system.SetDefaultIpAddress(ctx.daos.system.settings());

    if (!o.waitForSshReady) return notConfigured("SSH readiness");
    if (Status ssh = o.waitForSshReady(system); !ssh.ok()) return ssh;
    if (!o.product) return notConfigured("product adapter");
    if (Status ready = o.product->WaitForReady(system, committedSessionId); !ready.ok())
      return ready;
    if (Status st = ctx.daos.system.SetProductStatusById(system.Id, dao::ProductStatusReady);
        !st.ok()) {
      return st;
    }

    // Re-reads the row so that a failure recorded while this job waited is seen; the stored state,
    // not the job's copy, decides what happens next.
    auto fresh = ctx.daos.system.FindById(system.Id);
    if (!fresh.ok()) return fresh.error();
    if (!fresh->has_value()) return Error("system with id " + system.Id + " cannot be found");
    dao::SystemDO& f = **fresh;
    // A system that was failed or is failing meanwhile is left as it is: the steps succeed, the
    // transaction with its session commits, and Started is not written.
    if (f.Status == dao::SystemStatusFailed || f.Status == dao::SystemStatusFailing) return {};
    f.CloudId = system.CloudId;
    f.PublicIp = system.PublicIp;
    f.PrivateIp = system.PrivateIp;
    f.SetDefaultIpAddress(ctx.daos.system.settings());
    if (Status st = f.Started(*tx); !st.ok()) return st;
    log::debug().str("systemId", system.Id).msg("System ready");
    return {};
  };

  Status st = steps();
  if (!st.ok()) {
    (void)tx->rollback();
    return failurePath(ctx, system, st.error());
  }
  Status committed = tx->commit();
  if (!committed.ok()) {
    log::error().str("systemId", system.Id).err(committed.error()).msg("Cannot commit transaction");
    return failurePath(ctx, system, committed.error());
  }
  return {};
}

}  // namespace corvik::bg
