#pragma once
// The periodic systems check: keeps every system's stored machine state in step with the cloud,
// stops started systems idle past their deadline (and pushes the deadline of busy ones), and
// schedules the machine stop of failed systems whose machine still runs.

#include <functional>
#include <string>

#include "internal/bg/system_jobs.h"
#include "internal/corvik_errors/result.h"
#include "internal/db/dao/system.h"

namespace corvik::db {
class Database;
}
namespace corvik::dao {
struct Daos;
}
namespace corvik::work {
class Enqueuer;
}

namespace corvik::bg {

struct SystemsCheck {
  db::Database& db;
  dao::Daos& daos;
  work::Enqueuer& enqueuer;
  SystemJobOptions jobs;  // the cloud and product operations

  // One pass over every system not terminated, in list order; per-system failures are logged
  // where they arise and never end the pass. A pass whose `stopping` turns true ends before the
  // next system: the process is shutting down, and the next start checks them all again.
  void run(const std::function<bool()>& stopping = [] { return false; }) const;

  // Syncs the machine state; an unknown state records a warning alert and asks for its mail.
  Status execVMStatusSync(dao::SystemDO& system) const;
  // A started system: stops it when idle past its deadline, else pushes a busy one's deadline.
  Status execIdleCheck(dao::SystemDO& system, const std::string& sessionId) const;
  // A failed system with a machine that still runs: stopping, and its machine stop enqueued.
  Status execFailedSystemVMStop(dao::SystemDO& system) const;
};

}  // namespace corvik::bg
