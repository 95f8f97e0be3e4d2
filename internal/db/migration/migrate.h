#pragma once
// Database bootstrap at start-up: create the configured database when it is missing, then bring
// its schema to kLatestVersion. Each step comes in two forms: one that returns the failure (used
// by tests and by anything that wants to decide for itself) and the start-up form, which logs the
// failure as fatal and ends the process with exit status 1.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/corvik_errors/result.h"
#include "internal/db/connect.h"
#include "internal/db/migration/runner.h"
#include "internal/db/migration/source.h"

namespace corvik::db::migration {

// The schema version this program requires.
inline constexpr uint64_t kLatestVersion = 29;

// Creates the database named by params' "dbname" when it does not exist, working through the
// maintenance database "postgres" with the same login. The failure's text starts with the step
// that failed ("Cannot check if db exists: ..."); see ensureDb for the steps.
Status ensureDatabase(const ConnParams& params);

// ensureDatabase, fatal on failure: "Cannot check if db exists" (also when the server cannot be
// reached or refuses the login) or "Cannot create db", with the cause in the field `error`.
void ensureDb(const ConnParams& params);

// The runner's source over a file set; failures are wrapped "locating migration sql files".
Result<MigrationSource> getResourceDriver(const MigrationFiles& files);
// A runner bound to the source and to the database of `params`.
Result<std::unique_ptr<Migrator>> newMigrate(MigrationSource source, const ConnParams& params);

// Brings the schema to targetVersion. A dirty database is refused, and so is a step down unless
// forced. A database already at the target (also when another process got it there while this
// one waited for the lock) is a success. Failures carry the step as context: "preparing resource
// driver", "preparing to migrate DB", "getting current DB version", "migrating the database".
Status migrateDatabaseToVersion(const MigrationFiles& files, const ConnParams& params,
                                uint64_t targetVersion, bool force);

// migrateDatabaseToVersion(kLatestVersion, not forced).
Status migrateDatabaseUp(const MigrationFiles& files, const ConnParams& params);

// A failure with its contexts in the long form: the innermost text first, then each context on a
// line of its own, innermost first.
std::string extendedText(const Error& e);

namespace detail {
[[noreturn]] void fatalOpening(const Error& e);
[[noreturn]] void fatalPreparing(const Error& e);
}  // namespace detail

// Opens the service's database handle with `openHandle` (a callable returning Result<Handle>),
// migrates the schema to kLatestVersion and returns the handle. Fatal on failure: "Failed opening
// db: ..." or, after the handle has been closed (destroyed), "Failed to prepare db: ...".
template <typename OpenHandle>
auto migrateDb(const MigrationFiles& files, const ConnParams& params, OpenHandle&& openHandle)
    -> std::decay_t<decltype(openHandle().value())> {
  auto handle = std::forward<OpenHandle>(openHandle)();
  if (!handle.ok()) detail::fatalOpening(handle.error());
  Status st = migrateDatabaseUp(files, params);
  if (!st.ok()) {
    { auto closing = std::move(handle).value(); }
    detail::fatalPreparing(st.error());
  }
  return std::move(handle).value();
}

}  // namespace corvik::db::migration
