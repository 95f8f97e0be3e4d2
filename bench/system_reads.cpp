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
#include "tests/support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTarget = 0.6;
constexpr int kRounds = 5;

void execOrDie(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    fmt::print(stderr, "{}\n", PQresultErrorMessage(r));
    std::exit(1);
  }
  PQclear(r);
}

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
  execOrDie(c, R"(
    INSERT INTO users(name, email, registration_source) VALUES ('bench', 'b@x', 'ldap');
    INSERT INTO instance_types(cloud_identifier, text, price_per_hour, compute_units,
      update_version, entity_id, cloud) VALUES ('m5.large', 'Large', 1.5, 4, 1, 'it', 'aws');
    INSERT INTO images(cloud_identifier, text, version, build_number, product, update_version,
      entity_id, cloud) VALUES ('ami-1', 'Zul 1.9', '1.9', '7', 'zul', 1, 'img', 'aws');
    INSERT INTO tags(label, input_type, required) VALUES ('team', 'text', false);)");
  execOrDie(c, fmt::format(R"(
    INSERT INTO systems(owner, instance_type, image, name, status, private_ip, public_ip,
      cloud_id, object_version, ssh_auth_method, created_at)
    SELECT (SELECT id FROM users), (SELECT id FROM instance_types), (SELECT id FROM images),
      'system-' || n, CASE WHEN n % 2 = 0 THEN 299 ELSE 399 END, '10.0.' || (n / 250) || '.' ||
      (n % 250), '34.0.0.1', 'i-' || n, 2, 'custom-ssh-keys',
      now_utc() - n * interval '1 second'
    FROM generate_series(1, {}) AS n;
    INSERT INTO sessions(system, status, cost, instance_type, price_per_hour,
      instance_type_cloud_identifier, compute_units, gpu)
    SELECT id, 200, 1.25, instance_type, 1.5, 'm5.large', 4, false FROM systems;
    INSERT INTO tag_data(tag, system, value) SELECT (SELECT id FROM tags), id, 'blue'
    FROM systems;
    ANALYZE;)",
                           systems));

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
