/*
 * Implements the shared test fixtures: it reads the server settings from environment variables,
 * creates and drops throwaway PostgreSQL databases, builds one migrated template per digest of the
 * migration scripts, and makes scratch directories, Redis namespaces and a log sink. Every random
 * name comes from one mutex-guarded generator. TestDatabase::migrated depends on
 * migratedTemplateName, which caches its answer per process and serializes template building
 * across processes with a PostgreSQL advisory lock. LogCapture installs its sink as the only log
 * output while alive and sets an empty output list when destroyed.
 */
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include "internal/db/migration/migrate.h"

namespace corvik::testing {
namespace {

// A missing or empty variable throws, so a run outside the prepared environment fails with this
// hint instead of connecting with blank settings.
std::string env(const char* name) {
  const char* v = getenv(name);
  if (!v || !*v) {
    throw std::runtime_error(std::string("environment variable ") + name +
                             " is not set: run the tests through scripts/test.sh (or source "
                             "scripts/services.sh first)");
  }
  return v;
}

// Opens a fresh connection for each call. The error text is copied before PQclear frees the
// result, and any status other than command or tuples OK throws with that text and the SQL.
void execOn(const db::ConnParams& params, const std::string& sql) {
  auto conn = db::connect(params);
  if (!conn.ok()) throw std::runtime_error("connect: " + conn.error().text());
  PGresult* res = PQexec(conn->get(), sql.c_str());
  auto status = PQresultStatus(res);
  std::string err = PQresultErrorMessage(res);
  PQclear(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("SQL failed: " + err + " in: " + sql);
  }
}

}  // namespace

// Every session opened with these parameters has TLS disabled and its time zone set to UTC.
db::ConnParams adminParams() {
  db::ConnParams p;
  p.keywords = {
      {"host", env("CORVIK_TEST_PG_HOST")},
      {"port", env("CORVIK_TEST_PG_PORT")},
      {"user", env("CORVIK_TEST_PG_USER")},
      {"password", env("CORVIK_TEST_PG_PASSWORD")},
      {"dbname", "postgres"},
      {"sslmode", "disable"},
      {"options", "-c TimeZone=UTC"},
  };
  return p;
}

std::string redisAddress() {
  return env("CORVIK_TEST_REDIS_ADDRESS");
}

// Writes each random byte as two hex digits, so randomHex(6) gives 12 characters. The seed mixes
// in the pid so parallel test processes differ, and the mutex serializes use of the shared
// generator.
std::string randomHex(size_t bytes) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}() ^ static_cast<uint64_t>(getpid())};
  static constexpr char kHex[] = "0123456789abcdef";
  std::lock_guard lock(mu);
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rng() & 0xff);
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// The name is the prefix, an underscore and 12 hex digits. It is quoted as an identifier in the
// SQL.
TestDatabase::TestDatabase(std::string_view prefix)
    : name_(std::string(prefix) + "_" + randomHex(6)) {
  execOn(adminParams(), "CREATE DATABASE " + db::quoteIdentifier(name_));
}

TestDatabase::TestDatabase(FromTemplate, std::string_view prefix, const std::string& templateName)
    : name_(std::string(prefix) + "_" + randomHex(6)) {
  execOn(adminParams(), "CREATE DATABASE " + db::quoteIdentifier(name_) + " TEMPLATE " +
                            db::quoteIdentifier(templateName));
}

// Uses new because the tagged constructor is private and std::make_unique could not reach it.
std::unique_ptr<TestDatabase> TestDatabase::migrated(std::string_view prefix) {
  return std::unique_ptr<TestDatabase>(
      new TestDatabase(FromTemplate{}, prefix, migratedTemplateName()));
}

std::string migratedTemplateName() {
  static std::mutex mu;
  static std::string cached;
  std::lock_guard lock(mu);
  // An empty cache means not yet built. A throw below leaves it empty, so the next call tries
  // again.
  if (!cached.empty()) return cached;

  auto files = db::migration::directoryFiles(CORVIK_MIGRATION_DIR);
  auto names = files.names();
  // Sorting makes the digest independent of the order in which the directory lists its files.
  std::sort(names.begin(), names.end());
  uint64_t digest = 1469598103934665603ULL;  // FNV-1a over names and contents
  auto mix = [&digest](std::string_view bytes) {
    for (unsigned char c : bytes) {
      digest ^= c;
      digest *= 1099511628211ULL;
    }
  };
  for (const auto& n : names) {
    auto text = files.read(n);
    if (!text.ok()) throw std::runtime_error("read " + n + ": " + text.error().text());
    mix(n);
    mix(*text);
  }
  std::string name =
      fmt::format("corvik_template_v{}_{:016x}", db::migration::kLatestVersion, digest);

  auto conn = db::connect(adminParams());
  if (!conn.ok()) throw std::runtime_error("connect: " + conn.error().text());
  // Returns the row count for a query and 0 for a command. It throws on any other status.
  auto run = [&](const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* res = PQexecParams(conn->get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    auto status = PQresultStatus(res);
    std::string err = PQresultErrorMessage(res);
    int rows = status == PGRES_TUPLES_OK ? PQntuples(res) : 0;
    PQclear(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error("SQL failed: " + err + " in: " + sql);
    }
    return rows;
  };
  // Test processes run in parallel; one builds the template, the others wait for it.
  const std::string lockKey = std::to_string(static_cast<int64_t>(digest >> 1));
  run("SELECT pg_advisory_lock($1::bigint)", {lockKey});
  try {
    // Checked again only under the lock, because another process may have finished the template
    // while this one waited.
    if (run("SELECT 1 FROM pg_database WHERE datname = $1", {name}) == 0) {
      // Built under another name and renamed when complete, so a half-made template is never used.
      std::string building = name + "_building_" + randomHex(3);
      run("CREATE DATABASE " + db::quoteIdentifier(building));
      Status st = db::migration::migrateDatabaseUp(files, adminParams().with("dbname", building));
      if (!st.ok()) {
        // FORCE ends any sessions still open on the half-migrated database so the drop is not
        // blocked.
        run("DROP DATABASE IF EXISTS " + db::quoteIdentifier(building) + " WITH (FORCE)");
        throw std::runtime_error("migrating the template: " + st.error().text());
      }
      // The migration's own session may still be on its way out; renaming needs it gone.
      for (int attempt = 0;; ++attempt) {
        try {
          run("ALTER DATABASE " + db::quoteIdentifier(building) + " RENAME TO " +
              db::quoteIdentifier(name));
          break;
        } catch (const std::runtime_error&) {
          // Up to 51 attempts 100 ms apart, about five seconds, before the last error is rethrown.
          if (attempt >= 50) throw;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    }
  } catch (...) {
    // Releases the lock on every failure path before rethrowing, so that other processes are not
    // left waiting.
    run("SELECT pg_advisory_unlock($1::bigint)", {lockKey});
    throw;
  }
  run("SELECT pg_advisory_unlock($1::bigint)", {lockKey});
  cached = name;
  return cached;
}

// Errors are reported as a test failure, because throwing from a destructor would terminate the
// run. FORCE ends the sessions that tests left open.
TestDatabase::~TestDatabase() {
  try {
    execOn(adminParams(),
           "DROP DATABASE IF EXISTS " + db::quoteIdentifier(name_) + " WITH (FORCE)");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

db::ConnParams TestDatabase::params() const {
  return adminParams().with("dbname", name_);
}

void TestDatabase::exec(const std::string& sql) const {
  execOn(params(), sql);
}

std::string uniqueRedisNamespace() {
  return "corvik_test_" + randomHex(4);
}

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / ("corvik_test_" + randomHex(6));
  std::filesystem::create_directories(base);
  path_ = base;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, including when the directory is
  // already gone.
  std::filesystem::remove_all(path_, ec);
}

// Shared by the capture and the logging outputs. The mutex guards lines against writers on other
// threads.
struct LogCapture::Sink : log::Writer {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  Status write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {};
  }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  log::setOutputs({sink_});
}
LogCapture::~LogCapture() {
  log::setOutputs({});
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

// Lines are joined without separators, so contains searches the concatenation of all lines.
std::string LogCapture::text() const {
  std::string out;
  for (const auto& l : lines()) out += l;
  return out;
}

bool LogCapture::contains(std::string_view needle) const {
  return text().find(needle) != std::string::npos;
}

}  // namespace corvik::testing
