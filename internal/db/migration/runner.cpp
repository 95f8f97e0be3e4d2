/*
 * Runs schema migrations on one PostgreSQL session. Migrator::open connects, sends server notices
 * to the debug log, reads the server's database name to derive an advisory lock key, and creates
 * schema_migrations when missing. migrate takes that lock, rereads the version, and steps one
 * version at a time through the MigrationSource, writing the version table dirty before each
 * script and clean after it. The exec helpers turn libpq results into Result values held by
 * PgResultPtr, so each result is cleared on every return path.
 */
#include "internal/db/migration/runner.h"

#include <fmt/core.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "internal/corvik_logs/log.h"

namespace corvik::db::migration {
namespace {

constexpr uint32_t kLockSalt = 1486364155u;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool succeeded(const PGresult* r) {
  auto st = PQresultStatus(r);
  // An empty query counts as success, so a script holding only comments or whitespace runs without
  // error.
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
}

// Runs text that may hold several statements; the failure carries the server's message.
Result<PgResultPtr> exec(PGconn* conn, const std::string& sql) {
  // PQexec accepts several semicolon-separated statements in one string and, without explicit
  // BEGIN/COMMIT in the text, runs them as one transaction.
  PgResultPtr r(PQexec(conn, sql.c_str()));
  // A null result comes from a connection-level failure and is reported with the connection's
  // message and kUnavailable. A failed statement carries the result's message with the default
  // code.
  if (!r) return fail(trimmed(PQerrorMessage(conn)), ErrorCode::kUnavailable);
  if (!succeeded(r.get())) return fail(trimmed(PQresultErrorMessage(r.get())));
  return r;
}

Result<PgResultPtr> execParams(PGconn* conn, const std::string& sql,
                               const std::vector<std::string>& params) {
  // The pointers in values point into params, which outlives the call; parameters are sent as
  // text, with their types left to the server.
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  PgResultPtr r(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0));
  if (!r) return fail(trimmed(PQerrorMessage(conn)), ErrorCode::kUnavailable);
  if (!succeeded(r.get())) return fail(trimmed(PQresultErrorMessage(r.get())));
  return r;
}

// Scripts say "IF NOT EXISTS" often; the server's notices about that belong in the debug log,
// not on stderr where libpq would put them.
void noticeToLog(void*, const char* message) {
  log::debug().str("notice", trimmed(message)).msg("PostgreSQL notice during migration");
}

}  // namespace

int64_t advisoryLockKey(const std::string& databaseName) {
  // CRC-32 of the name's bytes. The product with kLockSalt wraps modulo 2^32 and is widened
  // through uint32_t, so the key lies in 0..4294967295 and is never negative.
  uint32_t sum =
      static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(databaseName.data()),
                                  static_cast<uInt>(databaseName.size())));
  return static_cast<int64_t>(static_cast<uint32_t>(sum * kLockSalt));
}

// lockKey_ can be computed from databaseName_ because databaseName_ is declared, and so
// initialised, before it.
Migrator::Migrator(MigrationSource source, PgConnPtr conn, std::string databaseName)
    : source_(std::move(source)),
      conn_(std::move(conn)),
      databaseName_(std::move(databaseName)),
      lockKey_(advisoryLockKey(databaseName_)) {}

Result<std::unique_ptr<Migrator>> Migrator::open(MigrationSource source, const ConnParams& params) {
  auto conn = connect(params);
  if (!conn.ok()) return conn.error();
  // Installed before the first statement, so notices from every later statement reach noticeToLog.
  PQsetNoticeProcessor(conn->get(), noticeToLog, nullptr);

  // The name the server reports, which is what every process agrees on for the lock.
  auto name = exec(conn->get(), "SELECT current_database()");
  if (!name.ok()) return name.error();
  // Row 0, column 0 of the successful result holds the name.
  std::string dbName = PQgetvalue(name->get(), 0, 0);

  // The constructor is private, so the object is made with new rather than std::make_unique.
  std::unique_ptr<Migrator> m(new Migrator(std::move(source), std::move(conn).value(), dbName));
  if (Status st = m->ensureVersionTable(); !st.ok()) return st.error();
  return m;
}

Status Migrator::ensureVersionTable() {
  auto found = exec(conn_.get(), "SELECT to_regclass('schema_migrations') IS NOT NULL");
  if (!found.ok()) return found.error();
  // to_regclass yields NULL for a missing table, so the boolean text is "t" only when the table
  // exists; in that case no lock is taken.
  if (std::string(PQgetvalue(found->get(), 0, 0)) == "t") return {};

  // Two processes creating the table at once would collide in the catalogue.
  if (Status st = lock(); !st.ok()) return st;
  // IF NOT EXISTS covers another process creating the table between the check and the lock. The
  // lock is released before the result is checked, so a failed create does not leave it held.
  auto created = exec(conn_.get(),
                      "CREATE TABLE IF NOT EXISTS schema_migrations "
                      "(version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)");
  unlock();
  if (!created.ok()) return created.error();
  return {};
}

Status Migrator::lock() {
  // pg_advisory_lock waits until the session-level lock on lockKey_ is granted; it stays held
  // until unlock or the end of the session.
  auto r = execParams(conn_.get(), "SELECT pg_advisory_lock($1)", {std::to_string(lockKey_)});
  if (!r.ok()) return Error::wrap("try lock failed", r.error());
  return {};
}

void Migrator::unlock() {
  auto r = execParams(conn_.get(), "SELECT pg_advisory_unlock($1)", {std::to_string(lockKey_)});
  if (!r.ok()) {
    // Closing the session releases the lock anyway.
    log::warn().str("database", databaseName_).err(r.error()).msg("Cannot release migration lock");
  }
}

Result<VersionState> Migrator::version() {
  auto r = exec(conn_.get(), "SELECT version, dirty FROM schema_migrations LIMIT 1");
  if (!r.ok()) return r.error();
  VersionState st;
  // An empty table means no script has run: no version, not dirty.
  if (PQntuples(r->get()) == 0) return st;
  const char* text = PQgetvalue(r->get(), 0, 0);
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  // The whole cell must be a decimal integer; empty text or trailing characters fail.
  if (end == text || *end != '\0') return fail(fmt::format("invalid schema version {}", text));
  // A negative version stands for "no version" (a dirty one is left by a step down to nothing).
  if (v >= 0) st.version = static_cast<uint64_t>(v);
  st.dirty = std::string(PQgetvalue(r->get(), 0, 1)) == "t";
  return st;
}

Status Migrator::setVersion(std::optional<uint64_t> version, bool dirty) {
  // The delete and the insert run in one transaction, so the table never holds more than one row
  // and a reader sees either the old state or the new one. A nullopt version leaves the table
  // empty.
  auto begin = exec(conn_.get(), "BEGIN");
  if (!begin.ok()) return Error::wrap("transaction start failed", begin.error());
  auto done = exec(conn_.get(), "DELETE FROM schema_migrations");
  if (done.ok() && version) {
    done = execParams(conn_.get(), "INSERT INTO schema_migrations (version, dirty) VALUES ($1, $2)",
                      {std::to_string(*version), dirty ? "true" : "false"});
  }
  if (done.ok()) done = exec(conn_.get(), "COMMIT");
  if (!done.ok()) {
    (void)exec(conn_.get(), "ROLLBACK");
    return Error::wrap("writing the version table failed", done.error());
  }
  return {};
}

Status Migrator::runScript(uint64_t version, Direction direction) {
  auto name = source_.scriptName(version, direction);
  if (!name) return {};  // nothing to run; the version table still moves
  auto text = source_.read(*name);
  if (!text.ok()) return Error::wrap(fmt::format("reading migration {}", *name), text.error());
  auto r = exec(conn_.get(), *text);
  if (!r.ok()) return Error::wrap(fmt::format("migration failed in {}", *name), r.error());
  return {};
}

Result<MigrateOutcome> Migrator::migrate(uint64_t target, bool allowDown) {
  if (Status st = lock(); !st.ok()) return st.error();
  auto out = migrateLocked(target, allowDown);
  // The lock is released whatever migrateLocked returns, and its result is passed on unchanged.
  unlock();
  return out;
}

Result<MigrateOutcome> Migrator::migrateLocked(uint64_t target, bool allowDown) {
  auto state = version();
  if (!state.ok()) return state.error();
  if (state->dirty) return fail("database inconsistent, needs manual fixing");
  // This compares an optional with target, so an empty table never equals any target and a fresh
  // database always migrates.
  if (state->version == target) return MigrateOutcome::kNoChange;

  const auto& current = state->version;
  if (current && *current > target && !allowDown) {
    return fail(fmt::format("migrating DB down has to be forced (current: {}, target: {})",
                            *current, target));
  }
  // Both the target and the current version must be known to the source, checked before anything
  // is written.
  if (!source_.has(target)) return fail(fmt::format("no migration found for version {}", target));
  if (current && !source_.has(*current)) {
    return fail(fmt::format("no migration found for version {}", *current));
  }

  if (!current || *current < target) {
    // Going up starts after the current version, or at the source's first version when none is
    // recorded. With versions {1, 2, 5}, current 2 and target 5, only 5 runs. A failure returns at
    // once and leaves the last written version in place, dirty when its script failed.
    std::optional<uint64_t> v = current ? source_.next(*current) : source_.first();
    for (; v && *v <= target; v = source_.next(*v)) {
      if (Status st = setVersion(*v, true); !st.ok()) return st.error();
      if (Status st = runScript(*v, Direction::kUp); !st.ok()) return st.error();
      if (Status st = setVersion(*v, false); !st.ok()) return st.error();
    }
    return MigrateOutcome::kMigrated;
  }

  // Going down runs each version's down script and records the version before it; the target's own
  // down script never runs. With {1, 2, 5}, current 5 and target 1: 5 runs down and 2 is recorded,
  // then 2 runs down and 1 is recorded. At the first version prev is empty, so the table is
  // emptied and the loop stops.
  for (uint64_t v = *current; v > target;) {
    std::optional<uint64_t> to = source_.prev(v);
    if (Status st = setVersion(to, true); !st.ok()) return st.error();
    if (Status st = runScript(v, Direction::kDown); !st.ok()) return st.error();
    if (Status st = setVersion(to, false); !st.ok()) return st.error();
    if (!to) break;
    v = *to;
  }
  return MigrateOutcome::kMigrated;
}

}  // namespace corvik::db::migration
