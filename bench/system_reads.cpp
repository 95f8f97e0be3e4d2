// Reading systems through the system statement, the post-fetch steps and both message
// conversions, against the same statement through bare libpq (every cell fetched once):
//
//   ours: SystemDao::ListAll(), then ListToProto and ListToProtoV2 of the result
//   bare: PQexecParams of the same statement, each cell's value and length read
//
// Target: our systems per second at least 0.6 of the bare rate. Each side runs five rounds,
// alternating, and the best round of each counts.
//
// Usage: bench_system_reads [systems]   (default 10000; the test server of scripts/services.sh)

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/core.h>

#include "internal/db/dao/system.h"
#include "internal/db/database.h"
#include "bench/seeded_systems.h"
#include "tests/support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTarget = 0.6;
constexpr int kRounds = 5;

}  // namespace

int main(int argc, char** argv) {
  using namespace corvik;
  int systems = argc > 1 ? std::atoi(argv[1]) : 10000;
  testing::LogCapture quiet;  // the statements' debug lines stay out of the figure's output
  auto tdb = testing::TestDatabase::migrated("corvik_bench");
  auto conn = db::connect(tdb->params());
  if (!conn.ok()) {
    fmt::print(stderr, "connect: {}\n", conn.error().text());
    return 1;
  }
  PGconn* c = conn->get();
  bench::seedSystems(c, systems);

  db::Database database(tdb->params());
  dao::SystemDao systemDao(database, dao::SystemSettings{});
  const std::string sql =
      dao::SystemDao::statement("systems.status != $1", " ORDER BY systems.created_at DESC", "");

  auto ours = [&]() -> double {
    auto start = Clock::now();
    auto list = systemDao.ListAll();
    if (!list.ok() || static_cast<int>(list->size()) != systems) {
      fmt::print(stderr, "ours: {}\n", list.ok() ? "wrong count" : list.error().text());
      std::exit(1);
    }
    auto internal = dao::SystemDao::ListToProto(*list);
    auto pub = dao::SystemDao::ListToProtoV2(*list);
    if (internal.size() != pub.size()) std::exit(1);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto bare = [&]() -> double {
    auto start = Clock::now();
    const char* params[] = {"-199"};
    PGresult* r = PQexecParams(c, sql.c_str(), 1, nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != systems) {
      fmt::print(stderr, "bare: {}\n", PQresultErrorMessage(r));
      std::exit(1);
    }
    size_t bytes = 0;
    int rows = PQntuples(r), cols = PQnfields(r);
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) {
        if (!PQgetisnull(r, i, j))
          bytes += static_cast<size_t>(PQgetlength(r, i, j)) +
                   static_cast<unsigned char>(PQgetvalue(r, i, j)[0]);
      }
    }
    PQclear(r);
    if (bytes == 0) std::exit(1);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  double bestOurs = 1e9, bestBare = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    bestBare = std::min(bestBare, bare());
    bestOurs = std::min(bestOurs, ours());
  }
  double oursRate = systems / bestOurs, bareRate = systems / bestBare;
  double ratio = oursRate / bareRate;
  fmt::print(
      "system reads: {} systems; ours {:.0f}/s (query, post-fetch, both conversions), "
      "bare libpq {:.0f}/s\n",
      systems, oursRate, bareRate);
  fmt::print("ratio {:.2f} (target >= {:.1f}): {}\n", ratio, kTarget,
             ratio >= kTarget ? "met" : "NOT met");
  return 0;
}
