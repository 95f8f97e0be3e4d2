#pragma once

#include "internal/corvik_errors/result.h"
#include "internal/db/database.h"

namespace corvik::healthchecks {

// Runs "SELECT 1;" on the shared handle; logs "DB health check failed" and returns the failure.
Status dbHealthCheck(db::Database& db);

}  // namespace corvik::healthchecks
