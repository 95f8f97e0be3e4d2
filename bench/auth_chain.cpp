// No-op RPC calls (GetEnabledClouds of the configuration service, which reads two settings)
// through the whole request authentication (token check, user read with limits, fresh token)
// against the same calls without it, and against the bare user read the authentication makes:
//
//   open:   the RPC server alone
//   authed: CorvikAuthHandler in front of it, with a valid token of a user with three limits
//   read:   UserDao::FindByIdWithInstanceLimits alone
//
//   tokens: ParseCorvikToken and GenerateJwtToken alone
//
// Printed: calls per second of open and authed and authed/open as a ratio, the authentication's
// cost per call beside the bare read, and the token work. Target: the token work costs at most
// 0.1 of the bare read, so the database round trips, not the tokens, set the price of a protected
// call. Five alternating rounds, the best of each counts.
//
// Usage: bench_auth_chain [calls per round]   (default 2000; the test servers of
// scripts/services.sh)

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "internal/auth/auth_handler.h"
#include "internal/db/dao/daos.h"
#include "services/v_internal/config_service.h"
#include "tests/support/test_env.h"
#include "twirp/twirp_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTarget = 0.1;
constexpr int kRounds = 5;

}  // namespace

int main(int argc, char** argv) {
  using namespace corvik;
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  testing::LogCapture quiet;
  auto tdb = testing::TestDatabase::migrated("corvik_bench");
  db::Database database(tdb->params());
  auto run = [&](const std::string& sql) {
    auto r = database.run(sql, {});
    if (!r.ok()) {
      fmt::print(stderr, "{}\n", r.error().text());
      std::exit(1);
    }
    return r.ok() && r->size() ? std::string(r->text(0, 0)) : std::string();
  };
  std::string userId =
      run("INSERT INTO users(name, email, registration_source) VALUES ('bench', 'b@x', 'ldap') "
          "RETURNING id");
  run("INSERT INTO instance_types(cloud_identifier, text, price_per_hour, compute_units, "
      "update_version, entity_id, cloud) SELECT 't' || n, 'T' || n, 1.0, n, 1, 'e' || n, 'aws' "
      "FROM generate_series(1, 3) AS n");
  run("ANALYZE");

  dao::Daos daos(database, dao::SystemSettings{});
  auth::SessionTokens tokens([] { return std::string("bench-secret-of-thirty-two-bytes-or-more"); },
                             timing::systemClock());
  std::string token = *tokens.GenerateJwtToken(userId);
  auto server =
      rpc::v_internal::newConfigServiceServer(std::make_shared<services::v_internal::ConfigService>(
          [] { return std::vector<std::string>{}; }));
  http::Handler open = twirp::asHandler(server);
  http::Handler authed =
      auth::corvikAuthHandler(twirp::asHandler(server), {.tokens = &tokens, .users = &daos.user});

  auto callRate = [&](const http::Handler& h, bool withToken) {
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      http::Request req;
      req.method = "POST";
      req.path = req.target = "/twirp/api.brisel.corvik.internal.ConfigService/GetEnabledClouds";
      req.headers.set("Content-Type", "application/json");
      if (withToken) req.headers.set("X-Corvik-Token", token);
      req.body = "{}";
      http::BufferedResponse w;
      h(req, w);
      if (w.status() != 200) {
        fmt::print(stderr, "call answered {}: {}\n", w.status(), w.body());
        std::exit(1);
      }
    }
    return calls / std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto readRate = [&] {
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      if (!daos.user.FindByIdWithInstanceLimits(userId).ok()) std::exit(1);
    }
    return calls / std::chrono::duration<double>(Clock::now() - start).count();
  };

  auto tokenRate = [&] {
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      if (!tokens.ParseCorvikToken(token).ok() || !tokens.GenerateJwtToken(userId).ok())
        std::exit(1);
    }
    return calls / std::chrono::duration<double>(Clock::now() - start).count();
  };

  double bestOpen = 0, bestAuthed = 0, bestRead = 0, bestToken = 0;
  for (int r = 0; r < kRounds; ++r) {
    bestOpen = std::max(bestOpen, callRate(open, false));
    bestAuthed = std::max(bestAuthed, callRate(authed, true));
    bestRead = std::max(bestRead, readRate());
    bestToken = std::max(bestToken, tokenRate());
  }
  double authCostUs = (1 / bestAuthed - 1 / bestOpen) * 1e6;
  double readCostUs = 1e6 / bestRead;
  double tokenCostUs = 1e6 / bestToken;
  double tokenShare = tokenCostUs / readCostUs;
  fmt::print("open calls/s:   {:.0f}\n", bestOpen);
  fmt::print("authed calls/s: {:.0f}\n", bestAuthed);
  fmt::print("authed/open:    {:.4f}\n", bestAuthed / bestOpen);
  fmt::print("authentication {:.1f} us per call; bare user read {:.1f} us\n", authCostUs,
             readCostUs);
  fmt::print("token check and issue {:.1f} us = {:.3f} of the read (target <= {:.1f}) {}\n",
             tokenCostUs, tokenShare, kTarget, tokenShare <= kTarget ? "PASS" : "MISS");
  return 0;
}
