// One worker's rate: a pool of one worker fetches and finishes no-op jobs that were enqueued
// before it started, on the local Redis (CORVIK_TEST_REDIS_ADDRESS, default 127.0.0.1:6379), with
// the service's Redis pool settings. Three rounds; the best counts.
//   bench_work_one_worker [jobs per round, default 50000]
// Target: at least 10,000 jobs/s.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/cache/redis.h"
#include "work/queue.h"
#include "work/redis_enqueuer.h"
#include "work/worker_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
// The best of the three round rates is compared with this. Falling short only prints "BELOW
// TARGET" and does not change the exit status.
constexpr double kTargetJobsPerSecond = 10000;

// Walks the keyspace with SCAN from cursor "0" until the server hands back "0" again, deleting
// each matched key one by one. A failed SCAN returns at once and leaves the remaining keys in
// place.
void deleteNamespace(corvik::cache::RedisPool& redis, const std::string& ns) {
  auto conn = redis.get();
  std::string cursor = "0";
  do {
    auto r = conn->command({"SCAN", cursor, "MATCH", ns + ":*", "COUNT", "1000"});
    if (!r) return;
    cursor = r->elements[0].str;
    for (const auto& k : r->elements[1].elements) (void)conn->command({"DEL", k.str});
  } while (cursor != "0");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvik;
  // std::atoi gives 0 for a non-numeric argument. With 0 jobs, want is 0, the wait loop ends at
  // once and every round reports a rate of 0.
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 50000;
  const char* address = std::getenv("CORVIK_TEST_REDIS_ADDRESS");

  cache::RedisOptions opts;
  opts.address = address && *address ? address : "127.0.0.1:6379";
  // An address starting with '/' is taken as a Unix socket path.
  if (opts.address.front() == '/') opts.network = "unix";
  cache::RedisPool redis(opts);
  // Eight characters of a fresh identifier make a namespace of this run's own, so its keys can be
  // found and removed at the end.
  const std::string ns = "corvik_bench_" + work::makeIdentifier().substr(0, 8);
  work::RedisEnqueuer enqueuer(ns, redis);

  std::atomic<int> queueErrors{0};
  // Every queue error is counted, but only the first five are printed. Any error at all makes the
  // program exit with 1.
  work::setCustomLogErrorFunc([&](std::string_view key, const Error& e) {
    if (queueErrors.fetch_add(1) < 5) {
      std::fprintf(stderr, "queue error %.*s: %s\n", int(key.size()), key.data(), e.text().c_str());
    }
  });

  struct NoContext {};
  double best = 0;
  bool ok = true;
  // A round that finishes incomplete ends the loop before the next round.
  for (int round = 0; round < 3 && ok; ++round) {
    // Enqueued ahead from a few threads, so that the worker never finds its queue empty.
    std::vector<std::thread> producers;
    std::atomic<int> failed{0};
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        // Producer p takes i = p, p+4, p+8, and so on, so the four threads cover 0..jobs-1 once
        // each. For example, with jobs = 10: p0 takes 0,4,8; p1 takes 1,5,9; p2 takes 2,6; p3
        // takes 3,7.
        for (int i = p; i < jobs; i += 4) {
          if (!enqueuer.enqueue("noop", work::Q{{"i", i}}).ok()) failed.fetch_add(1);
        }
      });
    }
    // All producers are joined before the pool exists, so the timed span holds fetching and
    // finishing only.
    for (auto& t : producers) t.join();

    std::atomic<int> done{0};
    work::WorkerPool pool(NoContext{}, 1, ns, redis);
    pool.job("noop", [&](work::Job&) {
      done.fetch_add(1, std::memory_order_relaxed);
      return Status();
    });
    // Jobs whose enqueue failed will never run, so they are left out of the count to wait for.
    const int want = jobs - failed.load();
    auto start = Clock::now();
    pool.start();
    // Polls every 200 µs until every expected job is done, or until two minutes have passed.
    while (done.load() < want && Clock::now() - start < std::chrono::minutes(2)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    pool.stop();
    // The elapsed time is taken before stop(), so the pool's shutdown is not part of the rate.
    double rate = done.load() / secs;
    std::printf("round %d: %d jobs in %.3f s = %.0f jobs/s\n", round, done.load(), secs, rate);
    if (rate > best) best = rate;
    // The round counts as complete only if every enqueued job ran and no enqueue failed.
    ok = done.load() == want && failed.load() == 0;
  }
  deleteNamespace(redis, ns);
  std::printf(
      "work_one_worker: %d no-op jobs per round, one worker: %.0f jobs/s (target >= %.0f) %s\n",
      jobs, best, kTargetJobsPerSecond, best >= kTargetJobsPerSecond ? "OK" : "BELOW TARGET");
  // Exits with 1 on an incomplete round or any queue error.
  if (!ok || queueErrors.load()) {
    std::printf("  incomplete: %d queue errors\n", queueErrors.load());
    return 1;
  }
  return 0;
}
