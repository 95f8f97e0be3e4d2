// A worker process for the crash test: runs a pool with one job, "crashy", whose handler marks
// that it started and then waits far longer than the test, so that the test can kill the process
// with SIGKILL in the middle of the job.
//   work_crash_helper <redis address> <namespace>

#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/cache/redis.h"
#include "work/worker_pool.h"

int main(int argc, char** argv) {
  using namespace corvik;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <redis address> <namespace>\n", argv[0]);
    return 2;
  }
  cache::RedisOptions opts;
  opts.address = argv[1];
  cache::RedisPool redis(opts);
  const std::string ns = argv[2];
  struct Nothing {};
  work::WorkerPoolOptions options;
  options.sleepBackoffs = {0, 10, 50};
  work::WorkerPool pool(Nothing{}, 2, ns, redis, options);
  pool.job("crashy", [&](work::Job& job) {
    auto conn = redis.get();
    (void)conn->command({"RPUSH", ns + ":test:started", job.id});
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return Status();
  });
  pool.start();
  std::this_thread::sleep_for(std::chrono::minutes(5));
  pool.stop();
  return 0;
}
