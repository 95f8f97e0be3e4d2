/*
 * Runs a pool's background loops against Redis, each on its own TaskLoop that start() launches and
 * stop() ends. Heartbeater puts the pool id in the pools set and keeps a heartbeat hash fresh.
 * DeadPoolReaper reads the other pools' hashes and, for pools whose beat is older than the dead
 * time, runs the requeue and lock-cleanup scripts and removes them. Requeuer runs a script that
 * moves due sorted-set members to their job lists. PeriodicEnqueuer adds cron occurrences to the
 * scheduled set, gated by a last-enqueue key. The loops share state only through Redis: the fields
 * heartbeat() writes are the ones findDeadPools() reads.
 */
#include "work/background.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "internal/cache/redis.h"
#include "work/job.h"
#include "work/scripts.h"

namespace corvik::work {

namespace {

// Sorts its own copy, so the joined text is the same for any input order: {"b","a"} gives "a,b",
// and an empty vector gives "".
std::string joinSorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += v[i];
  }
  return out;
}

// Keeps empty pieces, so "" gives one empty string and "a,,b" gives "a", "", "b"; for names
// without commas it undoes joinSorted.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(',', start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// Integer replies pass through. Bulk and status texts count only when from_chars consumes all of a
// non-empty text, so "12x" and "" fail with kInternal, as does any other reply type.
Result<int64_t> replyInt64(const cache::Reply& r) {
  if (r.type == cache::Reply::Type::kInteger) return r.integer;
  if (r.type == cache::Reply::Type::kBulk || r.type == cache::Reply::Type::kStatus) {
    int64_t v = 0;
    auto res = std::from_chars(r.str.data(), r.str.data() + r.str.size(), v);
    if (res.ec == std::errc() && res.ptr == r.str.data() + r.str.size() && !r.str.empty()) return v;
    return fail(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", r.str),
                ErrorCode::kInternal);
  }
  return fail("unexpected reply type for an integer", ErrorCode::kInternal);
}

// A whole number of seconds in [0, jitterSecs): jitterSecs 5 gives 0 to 4 s. Zero or a negative
// value means no jitter and avoids a modulo by zero.
std::chrono::steady_clock::duration jitter(std::mt19937& rng, int64_t jitterSecs) {
  if (jitterSecs <= 0) return {};
  return std::chrono::seconds(static_cast<int64_t>(rng() % static_cast<uint64_t>(jitterSecs)));
}

}  // namespace

// ---------------------------------------------------------------------------------- heartbeat

Heartbeater::Heartbeater(std::string ns, cache::RedisPool& redis, std::string poolId,
                         std::vector<std::string> jobNames, unsigned concurrency,
                         std::vector<std::string> workerIds, timing::QueueTimings timings,
                         timing::ClockPtr clock)
    : ns_(std::move(ns)),
      redis_(redis),
      poolId_(std::move(poolId)),
      jobNames_(joinSorted(std::move(jobNames))),
      concurrency_(concurrency),
      workerIds_(joinSorted(std::move(workerIds))),
      pid_(static_cast<int>(getpid())),
      timings_(timings),
      clock_(std::move(clock)) {
  // The buffer is zeroed and the length passed is one less than its size, so the name stays
  // nul-terminated even when gethostname truncates it.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    logError("heartbeat.hostname", Error(fmt::format("gethostname: errno {}", errno)));
    hostname_ = "hostname_errored";
  } else {
    hostname_ = host;
  }
}

void Heartbeater::start() {
  // The first beat is written before start() returns, so that a pool killed at any point after
  // it leaves a beat for the other pools' reapers to find.
  startedAt_ = clock_->nowEpochSeconds();
  heartbeat();
  // The loop writes one beat per beatPeriod until waitFor returns false, then removes the
  // heartbeat from inside the task, so removal comes after the last beat.
  task_.start([this] {
    while (task_.waitFor(timings_.beatPeriod)) heartbeat();
    removeHeartbeat();
  });
}

void Heartbeater::stop() {
  task_.stop();
}

// SADD and HMSET go out in one pipeline: the pool is registered and its hash refreshed together.
// startedAt_ is set in start(), so a call made before start() writes 0. Errors are only logged,
// and the next period tries again.
void Heartbeater::heartbeat() {
  auto conn = redis_.get();
  auto r = conn->pipeline({
      {"SADD", redisKeyWorkerPools(ns_), poolId_},
      {"HMSET", redisKeyHeartbeat(ns_, poolId_), "heartbeat_at",
       std::to_string(clock_->nowEpochSeconds()), "started_at", std::to_string(startedAt_),
       "job_names", jobNames_, "concurrency", std::to_string(concurrency_), "worker_ids",
       workerIds_, "host", hostname_, "pid", std::to_string(pid_)},
  });
  if (!r) logError("heartbeat", r.error());
}

// Undoes heartbeat(): once the id is out of the set and the hash is deleted, reapers no longer see
// this pool at all.
void Heartbeater::removeHeartbeat() {
  auto conn = redis_.get();
  auto r = conn->pipeline(
      {{"SREM", redisKeyWorkerPools(ns_), poolId_}, {"DEL", redisKeyHeartbeat(ns_, poolId_)}});
  if (!r) logError("remove_heartbeat", r.error());
}

// ---------------------------------------------------------------------------------- reaper

DeadPoolReaper::DeadPoolReaper(std::string ns, cache::RedisPool& redis, std::string ownPoolId,
                               std::vector<std::string> curJobTypes, timing::QueueTimings timings,
                               timing::ClockPtr clock)
    : ns_(std::move(ns)),
      redis_(redis),
      ownPoolId_(std::move(ownPoolId)),
      curJobTypes_(std::move(curJobTypes)),
      timings_(timings),
      clock_(std::move(clock)),
      rng_(std::random_device{}()) {}

// Stops the loop before the members are destroyed, because the task's lambda uses this.
DeadPoolReaper::~DeadPoolReaper() {
  stop();
}

void DeadPoolReaper::start() {
  task_.start([this] {
    // The first reap comes a full deadTime after start(). Each later one comes reapPeriod plus 0
    // to reapJitterSecs-1 s after the previous pass began, so pools started together drift apart.
    auto next = std::chrono::steady_clock::now() + timings_.deadTime;
    while (task_.waitUntil(next)) {
      next = std::chrono::steady_clock::now() + timings_.reapPeriod +
             jitter(rng_, timings_.reapJitterSecs);
      // A failed pass is only logged, and the loop keeps its next deadline.
      if (auto st = reap(); !st) logError("dead_pool_reaper.reap", st.error());
    }
  });
}

void DeadPoolReaper::stop() {
  task_.stop();
}

// Any Redis or parse error aborts the whole scan. Worked case: with deadTime 300 s, a beat at 1000
// and now at 1300, 1300 > 1300 is false, so the pool counts as dead; one second later in the beat
// it would count as alive.
Result<std::map<std::string, std::vector<std::string>>> DeadPoolReaper::findDeadPools() {
  auto conn = redis_.get();
  auto members = conn->command({"SMEMBERS", redisKeyWorkerPools(ns_)});
  if (!members) return members.error();
  std::map<std::string, std::vector<std::string>> dead;
  for (const auto& m : members->elements) {
    const std::string& poolId = m.str;
    // A process stalled past the dead time (or a Redis that answered its heartbeat late) would
    // otherwise take its own running jobs back to their lists while its workers fetch them again:
    // each pass of the requeue loop started the same job once more.
    if (poolId == ownPoolId_) continue;
    std::string key = redisKeyHeartbeat(ns_, poolId);
    auto at = conn->command({"HGET", key, "heartbeat_at"});
    if (!at) return at.error();
    if (at->isNil()) {
      dead[poolId] = {};
      continue;
    }
    auto beat = replyInt64(*at);
    if (!beat) return beat.error();
    auto beatTime = std::chrono::system_clock::time_point(std::chrono::seconds(*beat));
    if (beatTime + timings_.deadTime > clock_->now()) continue;  // alive
    auto names = conn->command({"HGET", key, "job_names"});
    if (!names) return names.error();
    if (names->isNil()) continue;  // neither dead nor alive: left alone
    dead[poolId] = splitComma(names->str);
  }
  return dead;
}

// Each name contributes four keys (its in-progress list, job list, lock and lock info), and the
// pool id is the only argument. The script is run again until it answers nil. A non-nil reply must
// be a 3-element array, or the call fails.
Status DeadPoolReaper::requeueInProgressJobs(const std::string& poolId,
                                             const std::vector<std::string>& jobNames) {
  std::vector<std::string> keysAndArgs;
  for (const auto& name : jobNames) {
    keysAndArgs.push_back(redisKeyJobsInProgress(ns_, poolId, name));
    keysAndArgs.push_back(redisKeyJobs(ns_, name));
    keysAndArgs.push_back(redisKeyJobsLock(ns_, name));
    keysAndArgs.push_back(redisKeyJobsLockInfo(ns_, name));
  }
  keysAndArgs.push_back(poolId);
  cache::Script script(static_cast<int>(jobNames.size()) * scripts::kRequeueKeysPerJob,
                       scripts::reenqueueJob());
  auto conn = redis_.get();
  while (true) {
    auto r = script.run(*conn, keysAndArgs);
    if (!r) return r.error();
    if (r->isNil()) return {};
    if (r->type != cache::Reply::Type::kArray || r->elements.size() != 3) {
      return fail("need 3 elements back", ErrorCode::kInternal);
    }
  }
}

// Two keys per name (lock, lock info) and the pool id as the argument. Only the script's error
// matters; its reply is ignored.
Status DeadPoolReaper::cleanStaleLockInfo(const std::string& poolId,
                                          const std::vector<std::string>& jobNames) {
  std::vector<std::string> keysAndArgs;
  for (const auto& name : jobNames) {
    keysAndArgs.push_back(redisKeyJobsLock(ns_, name));
    keysAndArgs.push_back(redisKeyJobsLockInfo(ns_, name));
  }
  keysAndArgs.push_back(poolId);
  cache::Script script(static_cast<int>(jobNames.size()) * 2, scripts::reapStaleLocks());
  auto conn = redis_.get();
  auto r = script.run(*conn, keysAndArgs);
  if (!r) return r.error();
  return {};
}

// A pool with job names gets its in-progress jobs requeued and its hash deleted. A pool without a
// hash has its locks cleaned for this process's current job types instead. Both then leave the
// pools set. The first failure ends the pass, and the remaining pools wait for the next one.
Status DeadPoolReaper::reap() {
  auto dead = findDeadPools();
  if (!dead) return dead.error();
  for (const auto& [poolId, names] : *dead) {
    // Points at either the map entry or curJobTypes_; both outlive the loop body, so no copy is
    // needed.
    const std::vector<std::string>* lockNames = &names;
    if (!names.empty()) {
      if (auto st = requeueInProgressJobs(poolId, names); !st) return st;
      auto conn = redis_.get();
      auto r = conn->command({"DEL", redisKeyHeartbeat(ns_, poolId)});
      if (!r) return r.error();
    } else {
      lockNames = &curJobTypes_;
    }
    {
      auto conn = redis_.get();
      auto r = conn->command({"SREM", redisKeyWorkerPools(ns_), poolId});
      if (!r) return r.error();
    }
    if (auto st = cleanStaleLockInfo(poolId, *lockNames); !st) return st;
  }
  return {};
}

// ---------------------------------------------------------------------------------- movers

Requeuer::Requeuer(std::string ns, cache::RedisPool& redis, std::string setKey,
                   std::vector<std::string> jobNames, timing::QueueTimings timings,
                   timing::ClockPtr clock)
    : ns_(std::move(ns)), redis_(redis), timings_(timings), clock_(std::move(clock)) {
  // KEYS are the set, the dead set and one list per name (names + 2 of them); ARGV is the prefix
  // followed by the current second.
  script_ =
      std::make_unique<cache::Script>(static_cast<int>(jobNames.size()) + 2, scripts::zremLpush());
  args_.push_back(std::move(setKey));
  args_.push_back(redisKeyDead(ns_));
  for (const auto& name : jobNames) args_.push_back(redisKeyJobs(ns_, name));
  args_.push_back(redisKeyJobsPrefix(ns_));
  args_.push_back("0");  // the current second, set by every call
}

Requeuer::~Requeuer() {
  stop();
}

// Each tick calls process() repeatedly until nothing moves or stop is requested, so a backlog
// drains within one tick instead of one member per tick.
void Requeuer::start() {
  task_.start([this] {
    while (task_.waitFor(timings_.moverTick)) {
      while (!task_.stopping() && process()) {
      }
    }
  });
}

void Requeuer::stop() {
  task_.stop();
}

bool Requeuer::process() {
  // Rewritten on every call so that the script compares scores against the present second.
  args_.back() = std::to_string(clock_->nowEpochSeconds());
  auto conn = redis_.get();
  auto r = script_->run(*conn, args_);
  if (!r) {
    logError("requeuer.process", r.error());
    return false;
  }
  // Nil or an empty text means nothing was due. "dead" means a member went to the dead set and
  // still returns true, so draining continues; only "ok" otherwise counts as a move.
  if (r->isNil() || r->str.empty()) return false;
  if (r->str == "dead") {
    logError("requeuer.process.dead", Error("no job name"));
    return true;
  }
  return r->str == "ok";
}

// ---------------------------------------------------------------------------------- periodic

std::string makeUniquePeriodicID(const std::string& name, const std::string& cronExpr,
                                 int64_t epochSeconds) {
  // Name "a", expression "* * * * *" and second 60 give "periodic:a:* * * * *:60", so the same
  // occurrence yields the same id in every pool and every pass.
  return fmt::format("periodic:{}:{}:{}", name, cronExpr, epochSeconds);
}

PeriodicEnqueuer::PeriodicEnqueuer(std::string ns, cache::RedisPool& redis,
                                   std::vector<PeriodicJob> jobs, timing::QueueTimings timings,
                                   timing::ClockPtr clock)
    : ns_(std::move(ns)),
      redis_(redis),
      jobs_(std::move(jobs)),
      timings_(timings),
      clock_(std::move(clock)),
      rng_(std::random_device{}()) {}

// The first step runs at start. Each deadline is taken before its step runs, so a slow step does
// not lengthen the period.
void PeriodicEnqueuer::start() {
  task_.start([this] {
    auto next = std::chrono::steady_clock::now() + timings_.periodicEnqueuerSleep +
                jitter(rng_, timings_.reapJitterSecs);
    step();
    while (task_.waitUntil(next)) {
      next = std::chrono::steady_clock::now() + timings_.periodicEnqueuerSleep +
             jitter(rng_, timings_.reapJitterSecs);
      step();
    }
  });
}

void PeriodicEnqueuer::stop() {
  task_.stop();
}

void PeriodicEnqueuer::step() {
  if (shouldEnqueue()) {
    if (auto st = enqueue(); !st) logError("periodic_enqueuer.loop.enqueue", st.error());
  }
}

// A failed read or parse counts as "enqueue". Otherwise enqueueing needs last < now - minGap: with
// a gap of 120 and last 1000, now 1121 enqueues, while now 1120 does not (1000 < 1000 is false).
bool PeriodicEnqueuer::shouldEnqueue() {
  auto conn = redis_.get();
  auto r = conn->command({"GET", redisKeyLastPeriodicEnqueue(ns_)});
  if (!r) {
    logError("periodic_enqueuer.should_enqueue", r.error());
    return true;
  }
  if (r->isNil()) return true;
  auto last = replyInt64(*r);
  if (!last) {
    logError("periodic_enqueuer.should_enqueue", last.error());
    return true;
  }
  return *last < clock_->nowEpochSeconds() - timings_.periodicEnqueuerMinGapSecs;
}

// Each job's occurrences are walked with schedule->next until it returns 0 or reaches the horizon.
// Each one becomes a ZADD scored at its own second. The last-enqueue second is written only after
// every job succeeded, so a failure midway lets the next step try again.
Status PeriodicEnqueuer::enqueue() {
  auto conn = redis_.get();
  int64_t now = clock_->nowEpochSeconds();
  int64_t horizon = now + timings_.periodicEnqueuerHorizonSecs;
  std::string scheduled = redisKeyScheduled(ns_);
  for (const auto& pj : jobs_) {
    for (int64_t t = pj.schedule->next(now); t != 0 && t < horizon; t = pj.schedule->next(t)) {
      Job job;
      job.name = pj.jobName;
      job.id = makeUniquePeriodicID(pj.jobName, pj.cronExpr, t);
      job.enqueuedAt = t;
      auto text = job.serialize();
      if (!text) return text.error();
      auto r = conn->command({"ZADD", scheduled, std::to_string(t), *text});
      if (!r) return r.error();
    }
  }
  auto r = conn->command({"SET", redisKeyLastPeriodicEnqueue(ns_), std::to_string(now)});
  if (!r) return r.error();
  return {};
}

}  // namespace corvik::work
