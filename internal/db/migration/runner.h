#pragma once
// The schema-migration runner: applies the scripts of a MigrationSource to one database and keeps
// the version reached in the table `schema_migrations` (version bigint primary key, dirty boolean),
// which holds at most one row. Stored databases carry that table, so its layout and the dirty
// rule are fixed:
//
//   for each script: write (its version, dirty) -> run the whole script text as one request
//                    -> write (its version, clean)
//
// A script that fails leaves its version marked dirty; the runner refuses a dirty database until
// an operator repairs it. A script's statements run in the one implicit transaction of their
// request, so a failed script leaves no half of itself behind.
//
// Migrating holds a PostgreSQL advisory lock derived from the database name, so two processes
// never run scripts on one database at once. The version is read again once the lock is held:
// what another process did while this one waited counts, not what was seen before.

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/corvik_errors/result.h"
#include "internal/db/connect.h"
#include "internal/db/migration/source.h"

namespace corvik::db::migration {

// The content of the version table. No version: no script has run yet.
struct VersionState {
  std::optional<uint64_t> version;
  bool dirty = false;
};

enum class MigrateOutcome {
  kMigrated,
  kNoChange,  // the database was at the target version once the lock was held
};

// The advisory lock key of a database: CRC-32 of its name times a fixed salt.
int64_t advisoryLockKey(const std::string& databaseName);

class Migrator {
 public:
  // Opens the runner's own session and creates the version table when it is missing.
  static Result<std::unique_ptr<Migrator>> open(MigrationSource source, const ConnParams& params);

  Result<VersionState> version();

  // Brings the database to `target`, up or (only with allowDown) down. Down steps run the down
  // script of each version from the current one to the one after `target`, recording the version
  // they lead to. Fails, running nothing, on a dirty database, on a target or current version the
  // source does not know, and on a downgrade without allowDown.
  Result<MigrateOutcome> migrate(uint64_t target, bool allowDown);

 private:
  Migrator(MigrationSource source, PgConnPtr conn, std::string databaseName);
  Status ensureVersionTable();
  Status lock();
  void unlock();
  Status setVersion(std::optional<uint64_t> version, bool dirty);
  Status runScript(uint64_t version, Direction direction);
  Result<MigrateOutcome> migrateLocked(uint64_t target, bool allowDown);

  MigrationSource source_;
  PgConnPtr conn_;
  std::string databaseName_;
  int64_t lockKey_;
};

}  // namespace corvik::db::migration
