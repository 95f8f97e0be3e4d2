// Unpipelined PING latency of the project's Redis client, against redis-benchmark on the same
// server in the same run, both with one connection and one request in flight:
//
//   redis-benchmark -P 1 -c 1 -t ping -n <requests>   (its PING_MBULK p50)
//   one dialled connection, command({"PING"}) in a loop at redis-benchmark's rate of the same
//   round (the next call waits, spinning, for its turn), each call timed
//
// Target: our p50 at most 1.2 times redis-benchmark's. Each side runs three rounds, alternating,
// and the best round of each counts.
// Run both on one core (taskset -c N bench_redis_ping_latency; redis-benchmark inherits it) so
// that neither side gets a faster core or an idle one.
//
// Usage: bench_redis_ping_latency [host:port] [requests]
//   the address defaults to CORVIK_TEST_REDIS_ADDRESS (scripts/services.sh), then 127.0.0.1:6379.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "internal/cache/redis.h"

namespace {

constexpr double kTarget = 1.2;

struct Args {
  std::string host = "127.0.0.1";
  std::string port = "6379";
  long requests = 200'000;
};

struct Figures {
  double rps = -1;
  double p50Ms = -1;
  double avgMs = -1;  // beside the p50: redis-benchmark's p50 comes from a coarse histogram
};

// redis-benchmark's PING_MBULK line (the multi-bulk form our client sends).
Figures redisBenchmark(const Args& a) {
  std::string cmd = fmt::format("redis-benchmark -h {} -p {} -P 1 -c 1 -t ping -n {} -q --csv 2>&1",
                                a.host, a.port, a.requests);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char line[512];
  Figures f;
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    if (s.rfind("\"PING_MBULK\",", 0) != 0) continue;
    // "test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms",...
    std::vector<double> cols;
    size_t at = 0;
    while ((at = s.find(",\"", at)) != std::string::npos) {
      at += 2;
      cols.push_back(std::atof(s.c_str() + at));
    }
    if (cols.size() >= 4) f = {cols[0], cols[3], cols[1]};
  }
  if (pclose(p) != 0) return {};
  return f;
}

// `rate`: requests per second to keep to (0: as fast as the replies come).
Figures ourClient(const Args& a, double rate) {
  corvik::cache::RedisOptions o;
  o.address = a.host + ":" + a.port;
  auto conn = corvik::cache::dial(o);
  if (!conn) {
    fmt::print(stderr, "dial: {}\n", conn.error().text());
    return {};
  }
  const std::vector<std::string> ping{"PING"};
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(a.requests));
  const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(rate > 0 ? 1.0 / rate : 0.0));
  auto start = std::chrono::steady_clock::now();
  auto turn = start;
  for (long i = 0; i < a.requests; ++i) {
    while (std::chrono::steady_clock::now() < turn) {
    }
    turn += gap;
    auto t0 = std::chrono::steady_clock::now();
    auto r = (*conn)->command(ping);
    auto t1 = std::chrono::steady_clock::now();
    if (!r || r->str != "PONG") return {};
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double sum = 0;
  for (double m : micros) sum += m;
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  return {static_cast<double>(a.requests) / secs, micros[micros.size() / 2] / 1000.0,
          sum / static_cast<double>(micros.size()) / 1000.0};
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  std::string address;
  if (argc > 1) {
    address = argv[1];
  } else if (const char* env = std::getenv("CORVIK_TEST_REDIS_ADDRESS")) {
    address = env;
  }
  if (!address.empty()) {
    auto colon = address.rfind(':');
    a.host = address.substr(0, colon);
    a.port = address.substr(colon + 1);
  }
  if (argc > 2) a.requests = std::atol(argv[2]);

  Figures theirs{-1, 1e9, -1}, ours{-1, 1e9, -1};
  for (int round = 0; round < 3; ++round) {
    Figures t = redisBenchmark(a);
    Figures o = ourClient(a, t.rps);
    if (t.p50Ms < 0 || o.p50Ms < 0) {
      fmt::print(stderr, "round {} failed\n", round);
      return 1;
    }
    fmt::print(
        "round {}: redis-benchmark p50 {:.4f} ms (mean {:.4f}) at {:.0f} req/s, client p50 "
        "{:.4f} ms (mean {:.4f}) at {:.0f} req/s\n",
        round, t.p50Ms, t.avgMs, t.rps, o.p50Ms, o.avgMs, o.rps);
    if (t.p50Ms < theirs.p50Ms) theirs = t;
    if (o.p50Ms < ours.p50Ms) ours = o;
  }
  double ratio = ours.p50Ms / theirs.p50Ms;
  fmt::print("redis_ping_latency: {} unpipelined requests per round, one connection\n", a.requests);
  fmt::print(
      "redis_ping_latency: client p50 {:.4f} ms / redis-benchmark p50 {:.4f} ms = ratio {:.2f} "
      "(target <= {:.1f}) {}\n",
      ours.p50Ms, theirs.p50Ms, ratio, kTarget, ratio <= kTarget ? "MET" : "MISSED");
  return 0;
}
