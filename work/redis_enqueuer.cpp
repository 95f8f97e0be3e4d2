/*
 * Pushes jobs into Redis in one of two ways. Plain jobs go straight onto the name's list with
 * LPUSH, or into the scheduled sorted set with ZADD, scored by their run-at second. Unique jobs go
 * through one of two server-side scripts, which set a marker key with NX and queue the job only
 * when that marker was absent. Every path builds its record with newJob and serializes it before
 * borrowing a pooled connection, and records the job name through addToKnownJobs, which skips the
 * SADD while the name's cache entry is still fresh.
 */
#include "work/redis_enqueuer.h"

#include <mutex>

#include "internal/cache/redis.h"
#include "work/scripts.h"

namespace corvik::work {

// queuePrefix_ reads the member ns_ rather than the moved-from parameter; this works because ns_
// is declared before queuePrefix_ and so is initialized first.
RedisEnqueuer::RedisEnqueuer(std::string ns, cache::RedisPool& pool, timing::ClockPtr clock,
                             timing::QueueTimings timings)
    : ns_(std::move(ns)),
      pool_(pool),
      clock_(std::move(clock)),
      timings_(timings),
      queuePrefix_(redisKeyJobsPrefix(ns_)),
      enqueueUniqueScript_(std::make_unique<cache::Script>(2, scripts::enqueueUnique())),
      enqueueUniqueInScript_(std::make_unique<cache::Script>(2, scripts::enqueueUniqueIn())) {}

// Defined here rather than in the header so that the unique_ptr members are destroyed where
// cache::Script is a complete type.
RedisEnqueuer::~RedisEnqueuer() = default;

Job RedisEnqueuer::newJob(std::string_view jobName, const std::optional<Q>& args) const {
  Job job;
  job.name = std::string(jobName);
  job.id = makeIdentifier();
  job.enqueuedAt = clock_->nowEpochSeconds();
  job.args = args;
  return job;
}

Status RedisEnqueuer::addToKnownJobs(cache::RedisConnection& conn, std::string_view jobName) {
  // A name counts as recorded while now is below its stored second: recorded at 1000 with
  // knownJobsCacheSecs 300, no SADD is sent until now reaches 1300.
  int64_t now = clock_->nowEpochSeconds();
  {
    std::shared_lock lock(knownMu_);
    auto it = knownJobs_.find(jobName);
    if (it != knownJobs_.end() && now < it->second) return {};
  }
  // Two callers can both miss the cache between the shared and the unique lock and both send SADD;
  // adding a member that is already present leaves the set unchanged.
  auto r = conn.command({"SADD", redisKeyKnownJobs(ns_), std::string(jobName)});
  // The cache is left untouched on failure, so the next call for this name tries the SADD again.
  if (!r) return r.error();
  std::unique_lock lock(knownMu_);
  knownJobs_.insert_or_assign(std::string(jobName), now + timings_.knownJobsCacheSecs);
  return {};
}

Enqueued<Job> RedisEnqueuer::enqueue(std::string_view jobName, const std::optional<Q>& args) {
  Job job = newJob(jobName, args);
  auto text = job.serialize();
  if (!text) return {std::nullopt, text.error()};
  auto conn = pool_.get();
  auto r = conn->command({"LPUSH", queuePrefix_ + std::string(jobName), *text});
  if (!r) return {std::nullopt, r.error()};
  // The job is already on the list at this point, so a known-jobs failure returns the job together
  // with the error.
  if (auto st = addToKnownJobs(*conn, jobName); !st) return {std::move(job), st.error()};
  return {std::move(job), std::nullopt};
}

Enqueued<ScheduledJob> RedisEnqueuer::enqueueIn(std::string_view jobName, int64_t secondsFromNow,
                                                const std::optional<Q>& args) {
  Job job = newJob(jobName, args);
  auto text = job.serialize();
  if (!text) return {std::nullopt, text.error()};
  auto conn = pool_.get();
  // runAt is absolute: with now 1000 and secondsFromNow 60, the member is scored "1060".
  ScheduledJob scheduled{clock_->nowEpochSeconds() + secondsFromNow, std::move(job)};
  auto r = conn->command({"ZADD", redisKeyScheduled(ns_), std::to_string(scheduled.runAt), *text});
  if (!r) return {std::nullopt, r.error()};
  if (auto st = addToKnownJobs(*conn, jobName); !st) return {std::move(scheduled), st.error()};
  return {std::move(scheduled), std::nullopt};
}

Result<bool> RedisEnqueuer::runUnique(std::string_view jobName, const std::optional<Q>& args,
                                      const std::optional<Q>& keyMap, std::optional<int64_t> runIn,
                                      Job& job, int64_t& runAt) {
  // The unique key comes from keyMap when given, else from args; a key error returns before any
  // connection is taken.
  auto key = redisKeyUniqueJob(ns_, jobName, keyMap ? keyMap : args);
  if (!key) return key.error();
  job = newJob(jobName, args);
  job.unique = true;
  job.uniqueKey = *key;
  auto text = job.serialize();
  if (!text) return text.error();

  auto conn = pool_.get();
  // The name is recorded before the script runs, so it is recorded even when the job turns out to
  // be a duplicate or the script fails.
  if (auto st = addToKnownJobs(*conn, jobName); !st) return st.error();
  std::vector<std::string> keysAndArgs;
  const cache::Script* script = enqueueUniqueScript_.get();
  if (runIn) {
    runAt = clock_->nowEpochSeconds() + *runIn;
    script = enqueueUniqueInScript_.get();
    // The marker is "1" for plain unique jobs and the job text when a keyMap is given; the script
    // uses runAt as the ZADD score.
    keysAndArgs = {redisKeyScheduled(ns_), *key, *text, keyMap ? *text : "1",
                   std::to_string(runAt)};
  } else {
    keysAndArgs = {queuePrefix_ + std::string(jobName), *key, *text, keyMap ? *text : "1"};
  }
  auto r = script->run(*conn, keysAndArgs);
  if (!r) return r.error();
  // The script's "ok" may arrive as a bulk or a status reply; any other reply, such as "dup",
  // counts as not queued.
  if ((r->type == cache::Reply::Type::kBulk || r->type == cache::Reply::Type::kStatus) &&
      r->str == "ok") {
    return true;
  }
  return false;
}

Enqueued<Job> RedisEnqueuer::enqueueUnique(std::string_view jobName, const std::optional<Q>& args) {
  return enqueueUniqueByKey(jobName, args, std::nullopt);
}

Enqueued<ScheduledJob> RedisEnqueuer::enqueueUniqueIn(std::string_view jobName,
                                                      int64_t secondsFromNow,
                                                      const std::optional<Q>& args) {
  return enqueueUniqueInByKey(jobName, secondsFromNow, args, std::nullopt);
}

Enqueued<Job> RedisEnqueuer::enqueueUniqueByKey(std::string_view jobName,
                                                const std::optional<Q>& args,
                                                const std::optional<Q>& keyMap) {
  Job job;
  int64_t runAt = 0;
  auto queued = runUnique(jobName, args, keyMap, std::nullopt, job, runAt);
  if (!queued) return {std::nullopt, queued.error()};
  // A duplicate yields neither a job nor an error.
  if (!*queued) return {};
  return {std::move(job), std::nullopt};
}

Enqueued<ScheduledJob> RedisEnqueuer::enqueueUniqueInByKey(std::string_view jobName,
                                                           int64_t secondsFromNow,
                                                           const std::optional<Q>& args,
                                                           const std::optional<Q>& keyMap) {
  Job job;
  int64_t runAt = 0;
  auto queued = runUnique(jobName, args, keyMap, secondsFromNow, job, runAt);
  if (!queued) return {std::nullopt, queued.error()};
  if (!*queued) return {};
  // runAt was set by runUnique on its delayed branch.
  return {ScheduledJob{runAt, std::move(job)}, std::nullopt};
}

}  // namespace corvik::work
