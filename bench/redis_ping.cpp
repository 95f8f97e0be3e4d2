// Pipelined PING throughput of the project's Redis client, against redis-benchmark on the same
// server in the same run:
//
//   redis-benchmark -P 16 -t ping -c <clients> -n <requests>   (its PING_MBULK figure)
//   <clients> threads, one connection each, sending pipelines of 16 PINGs
//
// Target: our requests per second at least 0.7 of redis-benchmark's. Each side runs three rounds,
// alternating, and the best round of each counts, so a noisy neighbour on the server hurts both.
//
// Usage: bench_redis_ping [host:port] [clients] [requests]
//   the address defaults to CORVIK_TEST_REDIS_ADDRESS (scripts/services.sh), then 127.0.0.1:6379.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "internal/cache/redis.h"

namespace {

constexpr int kPipeline = 16;
constexpr double kTarget = 0.7;

struct Args {
  std::string host = "127.0.0.1";
  std::string port = "6379";
  int clients = 50;  // redis-benchmark's default
  long requests = 1'000'000;
};

// redis-benchmark's PING_MBULK requests per second (the multi-bulk form our client sends), or < 0.
double redisBenchmark(const Args& a) {
  std::string cmd =
      fmt::format("redis-benchmark -h {} -p {} -P {} -t ping -c {} -n {} -q --csv 2>&1", a.host,
                  a.port, kPipeline, a.clients, a.requests);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  double rps = -1;
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    if (s.rfind("\"PING_MBULK\",\"", 0) == 0) rps = std::atof(s.c_str() + 14);
  }
  if (pclose(p) != 0) return -1;
  return rps;
}

// Our client: one thread and connection per benchmark client, pipelines of kPipeline PINGs.
double ourClient(const Args& a) {
  corvik::cache::RedisOptions o;
  o.address = a.host + ":" + a.port;
  std::vector<std::unique_ptr<corvik::cache::RedisConnection>> conns;
  for (int i = 0; i < a.clients; ++i) {
    auto c = corvik::cache::dial(o);
    if (!c) {
      fmt::print(stderr, "dial: {}\n", c.error().text());
      return -1;
    }
    conns.push_back(std::move(*c));
  }
  const std::vector<std::vector<std::string>> batch(kPipeline, std::vector<std::string>{"PING"});
  const long batches = a.requests / kPipeline;
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (auto& conn : conns) {
    threads.emplace_back([&, c = conn.get()] {
      while (next.fetch_add(1, std::memory_order_relaxed) < batches) {
        auto r = c->pipeline(batch);
        if (!r || r->size() != kPipeline || r->back().str != "PONG") {
          failed = true;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return -1;
  return static_cast<double>(batches * kPipeline) / secs;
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
  if (argc > 2) a.clients = std::atoi(argv[2]);
  if (argc > 3) a.requests = std::atol(argv[3]);

  double theirs = -1, ours = -1;
  for (int round = 0; round < 3; ++round) {
    double t = redisBenchmark(a);
    double o = ourClient(a);
    if (t < 0 || o < 0) {
      fmt::print(stderr, "round {} failed (redis-benchmark {:.0f}, client {:.0f})\n", round, t, o);
      return 1;
    }
    fmt::print("round {}: redis-benchmark {:.0f} req/s, client {:.0f} req/s\n", round, t, o);
    theirs = std::max(theirs, t);
    ours = std::max(ours, o);
  }
  double ratio = ours / theirs;
  fmt::print("redis_ping: {} clients, pipeline {}, {} requests per round\n", a.clients, kPipeline,
             a.requests);
  fmt::print(
      "redis_ping: client {:.0f} req/s / redis-benchmark {:.0f} req/s = ratio {:.2f} "
      "(target >= {:.1f}) {}\n",
      ours, theirs, ratio, kTarget, ratio >= kTarget ? "MET" : "MISSED");
  return 0;
}
