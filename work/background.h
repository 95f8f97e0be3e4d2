#pragma once
// Internal: the five background tasks of a started pool: heartbeat, dead-pool reaper, the retry and
// scheduled movers, and the periodic enqueuer. Each runs on its own task loop, shares only the
// Redis pool and the error hook, and stops at its next wait.

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/corvik_errors/result.h"
#include "internal/timing/task_loop.h"
#include "work/cron.h"
#include "work/queue.h"

namespace corvik::cache {
class RedisPool;
class Script;
}  // namespace corvik::cache

namespace corvik::work {

class Heartbeater {
 public:
  Heartbeater(std::string ns, cache::RedisPool& redis, std::string poolId,
              std::vector<std::string> jobNames, unsigned concurrency,
              std::vector<std::string> workerIds, timing::QueueTimings timings,
              timing::ClockPtr clock);
  void start();
  void stop();  // removes the heartbeat, then returns
  void heartbeat();
  void removeHeartbeat();

 private:
  std::string ns_;
  cache::RedisPool& redis_;
  std::string poolId_;
  std::string jobNames_;
  unsigned concurrency_;
  std::string workerIds_;
  int64_t startedAt_ = 0;
  int pid_;
  std::string hostname_;
  timing::QueueTimings timings_;
  timing::ClockPtr clock_;
  timing::TaskLoop task_;
};

class DeadPoolReaper {
 public:
  // `ownPoolId` is the pool the reaper runs in: alive while the reaper runs, even when its
  // heartbeat is late.
  DeadPoolReaper(std::string ns, cache::RedisPool& redis, std::string ownPoolId,
                 std::vector<std::string> curJobTypes, timing::QueueTimings timings,
                 timing::ClockPtr clock);
  ~DeadPoolReaper();
  void start();
  void stop();
  Status reap();
  // Dead pool id -> its job names (empty: the pool had no heartbeat hash).
  Result<std::map<std::string, std::vector<std::string>>> findDeadPools();
  Status requeueInProgressJobs(const std::string& poolId, const std::vector<std::string>& jobNames);
  Status cleanStaleLockInfo(const std::string& poolId, const std::vector<std::string>& jobNames);

 private:
  std::string ns_;
  cache::RedisPool& redis_;
  std::string ownPoolId_;
  std::vector<std::string> curJobTypes_;
  timing::QueueTimings timings_;
  timing::ClockPtr clock_;
  std::mt19937 rng_;
  timing::TaskLoop task_;
};

// Moves due members of a sorted set ("retry" or "scheduled") back to their job lists.
class Requeuer {
 public:
  Requeuer(std::string ns, cache::RedisPool& redis, std::string setKey,
           std::vector<std::string> jobNames, timing::QueueTimings timings, timing::ClockPtr clock);
  ~Requeuer();
  void start();
  void stop();
  // True when a member was moved (so that another call may find one more).
  bool process();

 private:
  std::string ns_;
  cache::RedisPool& redis_;
  std::unique_ptr<cache::Script> script_;
  std::vector<std::string> args_;  // set, dead, job lists..., prefix, now
  timing::QueueTimings timings_;
  timing::ClockPtr clock_;
  timing::TaskLoop task_;
};

struct PeriodicJob {
  std::string jobName;
  std::string cronExpr;
  SchedulePtr schedule;
};

class PeriodicEnqueuer {
 public:
  PeriodicEnqueuer(std::string ns, cache::RedisPool& redis, std::vector<PeriodicJob> jobs,
                   timing::QueueTimings timings, timing::ClockPtr clock);
  void start();
  void stop();
  bool shouldEnqueue();
  Status enqueue();

 private:
  void step();
  std::string ns_;
  cache::RedisPool& redis_;
  std::vector<PeriodicJob> jobs_;
  timing::QueueTimings timings_;
  timing::ClockPtr clock_;
  std::mt19937 rng_;
  timing::TaskLoop task_;
};

// "periodic:<name>:<cron expression>:<second>"
std::string makeUniquePeriodicID(const std::string& name, const std::string& cronExpr,
                                 int64_t epochSeconds);

}  // namespace corvik::work
