#include "internal/bg/systems_check.h"

#include <optional>

#include "internal/corvik_logs/log.h"
#include "internal/db/dao/daos.h"
#include "internal/db/dao/notification.h"
#include "internal/mailing/enqueue.h"
#include "internal/product/adapters.h"
#include "work/enqueuer.h"

namespace corvik::bg {
namespace {

// The in-progress session of a started system, read in a short transaction of its own: its id,
// or empty when there is none. A failed read is logged and the idle check goes on without a
// session. No value when the transaction cannot even begin: the database is not answering, and a
// product judged without its session may look idle, so the idle check waits for the next pass.
std::optional<std::string> currentSessionId(const SystemsCheck& c, const dao::SystemDO& s) {
  auto tx = c.db.begin();
  if (!tx.ok()) {
    log::error()
        .str("systemId", s.Id)
        .err(tx.error())
        .msg("Cannot begin transaction, idle check skipped");
    return std::nullopt;
  }
  auto session = dao::FindCurrentSession(s, *tx, c.daos.session);
  if (!session.ok()) {
    (void)tx->rollback();
    log::error().str("systemId", s.Id).err(session.error()).msg("Cannot read current session");
    return std::string();
  }
  (void)tx->commit();
  return session->has_value() ? (*session)->Id : std::string();
}

}  // namespace

void SystemsCheck::run(const std::function<bool()>& stopping) const {
  log::debug().msg("Executing periodic systems check");
  auto systems = daos.system.ListAll();
  if (!systems.ok()) {
    log::error().err(systems.error()).msg("Cannot list systems");
    return;
  }
  size_t checked = 0;
  for (dao::SystemDO& s : *systems) {
    if (stopping()) {
      log::info()
          .u64("checked", checked)
          .u64("systems", systems->size())
          .msg("Periodic systems check ended early: shutting down");
      return;
    }
    ++checked;
    if (!s.InTransition) (void)execVMStatusSync(s);
    if (s.Status == dao::SystemStatusStarted) {
      if (auto sessionId = currentSessionId(*this, s)) (void)execIdleCheck(s, *sessionId);
    } else if (s.Status == dao::SystemStatusFailed &&
               s.VMStatus.value != dao::VMStatusDeallocated &&
               s.VMStatus.value != dao::VMStatusTerminated) {
      (void)execFailedSystemVMStop(s);
    }
  }
}

Status SystemsCheck::execVMStatusSync(dao::SystemDO& s) const {
  if (!jobs.cloud) return Error("cloud operations are not configured");
  auto synced = jobs.cloud->SyncVMStatus(cloud::Deadline::none(), s);
  // The decisions below read the state just synced; a failed sync leaves the listed one.
  if (!synced.error) s.VMStatus = synced.status;
  if (synced.status != dao::VMStatusUnknown) return {};
  auto alert = daos.alert.Create(&s, dao::SeverityWarning, "Unable to sync VM state.",
                                 synced.error ? synced.error->text() : std::string());
  if (!alert.ok()) return alert.error();
  return mailing::EnqueueJob(enqueuer, daos.system.settings().mailing, s.Id,
                             dao::NotificationTypeVMStatusUnknown);
}

Status SystemsCheck::execIdleCheck(dao::SystemDO& s, const std::string& sessionId) const {
  if (s.IdleTimeoutInterval == dao::IdleTimeoutDisabledInterval) {
    log::debug().str("systemId", s.Id).msg("Idle timeout is disabled for this system");
    return {};
  }
  log::debug().str("systemId", s.Id).msg("Check if this system is idle");
  if (!jobs.product) return Error("product adapter is not configured");
  auto idle = jobs.product->IsIdle(s, sessionId);
  if (!idle.ok()) return idle.error();
  if (!*idle) return daos.system.UpdateIdleTimeout(s.Id);
  if (!s.IdleTimeoutReached()) {
    log::info().str("systemId", s.Id).msg("Timeout not yet reached");
    return {};
  }
  return daos.system.StopById(enqueuer, s.Id);
}

Status SystemsCheck::execFailedSystemVMStop(dao::SystemDO& s) const {
  log::info().str("systemId", s.Id).msg("Failed system with running VM, trying to stop");
  if (!s.CloudId) {
    if (!jobs.cloud) return Error("cloud operations are not configured");
    auto id = jobs.cloud->EnsureCloudId(s);
    if (!id.ok()) return id.error();
    s.CloudId = *id;
  }
  if (!s.CloudId) {
    Error e("cannot obtain valid cloud id");
    log::error().str("systemId", s.Id).err(e).msg("Cannot stop VM");
    return e;
  }
  if (Status st = daos.system.StoppingById(s.Id); !st.ok()) return st;
  auto queued = enqueuer.enqueueUnique("failed_system_deallocate_vm", work::Q{{"systemId", s.Id}});
  if (!queued.ok()) {
    log::error().str("systemId", s.Id).err(*queued.error).msg("Cannot schedule system stop");
    (void)daos.system.FailAndNotify(enqueuer, s, queued.error->text());
    return *queued.error;
  }
  return {};
}

}  // namespace corvik::bg
