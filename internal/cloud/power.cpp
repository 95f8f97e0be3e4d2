/*
 * Writes the record states around one cloud's start or stop callback: two updates by system id,
 * then the callback, then the final status or statuses. The first failure returns at once, so a
 * failed callback leaves the VM at Starting or Deallocating for the caller to reconcile.
 */
#include "internal/cloud/power.h"

namespace corvik::cloud {

Status startMachine(const dao::SystemDao& systems, const std::string& systemId,
                    const std::function<Status()>& start) {
  if (Status st = systems.SetVMStatusById(systemId, dao::VMStatusStarting); !st.ok()) return st;
  if (Status st = systems.SetProductStatusById(systemId, dao::ProductStatusWaitingForVM); !st.ok())
    return st;
  if (Status st = start(); !st.ok()) return st;
  if (Status st = systems.SetVMStatusById(systemId, dao::VMStatusRunning); !st.ok()) return st;
  return systems.SetProductStatusById(systemId, dao::ProductStatusWaitingForProduct);
}

Status stopMachine(const dao::SystemDao& systems, const std::string& systemId,
                   const std::function<Status()>& stop) {
  if (Status st = systems.SetVMStatusById(systemId, dao::VMStatusDeallocating); !st.ok()) return st;
  if (Status st = systems.SetProductStatusById(systemId, dao::ProductStatusVMUnavailable); !st.ok())
    return st;
  if (Status st = stop(); !st.ok()) return st;
  // The product status is not written again after stopping; it stays VMUnavailable.
  return systems.SetVMStatusById(systemId, dao::VMStatusDeallocated);
}

}  // namespace corvik::cloud
