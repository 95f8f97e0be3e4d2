#pragma once
// Shared fixtures of the integration and process tests. scripts/test.sh starts a PostgreSQL and a
// Redis server for the run and exports their addresses:
//   CORVIK_TEST_PG_HOST, CORVIK_TEST_PG_PORT, CORVIK_TEST_PG_USER, CORVIK_TEST_PG_PASSWORD
//   CORVIK_TEST_REDIS_ADDRESS (host:port)
// Each test gets its own database and its own Redis key namespace, so tests never see each
// other's data.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/corvik_logs/log.h"
#include "internal/db/connect.h"

namespace corvik::testing {

// Connection parameters of the test server's maintenance database ("postgres").
db::ConnParams adminParams();
// The Redis address (host:port) of the test server.
std::string redisAddress();

// A uniquely named, freshly created database, dropped (with its sessions) on destruction.
class TestDatabase {
 public:
  explicit TestDatabase(std::string_view prefix = "corvik_test");
  // A copy of the migrated template (schema at the latest version): milliseconds instead of the
  // seconds that running every script takes.
  static std::unique_ptr<TestDatabase> migrated(std::string_view prefix = "corvik_test");
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  db::ConnParams params() const;
  // Runs SQL (several statements allowed) in this database; fails the test on error.
  void exec(const std::string& sql) const;

 private:
  struct FromTemplate {};
  TestDatabase(FromTemplate, std::string_view prefix, const std::string& templateName);
  std::string name_;
};

// The name of the migrated template database for the scripts of the source tree, creating it
// when no test process has done so yet. The name carries a digest of the scripts, so a changed
// script gives a new template; concurrent test processes build it once (advisory lock).
std::string migratedTemplateName();

// A fresh key namespace such as "corvik_test_1a2b3c4d" (no trailing colon).
std::string uniqueRedisNamespace();
// A random lowercase hex text.
std::string randomHex(size_t bytes);

// A scratch directory removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Collects log lines while alive; restores stdout logging afterwards.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // All lines joined.
  std::string text() const;
  bool contains(std::string_view needle) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace corvik::testing
