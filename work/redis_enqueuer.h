#pragma once
// The Redis enqueuer: one per process, shared by every task (request handlers, job handlers,
// periodic checks). Each call borrows its own pooled connection for its whole length.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "work/enqueuer.h"
#include "work/queue.h"

namespace corvik::cache {
class RedisPool;
class RedisConnection;
class Script;
}  // namespace corvik::cache

namespace corvik::work {

class RedisEnqueuer final : public Enqueuer {
 public:
  RedisEnqueuer(std::string ns, cache::RedisPool& pool,
                timing::ClockPtr clock = timing::systemClock(), timing::QueueTimings timings = {});
  ~RedisEnqueuer() override;

  // work::Enqueuer
  Enqueued<Job> enqueue(std::string_view jobName, const std::optional<Q>& args) override;
  Enqueued<ScheduledJob> enqueueIn(std::string_view jobName, int64_t secondsFromNow,
                                   const std::optional<Q>& args) override;
  Enqueued<Job> enqueueUnique(std::string_view jobName, const std::optional<Q>& args) override;
  Enqueued<ScheduledJob> enqueueUniqueIn(std::string_view jobName, int64_t secondsFromNow,
                                         const std::optional<Q>& args) override;
  Enqueued<Job> enqueueUniqueByKey(std::string_view jobName, const std::optional<Q>& args,
                                   const std::optional<Q>& keyMap) override;
  Enqueued<ScheduledJob> enqueueUniqueInByKey(std::string_view jobName, int64_t secondsFromNow,
                                              const std::optional<Q>& args,
                                              const std::optional<Q>& keyMap) override;

  const std::string& ns() const { return ns_; }

 private:
  Job newJob(std::string_view jobName, const std::optional<Q>& args) const;
  // SADD known_jobs at most once per knownJobsCacheSecs per name.
  Status addToKnownJobs(cache::RedisConnection& conn, std::string_view jobName);
  // Runs the unique script; gives "ok" / "dup" or the failure.
  Result<bool> runUnique(std::string_view jobName, const std::optional<Q>& args,
                         const std::optional<Q>& keyMap, std::optional<int64_t> runIn, Job& job,
                         int64_t& runAt);

  std::string ns_;
  cache::RedisPool& pool_;
  timing::ClockPtr clock_;
  timing::QueueTimings timings_;
  std::string queuePrefix_;  // P "jobs:"
  std::unique_ptr<cache::Script> enqueueUniqueScript_;
  std::unique_ptr<cache::Script> enqueueUniqueInScript_;
  std::shared_mutex knownMu_;
  std::map<std::string, int64_t, std::less<>>
      knownJobs_;  // name -> second until which it counts as recorded
};

}  // namespace corvik::work
