#pragma once
// Internal: the registry a pool hands its workers, the priority sampler and the worker loop.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/cache/redis.h"
#include "work/observer.h"
#include "work/worker_pool.h"

namespace corvik::cache {
class RedisConnection;
class Script;
}  // namespace corvik::cache

namespace corvik::work {

struct JobType {
  std::string name;
  JobOptions options;  // after defaults
  std::function<Status(void*, Job&)> handler;
};

struct Registry {
  ContextType contextType;
  std::map<std::string, JobType> jobTypes;
  std::vector<std::function<Status(void*, Job&, NextMiddlewareFunc)>> middleware;
};

// Orders job names at random, each coming earlier in proportion to its priority, drawn without
// replacement, in place. The order left by one call is the start of the next.
class PrioritySampler {
 public:
  struct Item {
    unsigned priority = 0;
    std::string name;
    // jobs, in-progress, paused, lock, lock_info, max_concurrency
    std::string keys[6];
  };
  void add(unsigned priority, std::string name, std::string keys[6]);
  template <typename Rng>
  void sample(Rng& rng) {
    uint64_t remaining = sum_;
    for (size_t p = 0; p + 1 < items_.size(); ++p) {
      uint64_t r = static_cast<uint32_t>(rng()) % remaining;
      uint64_t running = 0;
      for (size_t i = items_.size(); i-- > p;) {
        running += items_[i].priority;
        if (r < running) {
          std::swap(items_[i], items_[p]);
          remaining -= items_[p].priority;
          break;
        }
      }
    }
  }
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
  uint64_t sum_ = 0;
};

class Worker {
 public:
  Worker(std::string poolId, std::string ns, cache::RedisPool& redis,
         std::vector<int64_t> sleepBackoffs, timing::QueueTimings timings, timing::ClockPtr clock);
  ~Worker();

  const std::string& id() const { return workerId_; }
  Observer& observer() { return observer_; }

  // Starts the loop and the status writer with the pool's registrations.
  void start(std::shared_ptr<const Registry> registry);
  // Returns after the job under way and its finishing transaction.
  void stop();
  // Returns when the worker's fetch has found nothing once.
  void drain();

 private:
  void loop();
  // The worker keeps one lent connection while it runs (a fetch, and the finishing transaction of
  // every job, would otherwise each pay the pool's PING on lending); a broken one is given back.
  cache::PooledConnection& connection();
  void releaseIfBroken();
  // A fetched job, none, or the failure.
  Result<std::optional<Job>> fetchJob(cache::RedisConnection& conn);
  void buildFetchArgs();
  Result<std::optional<Job>> parseFetchReply(cache::Reply& reply);
  // Releases the unique marker of a fetched unique job (may swap in the marker's newest job).
  void prepareJob(Job& job);
  void processJob(Job& job);
  std::optional<Job> getAndDeleteUniqueJob(const Job& job, cache::RedisConnection& conn);
  std::optional<Error> runJob(Job& job, const JobType& jt);
  void finish(const Job& job, std::optional<std::vector<std::string>> fate);
  int64_t calcBackoff(const JobType& jt, const Job& job);

  std::string workerId_;
  std::string poolId_;
  std::string ns_;
  cache::RedisPool& redis_;
  std::vector<int64_t> sleepBackoffs_;
  timing::QueueTimings timings_;
  timing::ClockPtr clock_;
  std::shared_ptr<const Registry> registry_;
  PrioritySampler sampler_;
  std::unique_ptr<cache::Script> fetchScript_;
  std::vector<std::string> fetchArgs_;
  std::mt19937 rng_;
  std::optional<cache::PooledConnection> conn_;
  // The answer of a fetch sent together with the previous job's finishing transaction.
  std::optional<Result<std::optional<Job>>> prefetched_;
  Observer observer_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool stopRequested_ = false;
  bool drainRequested_ = false;
  bool drainAcked_ = false;
  std::thread thread_;
};

}  // namespace corvik::work
