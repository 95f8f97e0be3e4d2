#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>


namespace corvik::testing {
namespace {

std::string env(const char* name) {
  const char* v = getenv(name);
  if (!v || !*v) {
    throw std::runtime_error(std::string("environment variable ") + name +
                             " is not set: run the tests through scripts/test.sh (or source "
                             "scripts/services.sh first)");
  }
  return v;
}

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

std::string redisAddress() { return env("CORVIK_TEST_REDIS_ADDRESS"); }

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

TestDatabase::TestDatabase(std::string_view prefix)
    : name_(std::string(prefix) + "_" + randomHex(6)) {
  execOn(adminParams(), "CREATE DATABASE " + db::quoteIdentifier(name_));
}

TestDatabase::~TestDatabase() {
  try {
    execOn(adminParams(), "DROP DATABASE IF EXISTS " + db::quoteIdentifier(name_) + " WITH (FORCE)");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

db::ConnParams TestDatabase::params() const { return adminParams().with("dbname", name_); }

void TestDatabase::exec(const std::string& sql) const { execOn(params(), sql); }

std::string uniqueRedisNamespace() { return "corvik_test_" + randomHex(4); }

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / ("corvik_test_" + randomHex(6));
  std::filesystem::create_directories(base);
  path_ = base;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

struct LogCapture::Sink : log::Writer {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  Status write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {};
  }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::setOutputs({sink_}); }
LogCapture::~LogCapture() { log::setOutputs({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& l : lines()) out += l;
  return out;
}

bool LogCapture::contains(std::string_view needle) const {
  return text().find(needle) != std::string::npos;
}

}  // namespace corvik::testing
