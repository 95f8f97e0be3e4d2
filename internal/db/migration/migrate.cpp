/*
 * Prepares a PostgreSQL database for the program. ensureDatabase creates the configured database
 * through the maintenance database when it is missing. migrateDatabaseToVersion opens a
 * MigrationSource and a Migrator and drives the schema to a target version, refusing dirty
 * databases and unforced downgrades before the runner takes its lock. Failures travel as Error
 * chains built with Error::wrap; contextOf strips a cause's text back off a wrapped message, and
 * extendedText and the fatal helpers turn such a chain into one line per context, innermost first.
 */
#include "internal/db/migration/migrate.h"

#include <fmt/core.h>

#include <vector>

#include "internal/corvik_logs/log.h"

namespace corvik::db::migration {
namespace {

constexpr const char* kCannotCheck = "Cannot check if db exists";
constexpr const char* kCannotCreate = "Cannot create db";

// The context that Error::wrap put in front of the cause's text.
std::string contextOf(const Error& e) {
  // Without a cause the whole text is the context. With one, the wrapped text should end in ": "
  // plus the cause's text: "Cannot create db: permission denied" over cause "permission denied"
  // gives "Cannot create db". A text that does not end that way is returned whole.
  const Error* cause = e.cause();
  if (!cause) return e.text();
  const std::string suffix = ": " + cause->text();
  const std::string& text = e.text();
  if (text.size() >= suffix.size() &&
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return text.substr(0, text.size() - suffix.size());
  }
  return text;
}

}  // namespace

Status ensureDatabase(const ConnParams& params) {
  const std::string dbName = params.get("dbname");

  // libpq opens and reaches the server in one step, so a server that cannot be reached or that
  // refuses the login shows up as a failed existence check.
  log::info().msg("Check if db exists");
  // Connects to "postgres" with the same login, because the named database may not exist yet and
  // so cannot be the one connected to.
  auto conn = connect(params.with("dbname", "postgres"));
  if (!conn.ok()) return Error::wrap(kCannotCheck, conn.error());

  // The name goes in as a bind parameter, so it is never spliced into the query text.
  const char* values[] = {dbName.c_str()};
  PGresult* r = PQexecParams(conn->get(), "SELECT datname FROM pg_database WHERE datname = $1", 1,
                             nullptr, values, nullptr, nullptr, 0);
  bool ok = r && PQresultStatus(r) == PGRES_TUPLES_OK;
  // A null result means libpq produced none, so the message comes from the connection instead of
  // the result. Trailing newlines and spaces are then dropped so the wrapped text stays on one
  // line.
  std::string err = ok ? "" : (r ? PQresultErrorMessage(r) : PQerrorMessage(conn->get()));
  int rows = ok ? PQntuples(r) : 0;
  PQclear(r);
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  if (!ok) return Error::wrap(kCannotCheck, Error(err));
  // Any matching row means the database exists and nothing is created.
  if (rows > 0) return {};

  log::info().msg("DB does not exist, create it now");
  // CREATE DATABASE takes no bind parameters, so the name is quoted with quoteIdentifier and
  // spliced into the statement.
  const std::string create = "CREATE DATABASE " + quoteIdentifier(dbName);
  r = PQexec(conn->get(), create.c_str());
  ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
  err = ok ? "" : (r ? PQresultErrorMessage(r) : PQerrorMessage(conn->get()));
  PQclear(r);
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  if (!ok) return Error::wrap(kCannotCreate, Error(err));
  return {};
}

void ensureDb(const ConnParams& params) {
  Status st = ensureDatabase(params);
  if (st.ok()) return;
  // The fatal log carries the innermost cause as its error and the wrapping context, such as
  // "Cannot check if db exists", as its message. An unwrapped error is used for both.
  const Error& cause = st.error().cause() ? *st.error().cause() : st.error();
  log::fatal().err(cause).msg(contextOf(st.error()));
}

Result<MigrationSource> getResourceDriver(const MigrationFiles& files) {
  auto src = MigrationSource::open(files);
  if (!src.ok()) return Error::wrap("locating migration sql files", src.error());
  return src;
}

Result<std::unique_ptr<Migrator>> newMigrate(MigrationSource source, const ConnParams& params) {
  return Migrator::open(std::move(source), params);
}

Status migrateDatabaseToVersion(const MigrationFiles& files, const ConnParams& params,
                                uint64_t targetVersion, bool force) {
  auto source = getResourceDriver(files);
  if (!source.ok()) return Error::wrap("preparing resource driver", source.error());

  auto runner = newMigrate(std::move(source).value(), params);
  if (!runner.ok()) return Error::wrap("preparing to migrate DB", runner.error());
  Migrator& m = **runner;

  auto state = m.version();
  if (!state.ok()) return Error::wrap("getting current DB version", state.error());
  // An empty version table counts as version 0, so a target of 0 on a fresh database needs no
  // migration.
  const uint64_t current = state->version.value_or(0);
  // This check runs before the runner takes the lock; migrateLocked checks the dirty flag again
  // once it holds it.
  if (state->dirty) return fail("database inconsistent, needs manual fixing");

  if (current == targetVersion) {
    log::info().msgf("Database at the target version {}, no migration needed.", current);
    return {};
  }
  // A step down is refused here unless forced; force is also passed on to the runner as allowDown.
  if (targetVersion < current && !force) {
    return fail(fmt::format("migrating DB down has to be forced (current: {}, target: {})", current,
                            targetVersion));
  }

  log::info().msgf("Migrating DB from version {} to {}", current, targetVersion);
  auto outcome = m.migrate(targetVersion, force);
  if (!outcome.ok()) return Error::wrap("migrating the database", outcome.error());
  if (*outcome == MigrateOutcome::kNoChange) {
    // Another process finished the same migration while this one waited for the lock.
    log::info().msgf("Database at the target version {}, no migration needed.", targetVersion);
  }
  return {};
}

Status migrateDatabaseUp(const MigrationFiles& files, const ConnParams& params) {
  return migrateDatabaseToVersion(files, params, kLatestVersion, false);
}

std::string extendedText(const Error& e) {
  std::vector<const Error*> chain;
  // chain[0] is e and chain.back() the innermost cause. "migrating the database" over "migration
  // failed in 3_x.up.sql" over "syntax error" gives the lines "syntax error", "migration failed in
  // 3_x.up.sql", "migrating the database".
  for (const Error* p = &e; p; p = p->cause()) chain.push_back(p);
  std::string out = chain.back()->text();
  // Starting at size-1 and testing i-- > 0 visits size-2 down to 0 without unsigned wrap-around; a
  // one-element chain adds nothing.
  for (size_t i = chain.size() - 1; i-- > 0;) {
    out += '\n';
    out += contextOf(*chain[i]);
  }
  return out;
}

namespace detail {

void fatalOpening(const Error& e) {
  log::fatal().msgf("Failed opening db: {}", extendedText(e));
}

void fatalPreparing(const Error& e) {
  log::fatal().msgf("Failed to prepare db: {}", extendedText(e));
}

}  // namespace detail

}  // namespace corvik::db::migration
