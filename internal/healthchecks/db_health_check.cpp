/*
 * Probes the database with a trivial query; a failure is logged with its error and returned
 * unchanged.
 */
#include "internal/healthchecks/db_health_check.h"

#include "internal/corvik_logs/log.h"

namespace corvik::healthchecks {

Status dbHealthCheck(db::Database& db) {
  auto rows = db.run("SELECT 1;", {});
  if (!rows.ok()) {
    log::error().err(rows.error()).msg("DB health check failed");
    return rows.error();
  }
  return {};
}

}  // namespace corvik::healthchecks
