// SystemService/List over JSON, through the RPC transport in the process, for a user with 1,000
// systems and 16 concurrent clients, against pgbench running the same system statement with the
// same concurrency on the same database.
//
//   ours: POST /twirp/ai.brisel.corvik.v2.SystemService/List with "{}", calls per second
//   pgbench: the systems statement of the listing, transactions per second
//
// Target: our calls per second at least 0.5 of pgbench's rate.
//
// Usage: bench_system_list [seconds]   (default 5; the test server of scripts/services.sh)

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench/seeded_systems.h"
#include "internal/corvik_server/http.h"
#include "internal/db/dao/daos.h"
#include "internal/db/database.h"
#include "services/v2/system_service.h"
#include "tests/support/test_env.h"
#include "work/recording_enqueuer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTarget = 0.5;
constexpr int kClients = 16;
constexpr int kSystems = 1000;

}  // namespace

int main(int argc, char** argv) {
  using namespace corvik;
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  testing::LogCapture quiet;
  auto tdb = testing::TestDatabase::migrated("corvik_bench");
  auto conn = db::connect(tdb->params());
  if (!conn.ok()) {
    fmt::print(stderr, "connect: {}\n", conn.error().text());
    return 1;
  }
  PGconn* c = conn->get();
  bench::seedSystems(c, kSystems);
  PGresult* idRes = PQexec(c, "SELECT id FROM users");
  std::string userId = PQgetvalue(idRes, 0, 0);
  PQclear(idRes);

  // ---- ours ----
  db::Database database(tdb->params(), db::PoolOptions{.maxIdle = kClients});
  dao::Daos daos(database, dao::SystemSettings{});
  work::RecordingEnqueuer enqueuer;
  auto server = rpc::v2::newSystemServiceServer(
      std::make_shared<services::v2::SystemService>(daos, enqueuer, nullptr));
  auto user = daos.user.FindByIdWithInstanceLimits(userId);
  if (!user.ok()) {
    fmt::print(stderr, "user: {}\n", user.error().text());
    return 1;
  }
  request::Caller caller{user->Id, user->Name, user->Email, user->Role, user->Status, {}};
  for (const auto& l : user->InstanceTypeLimits) {
    caller.instanceTypeLimits.push_back({l.UserInstanceTypeLimitId, l.InstanceTypeId, l.Text, l.GPU,
                                         l.Limit, l.DefaultLimit, l.SystemCount,
                                         l.UsingDefaultLimit, l.Cloud});
  }
  auto callOnce = [&]() -> bool {
    http::Request req;
    req.method = "POST";
    req.path = "/twirp/ai.brisel.corvik.v2.SystemService/List";
    req.headers.set("Content-Type", "application/json");
    req.body = "{}";
    req.context.setCaller(caller);
    http::BufferedResponse w;
    server->serveHTTP(req, w);
    return w.status() == 200 && w.body().size() > static_cast<size_t>(kSystems) * 100;
  };
  if (!callOnce()) {
    fmt::print(stderr, "List did not answer with the systems\n");
    return 1;
  }
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false};
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (Clock::now() < deadline) {
        if (!callOnce()) failed = true;
        ++calls;
      }
    });
  }
  for (auto& t : clients) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    fmt::print(stderr, "a call failed\n");
    return 1;
  }
  double oursRate = static_cast<double>(calls) / elapsed;

  // ---- pgbench ----
  testing::TempDir dir;
  std::string script = (dir.path() / "list.sql").string();
  std::ofstream(script) << dao::SystemDao::statement(
                               "systems.status != -199 AND systems.owner = '" + userId + "'",
                               " ORDER BY systems.created_at DESC", "")
                        << ";\n";
  // pgbench reaches the same database through libpq's environment.
  const std::pair<const char*, const char*> env[] = {{"host", "PGHOST"},
                                                     {"port", "PGPORT"},
                                                     {"user", "PGUSER"},
                                                     {"password", "PGPASSWORD"},
                                                     {"dbname", "PGDATABASE"}};
  for (const auto& [key, var] : env) {
    std::string v = tdb->params().get(key);
    if (!v.empty()) setenv(var, v.c_str(), 1);
  }
  std::string command =
      fmt::format("pgbench -n -c {} -j {} -T {} -f {} 2>&1", kClients, kClients, seconds, script);
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(tps = ([0-9.]+))"))) {
    fmt::print(stderr, "pgbench: {}\n", out);
    return 1;
  }
  double pgRate = std::stod(m[1]);

  double ratio = oursRate / pgRate;
  fmt::print(
      "SystemService/List, {} systems, {} clients: ours {:.0f} calls/s (JSON, transport "
      "in process), pgbench {:.0f} tps\n",
      kSystems, kClients, oursRate, pgRate);
  fmt::print("ratio {:.2f} (target >= {:.1f}): {}\n", ratio, kTarget,
             ratio >= kTarget ? "met" : "NOT met");
  return 0;
}
