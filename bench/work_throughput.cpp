// Job queue throughput: no-op jobs through enqueue, fetch and finish with the service's pool of
// 10 workers on the local Redis (CORVIK_TEST_REDIS_ADDRESS, default 127.0.0.1:6379), with the
// service's Redis pool settings. Three runs:
//   1. enqueue only (the pool not started), by the producer threads;
//   2. fetch and finish only, of the jobs of run 1;
//   3. both at once: producers enqueue while the workers run. The figure compared with the target
//      is the steady rate: jobs finished per second between the moment a tenth of the jobs were
//      enqueued and the moment the last was (the start and the tail, where idle workers back off
//      for up to 5 s, are left out; the whole run's rate is printed beside it).
//   bench_work_throughput [jobs per run, default 100000] [producers, default 10]
// Target: at least 15,000 jobs/s through enqueue, fetch and finish.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/cache/redis.h"
#include "work/queue.h"
#include "work/redis_enqueuer.h"
#include "work/worker_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTargetJobsPerSecond = 15000;
constexpr unsigned kServiceWorkers = 10;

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

// Enqueues `jobs` no-op jobs from `producers` threads; gives the failures. `onTenth` runs once a
// tenth of the jobs are enqueued.
int enqueueAll(corvik::work::Enqueuer& enq, int jobs, int producers,
               const std::function<void()>& onTenth = {}) {
  std::atomic<int> failures{0};
  std::atomic<int> sent{0};
  std::once_flag tenth;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = p; i < jobs; i += producers) {
        if (!enq.enqueue("noop", corvik::work::Q{{"i", i}}).ok()) failures.fetch_add(1);
        if (sent.fetch_add(1) + 1 == jobs / 10 && onTenth) std::call_once(tenth, onTenth);
      }
    });
  }
  for (auto& t : threads) t.join();
  return failures.load();
}

bool waitUntil(const std::atomic<int>& done, int target) {
  auto start = Clock::now();
  while (done.load() < target) {
    if (Clock::now() - start > std::chrono::minutes(3)) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

double perSecond(int n, Clock::duration d) {
  return n / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvik;
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int producers = argc > 2 ? std::atoi(argv[2]) : 10;
  const char* address = std::getenv("CORVIK_TEST_REDIS_ADDRESS");

  cache::RedisOptions opts;  // the service's pool settings (3 idle connections at most)
  opts.address = address && *address ? address : "127.0.0.1:6379";
  // A path is a Unix socket, as redis.connection.protocol "unix" configures it for the service.
  if (opts.address.front() == '/') opts.network = "unix";
  cache::RedisPool redis(opts);
  const std::string ns = "corvik_bench_" + work::makeIdentifier().substr(0, 8);

  work::RedisEnqueuer enqueuer(ns, redis);
  struct NoContext {};
  std::atomic<int> done{0};
  std::atomic<int> queueErrors{0};
  work::setCustomLogErrorFunc([&](std::string_view key, const Error& e) {
    if (queueErrors.fetch_add(1) < 5) {
      std::fprintf(stderr, "queue error %.*s: %s\n", int(key.size()), key.data(), e.text().c_str());
    }
  });
  work::WorkerPoolOptions options;  // the service's: default idle back-off
  auto newPool = [&] {
    auto pool =
        std::make_unique<work::WorkerPool>(NoContext{}, kServiceWorkers, ns, redis, options);
    pool->job("noop", [&](work::Job&) {
      done.fetch_add(1, std::memory_order_relaxed);
      return Status();
    });
    return pool;
  };

  // 1 and 2.
  auto t0 = Clock::now();
  int failed = enqueueAll(enqueuer, jobs, producers);
  auto t1 = Clock::now();
  auto pool = newPool();
  pool->start();
  bool ok = waitUntil(done, jobs - failed);
  auto t2 = Clock::now();
  pool->stop();

  // 3.
  done = 0;
  pool = newPool();
  pool->start();
  auto t3 = Clock::now();
  Clock::time_point steadyFrom;
  int doneAtSteadyFrom = 0;
  int failed3 = enqueueAll(enqueuer, jobs, producers, [&] {
    steadyFrom = Clock::now();
    doneAtSteadyFrom = done.load();
  });
  auto steadyTo = Clock::now();
  int doneAtSteadyTo = done.load();
  ok = waitUntil(done, jobs - failed3) && ok;
  auto t4 = Clock::now();
  pool->stop();
  deleteNamespace(redis, ns);

  double whole = perSecond(done.load(), t4 - t3);
  double steady = perSecond(doneAtSteadyTo - doneAtSteadyFrom, steadyTo - steadyFrom);
  std::printf("work_throughput: %d no-op jobs per run, %d producers, %u workers\n", jobs, producers,
              kServiceWorkers);
  std::printf("  enqueue only:         %8.0f jobs/s\n", perSecond(jobs, t1 - t0));
  std::printf("  fetch and finish:     %8.0f jobs/s\n", perSecond(jobs - failed, t2 - t1));
  std::printf(
      "  enqueue+fetch+finish: %8.0f jobs/s steady (target >= %.0f) %s; whole run %.0f jobs/s\n",
      steady, kTargetJobsPerSecond, steady >= kTargetJobsPerSecond ? "OK" : "BELOW TARGET", whole);
  if (!ok || failed || failed3 || queueErrors.load()) {
    std::printf("  incomplete: %d + %d enqueue failures, %d queue errors\n", failed, failed3,
                queueErrors.load());
    return 1;
  }
  return 0;
}
