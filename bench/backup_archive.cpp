// Wall time of a full backup (database, every Redis key, working directories, one zip archive)
// against the standard tools doing the same work on the same data in the same run:
//
//   pg_dump -Fc, then redis-cli --rdb, then tar of the dump, the RDB file, the working
//   directories and the configuration file
//
// Target: our time at most 1.3 times theirs. Each side runs three rounds, alternating, and the
// best round of each counts.
//
// Usage: bench_backup_archive [database MB] [redis keys]     (defaults: 1024 MB, 100000 keys)
//   PostgreSQL from CORVIK_TEST_PG_HOST/PORT/USER/PASSWORD (scripts/services.sh); a redis-server
//   of the benchmark's own on a free port, since the data set is written into it.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "backup/backup.h"
#include "internal/cache/redis.h"
#include "internal/corvik_logs/log.h"
#include "internal/db/connect.h"
#include "internal/utils/exec.h"
#include "tests/support/sockets.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr double kTarget = 1.3;
constexpr int kRounds = 3;

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

class Discard final : public corvik::log::Writer {
 public:
  corvik::Status write(std::string_view) override { return {}; }
};

bool exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s: %s\n", sql.c_str(), PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvik;
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 1024;
  const long keys = argc > 2 ? std::atol(argv[2]) : 100000;
  log::setOutputs({std::make_shared<Discard>()});

  db::ConnParams admin;
  admin.keywords = {{"host", env("CORVIK_TEST_PG_HOST", "127.0.0.1")},
                    {"port", env("CORVIK_TEST_PG_PORT", "5432")},
                    {"user", env("CORVIK_TEST_PG_USER", "postgres")},
                    {"password", env("CORVIK_TEST_PG_PASSWORD", "")},
                    {"dbname", "postgres"}};
  const std::string dbName = fmt::format("corvik_bench_backup_{}", ::getpid());
  auto adminConn = db::connect(admin);
  if (!adminConn) {
    std::fprintf(stderr, "cannot connect: %s\n", adminConn.error().text().c_str());
    return 1;
  }
  if (!exec(adminConn->get(), "CREATE DATABASE " + dbName)) return 1;

  const fs::path dir =
      fs::temp_directory_path() / fmt::format("corvik-bench-backup-{}", ::getpid());
  const fs::path work = dir / "work";
  fs::create_directories(work);

  // Our own Redis server, filled with `keys` keys.
  const int port = corvik::testing::freePort();
  std::vector<std::string> redisArgs = {
      "redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
      "--appendonly", "no", "--dir", dir.string(),
      // redis-cli --rdb would otherwise wait 5 s for more replicas
      "--repl-diskless-sync-delay", "0", "--logfile", (dir / "redis.log").string()};
  std::vector<char*> rargv;
  for (auto& a : redisArgs) rargv.push_back(a.data());
  rargv.push_back(nullptr);
  pid_t redisPid = -1;
  posix_spawnp(&redisPid, "redis-server", nullptr, nullptr, rargv.data(), environ);

  int status = 1;
  do {
    std::unique_ptr<cache::RedisConnection> redis;
    for (int i = 0; i < 200 && !redis; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      cache::RedisOptions ro;
      ro.address = fmt::format("127.0.0.1:{}", port);
      if (auto c = cache::dial(ro); c.ok()) redis = std::move(*c);
    }
    if (!redis) {
      std::fprintf(stderr, "redis-server did not start\n");
      break;
    }
    std::fprintf(stderr, "filling %ld MB of rows and %ld keys...\n", megabytes, keys);
    for (long i = 0; i < keys; i += 1000) {
      std::vector<std::vector<std::string>> cmds;
      for (long k = i; k < std::min(keys, i + 1000); ++k) {
        std::string key = fmt::format("bench:{}", k);
        switch (k % 4) {
          case 0: cmds.push_back({"SET", key, std::string(100, 'v')}); break;
          case 1: cmds.push_back({"RPUSH", key, "a", "b", "c"}); break;
          case 2: cmds.push_back({"HSET", key, "f1", "v1", "f2", "v2"}); break;
          default: cmds.push_back({"SET", key, "ttl", "EX", "86400"}); break;
        }
      }
      if (!redis->pipeline(cmds).ok()) break;
    }

    auto dbConn = db::connect(db::ConnParams(admin).with("dbname", dbName));
    if (!dbConn) break;
    // Rows of about 1 kB of hex text, which compresses about as well as real data.
    const long rows = megabytes * 1024;
    if (!exec(dbConn->get(), "CREATE TABLE bench (id bigint PRIMARY KEY, payload text)")) break;
    for (long from = 0; from < rows; from += 100000) {
      if (!exec(dbConn->get(),
                fmt::format(
                    "INSERT INTO bench SELECT i, (SELECT string_agg(md5(random()::text), '') "
                    "FROM generate_series(1, 32) WHERE i >= 0) FROM generate_series({}, {}) i",
                    from, std::min(rows, from + 100000) - 1))) {
        break;
      }
    }
    exec(dbConn->get(), "VACUUM ANALYZE bench");
    dbConn->reset();

    for (const char* d : {"assets", "terraform", "tmp", "deps", "ssh"}) {
      fs::create_directories(work / d);
      for (int i = 0; i < 20; ++i)
        std::ofstream(work / d / fmt::format("file{}", i)) << std::string(4096, 'x');
    }
    std::ofstream(work / "config.yaml") << "db: {}\n";

    backup::Options options;
    options.workDir = work;
    options.db = {admin.get("host"), admin.get("port"),    admin.get("user"), dbName,
                  "disable",         admin.get("password")};
    options.redis.address = fmt::format("127.0.0.1:{}", port);

    const utils::ChildEnv pgEnv = {{"PGPASSWORD", admin.get("password")},
                                   {"PGPORT", admin.get("port")}};
    const fs::path theirs = dir / "theirs";
    double ours = 1e9, tools = 1e9;
    bool failed = false;
    for (int round = 0; round < kRounds && !failed; ++round) {
      auto start = Clock::now();
      Status st = backup::runBackup(options, "./corvik-backup-bench", dir / "ours.xbk");
      if (!st.ok()) {
        std::fprintf(stderr, "backup failed: %s\n", st.error().text().c_str());
        failed = true;
        break;
      }
      ours = std::min(ours, seconds(start));

      fs::remove_all(theirs);
      fs::create_directories(theirs);
      start = Clock::now();
      auto dumped = utils::runCombined(
          "pg_dump",
          {"-Fc", "-h", admin.get("host"), "--user", admin.get("user"), "-f", "db.dump", dbName},
          theirs.string(), {}, nullptr, pgEnv);
      auto rdb = utils::runCombined(
          "redis-cli", {"-h", "127.0.0.1", "-p", std::to_string(port), "--rdb", "redis.rdb"},
          theirs.string(), {});
      std::vector<std::string> tarArgs = {"cf",      (dir / "theirs.tar").string(),
                                          "-C",      theirs.string(),
                                          "db.dump", "redis.rdb",
                                          "-C",      work.string(),
                                          "assets",  "terraform",
                                          "tmp",     "deps",
                                          "ssh",     "config.yaml"};
      auto tarred = utils::runCombined("tar", tarArgs, "", {});
      if (!dumped || !rdb || !tarred) {
        std::fprintf(stderr, "a tool failed\n");
        failed = true;
        break;
      }
      tools = std::min(tools, seconds(start));
      std::fprintf(stderr, "round %d: ours %.2f s, tools %.2f s\n", round + 1, ours, tools);
    }
    if (failed) break;
    const double ratio = ours / tools;
    std::printf(
        "backup of %ld MB and %ld keys: %.2f s; pg_dump + redis-cli --rdb + tar: %.2f s; "
        "ratio %.2f (target <= %.1f) %s\n",
        megabytes, keys, ours, tools, ratio, kTarget, ratio <= kTarget ? "OK" : "MISSED");
    status = 0;
  } while (false);

  if (redisPid > 0) {
    ::kill(redisPid, SIGTERM);
    waitpid(redisPid, nullptr, 0);
  }
  exec(adminConn->get(), "DROP DATABASE IF EXISTS " + dbName + " WITH (FORCE)");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
