#pragma once
// What the records say while a system's machine is started or stopped, the same in every cloud:
// the cloud's own request and wait run in between. Each returns the first failure as it is and
// goes no further; the caller reconciles the records with the machine.

#include <functional>
#include <string>

#include "internal/corvik_errors/result.h"
#include "internal/db/dao/system.h"

namespace corvik::cloud {

// VM starting and product waiting for it; `start`; VM running and product awaited.
Status startMachine(const dao::SystemDao& systems, const std::string& systemId,
                    const std::function<Status()>& start);
// VM deallocating and product unavailable; `stop`; VM deallocated.
Status stopMachine(const dao::SystemDao& systems, const std::string& systemId,
                   const std::function<Status()>& stop);

}  // namespace corvik::cloud
