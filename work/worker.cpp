/*
 * Runs one worker thread. Its loop fetches a job through the fetch script, with the queue order
 * drawn by the priority sampler, and releases a unique job's marker. It then runs the job through
 * the middleware chain and its handler, and finishes it in one Redis transaction that also files a
 * retry or dead entry. The next fetch travels in the same pipeline as that transaction, and its
 * answer waits in prefetched_ for the loop's next turn. stop() and drain() reach the loop only
 * through mu_, cv_ and the request flags, while the connection, sampler and fetch arguments are
 * used from the loop thread.
 */
#include "work/worker.h"

#include <algorithm>
#include <exception>

#include "internal/cache/redis.h"
#include "work/scripts.h"

namespace corvik::work {

namespace {

// Each thread that calls defaultBackoff draws from its own generator, seeded once from
// random_device, so concurrent workers share no generator state.
thread_local std::mt19937 tlsRng{std::random_device{}()};

}  // namespace

int64_t defaultBackoff(const Job& job) {
  int64_t f = job.fails;
  int64_t r = static_cast<int64_t>(tlsRng() % 30);
  // With fails = 1 the wait is 1 + 15 + r*2, so 16 to 74 seconds; with fails = 3 it is 81 + 15 +
  // r*4, so 96 to 212 seconds.
  return f * f * f * f + 15 + r * (f + 1);
}

// Moves the six keys out of the caller's array, leaving its strings moved-from; sum_ is the total
// weight that sample() draws from.
void PrioritySampler::add(unsigned priority, std::string name, std::string keys[6]) {
  Item item;
  item.priority = priority;
  item.name = std::move(name);
  for (int i = 0; i < 6; ++i) item.keys[i] = std::move(keys[i]);
  items_.push_back(std::move(item));
  sum_ += priority;
}

// observer_ is built from ns_, workerId_ and clock_, which are already initialised because they
// are declared before it.
Worker::Worker(std::string poolId, std::string ns, cache::RedisPool& redis,
               std::vector<int64_t> sleepBackoffs, timing::QueueTimings timings,
               timing::ClockPtr clock)
    : workerId_(makeIdentifier()),
      poolId_(std::move(poolId)),
      ns_(std::move(ns)),
      redis_(redis),
      sleepBackoffs_(std::move(sleepBackoffs)),
      timings_(timings),
      clock_(std::move(clock)),
      rng_(std::random_device{}()),
      observer_(ns_, workerId_, redis, timings, clock_) {}

// stop() joins the loop first, so the observer is stopped only after the last job has been
// reported to it.
Worker::~Worker() {
  stop();
  observer_.stop();
}

void Worker::start(std::shared_ptr<const Registry> registry) {
  std::lock_guard lock(mu_);
  if (running_) return;
  registry_ = std::move(registry);
  // The sampler is rebuilt so that a start() after a stop() does not hold the previous run's items
  // twice.
  sampler_ = PrioritySampler();
  for (const auto& [name, jt] : registry_->jobTypes) {
    // buildFetchArgs passes these keys in this order, six per job type, matching the slots of
    // Item::keys.
    std::string keys[6] = {
        redisKeyJobs(ns_, name),         redisKeyJobsInProgress(ns_, poolId_, name),
        redisKeyJobsPaused(ns_, name),   redisKeyJobsLock(ns_, name),
        redisKeyJobsLockInfo(ns_, name), redisKeyJobsConcurrency(ns_, name)};
    sampler_.add(jt.options.priority, name, keys);
  }
  fetchScript_ = std::make_unique<cache::Script>(
      static_cast<int>(registry_->jobTypes.size()) * scripts::kFetchKeysPerJob,
      scripts::fetchJob());
  running_ = true;
  // The flags are reset under mu_ before the thread exists, so the new loop never sees a stop or
  // drain left over from an earlier run.
  stopRequested_ = false;
  drainRequested_ = false;
  observer_.start();
  thread_ = std::thread([this] { loop(); });
}

void Worker::stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    stopRequested_ = true;
    cv_.notify_all();
  }
  // The lock is released before the join, because the loop and finish() both take mu_ and could
  // not finish otherwise.
  thread_.join();
  std::lock_guard lock(mu_);
  running_ = false;
  drainAcked_ = true;  // a drain under way has nothing left to wait for
  cv_.notify_all();
}

void Worker::drain() {
  std::unique_lock lock(mu_);
  if (!running_) return;
  drainRequested_ = true;
  drainAcked_ = false;
  cv_.notify_all();
  // Waits until the loop reports an empty fetch made after this request, or until stop() sets
  // drainAcked_; returns at once when the worker is not running.
  cv_.wait(lock, [&] { return drainAcked_; });
}

cache::PooledConnection& Worker::connection() {
  // A connection is borrowed on first use, and again after a broken one was handed back; otherwise
  // it is held across fetches and finishes.
  if (!conn_) conn_.emplace(redis_.get());
  return *conn_;
}

void Worker::releaseIfBroken() {
  // Resetting the optional hands the connection back, and the next connection() borrows a fresh
  // one.
  if (conn_ && (**conn_).broken()) conn_.reset();
}

void Worker::loop() {
  using SteadyClock = std::chrono::steady_clock;
  // misses counts consecutive empty fetches and picks the idle wait; draining marks that a drain
  // signal is waiting for its first empty answer.
  size_t misses = 0;
  bool draining = false;
  auto nextFetch = SteadyClock::now();
  while (true) {
    {
      std::unique_lock lock(mu_);
      // A fetch that is already due takes no wait: even a deadline in the past costs the
      // condition variable a timed sleep and a wake-up, on every job.
      auto signalled = [&] { return stopRequested_ || drainRequested_; };
      bool woken = SteadyClock::now() >= nextFetch ? signalled()
                                                   : cv_.wait_until(lock, nextFetch, signalled);
      if (stopRequested_) {
        lock.unlock();
        // A job taken together with the previous finish is in this pool's in-progress list: it
        // runs before the worker acknowledges, as if the stop had come during that fetch.
        if (prefetched_ && *prefetched_ && **prefetched_) {
          Job job = std::move(***prefetched_);
          prefetched_.reset();
          prepareJob(job);
          processJob(job);
        }
        // Resetting again discards a prefetched error or empty answer. finish() ran without a
        // prefetch, since stopRequested_ was already set.
        prefetched_.reset();
        conn_.reset();
        return;
      }
      // Only a drain request gets here, since a stop returned above; the next fetch is then made
      // without waiting.
      if (woken) {
        drainRequested_ = false;
        draining = true;
        nextFetch = SteadyClock::now();
        // An empty answer from before the drain signal does not count for the drain.
        if (prefetched_ && *prefetched_ && !**prefetched_) prefetched_.reset();
        continue;
      }
    }
    // This starts as an empty answer, so a worker with no job types counts every turn as a miss
    // and still acknowledges drains.
    Result<std::optional<Job>> fetched{std::optional<Job>()};
    if (prefetched_) {
      fetched = std::move(*prefetched_);
      prefetched_.reset();
      // A prefetched unique job has its marker released when it is taken up, the same as a freshly
      // fetched one below.
      if (fetched && *fetched) prepareJob(**fetched);
    } else if (!registry_->jobTypes.empty()) {
      fetched = fetchJob(*connection());
      releaseIfBroken();
      if (fetched && *fetched) prepareJob(**fetched);
    }
    if (!fetched) {
      logError("worker.fetch", fetched.error());
      // A failed fetch leaves misses unchanged and retries after fetchFailureWait, so a pending
      // drain keeps waiting.
      nextFetch = SteadyClock::now() + timings_.fetchFailureWait;
      continue;
    }
    if (*fetched) {
      processJob(**fetched);
      misses = 0;
      // After a job the next turn does not wait; it usually takes the fetch that finish() sent
      // along with the transaction.
      nextFetch = SteadyClock::now();
      continue;
    }
    // A drain is acknowledged only by an empty answer obtained after its signal.
    if (draining) {
      std::lock_guard lock(mu_);
      drainAcked_ = true;
      cv_.notify_all();
      draining = false;
    }
    ++misses;
    // The first miss already uses step 1: with four steps, misses 1, 2 and 3 take steps 1, 2 and
    // 3, and every later miss stays at step 3.
    size_t step = std::min(misses, sleepBackoffs_.size() - 1);
    nextFetch = SteadyClock::now() + std::chrono::milliseconds(sleepBackoffs_[step]);
  }
}

void Worker::buildFetchArgs() {
  // Each fetch draws a fresh queue order; the script gets the six keys of each job type in that
  // order, followed by the pool id.
  sampler_.sample(rng_);
  fetchArgs_.clear();
  for (const auto& item : sampler_.items()) {
    for (const auto& k : item.keys) fetchArgs_.push_back(k);
  }
  fetchArgs_.push_back(poolId_);
}

Result<std::optional<Job>> Worker::parseFetchReply(cache::Reply& r) {
  // A script error becomes a failure carrying its text; nil means no job was taken.
  if (r.isError()) return fail(r.str);
  if (r.isNil()) return std::optional<Job>();
  if (r.type != cache::Reply::Type::kArray || r.elements.size() != 3) {
    return fail("need 3 elements back", ErrorCode::kInternal);
  }
  static const char* const kNotBytes[] = {"response msg not bytes", "response queue not bytes",
                                          "response in prog not bytes"};
  for (size_t i = 0; i < 3; ++i) {
    if (r.elements[i].type != cache::Reply::Type::kBulk)
      return fail(kNotBytes[i], ErrorCode::kInternal);
  }
  auto job = Job::parse(r.elements[0].str);
  if (!job) return job.error();
  // Element 1 names the queue the job came from and element 2 the in-progress list holding its raw
  // text, which finish() removes from that list.
  job->dequeuedFrom = std::move(r.elements[1].str);
  job->inProgQueue = std::move(r.elements[2].str);
  return std::optional<Job>(std::move(*job));
}

Result<std::optional<Job>> Worker::fetchJob(cache::RedisConnection& conn) {
  buildFetchArgs();
  auto r = fetchScript_->run(conn, fetchArgs_);
  if (!r) return r.error();
  return parseFetchReply(*r);
}

void Worker::prepareJob(Job& job) {
  if (!job.unique) return;
  auto& conn = connection();
  if (auto updated = getAndDeleteUniqueJob(job, *conn)) job = std::move(*updated);
  releaseIfBroken();
}

std::optional<Job> Worker::getAndDeleteUniqueJob(const Job& job, cache::RedisConnection& conn) {
  std::string key = job.uniqueKey;
  // With no stored unique key, the key is rebuilt from the name and arguments. It matches only if
  // the argument JSON comes out exactly as the enqueuer wrote it.
  if (key.empty()) {
    auto built = redisKeyUniqueJob(ns_, job.name, job.args);
    if (!built) {
      logError("worker.delete_unique_job.key", built.error());
      return std::nullopt;
    }
    key = std::move(*built);
  }
  // GET and DEL go out in one pipeline, so the DEL is sent even when the GET answer is rejected
  // below.
  auto replies = conn.pipeline({{"GET", key}, {"DEL", key}});
  if (!replies) {
    logError("worker.delete_unique_job.get", replies.error());
    return std::nullopt;
  }
  const auto& get = (*replies)[0];
  const auto& del = (*replies)[1];
  if (get.isError()) {
    logError("worker.delete_unique_job.get", Error(get.str));
    return std::nullopt;
  }
  if (get.isNil()) {
    logError("worker.delete_unique_job.get", Error("unique key not found"));
    return std::nullopt;
  }
  if (del.isError()) {
    logError("worker.delete_unique_job.del", Error(del.str));
    return std::nullopt;
  }
  // A marker holding "1" carries no newer job, so the fetched job runs as it is.
  if (get.str == "1") return std::nullopt;
  auto updated = Job::parse(get.str);
  if (!updated) {
    logError("worker.delete_unique_job.updated_job", updated.error());
    return std::nullopt;
  }
  // The finishing transaction removes what the fetch moved, not the newest text.
  updated->rawJson = job.rawJson;
  updated->dequeuedFrom = job.dequeuedFrom;
  updated->inProgQueue = job.inProgQueue;
  return std::move(*updated);
}

std::optional<Error> Worker::runJob(Job& job, const JobType& jt) {
  auto ctx = registry_->contextType.make();
  const auto& middleware = registry_->middleware;
  size_t position = 0;
  NextMiddlewareFunc next;
  // position is shared by every call of next, so each call moves the chain on. With two
  // middleware, the first next() runs middleware 0, its next() runs middleware 1, and that one's
  // next() runs the handler. A middleware that never calls next skips the handler.
  next = [&]() -> Status {
    if (position < middleware.size()) {
      const auto& mw = middleware[position++];
      return mw(ctx.get(), job, next);
    }
    return jt.handler(ctx.get(), job);
  };
  std::optional<Error> failure;
  // A thrown exception becomes a kInternal failure and is logged here; a returned error is left
  // for processJob to record.
  try {
    Status st = next();
    if (!st) failure = st.error();
  } catch (const std::exception& e) {
    failure = Error(e.what(), ErrorCode::kInternal);
    logError("runJob.panic", *failure);
  } catch (...) {
    failure = Error("unknown exception", ErrorCode::kInternal);
    logError("runJob.panic", *failure);
  }
  return failure;
}

int64_t Worker::calcBackoff(const JobType& jt, const Job& job) {
  return jt.options.backoff ? jt.options.backoff(job) : defaultBackoff(job);
}

void Worker::processJob(Job& job) {
  const JobType* jt = nullptr;
  if (auto it = registry_->jobTypes.find(job.name); it != registry_->jobTypes.end())
    jt = &it->second;

  std::optional<Error> failure;
  if (!jt) {
    // A job whose name has no registration fails without being run or observed. With jt null it
    // passes both the retry and skipDead tests and goes to the dead set.
    failure = Error("stray job: no handler");
    logError("process_job.stray", *failure);
  } else {
    observer_.observeStarted(job.name, job.id, clock_->nowEpochSeconds(), job.args);
    job.observer_ = &observer_;
    failure = runJob(job, *jt);
    observer_.observeDone(job.name, job.id, failure);
  }

  std::optional<std::vector<std::string>> fate;
  if (failure) {
    job.fails += 1;
    job.lastErr = failure->text();
    job.failedAt = clock_->nowEpochSeconds();
    // The job is retried while attempts remain: with maxFails 4, failures 1 to 3 go to the retry
    // set and the fourth goes dead. maxFails is widened to int64_t before the subtraction.
    if (jt && static_cast<int64_t>(jt->options.maxFails) - job.fails > 0) {
      auto text = job.serialize();
      // If serialization fails no fate is set, and finish() only takes the job out of the
      // in-progress list.
      if (!text) {
        logError("worker.terminate_and_retry.serialize", text.error());
      } else {
        // The retry set's score is the epoch second of the next attempt.
        int64_t at = clock_->nowEpochSeconds() + calcBackoff(*jt, job);
        fate = std::vector<std::string>{"ZADD", redisKeyRetry(ns_), std::to_string(at),
                                        std::move(*text)};
      }
    } else if (jt && jt->options.skipDead) {
      // dropped
    } else {
      auto text = job.serialize();
      if (!text) {
        logError("worker.terminate_and_dead.serialize", text.error());
      } else {
        fate = std::vector<std::string>{
            "ZADD", redisKeyDead(ns_), std::to_string(clock_->nowEpochSeconds()), std::move(*text)};
      }
    }
  }
  // A success gets here with no fate: the job is only removed from in-progress and its lock counts
  // are released.
  finish(job, std::move(fate));
}

void Worker::finish(const Job& job, std::optional<std::vector<std::string>> fate) {
  // LREM must match the exact raw text the fetch moved into the in-progress list. The lock counter
  // and this pool's lock_info entry are decremented in the same transaction as the fate.
  std::vector<std::vector<std::string>> cmds = {
      {"MULTI"},
      {"LREM", job.inProgQueue, "1", job.rawJson},
      {"DECR", redisKeyJobsLock(ns_, job.name)},
      {"HINCRBY", redisKeyJobsLockInfo(ns_, job.name), poolId_, "-1"},
  };
  if (fate) cmds.push_back(std::move(*fate));
  cmds.push_back({"EXEC"});
  // execIndex points at EXEC's reply, which holds the queued commands' results; any prefetch reply
  // comes after it.
  const size_t execIndex = cmds.size() - 1;
  // A worker that found a job fetches again at once; sending that fetch behind the transaction
  // saves a round trip per job. Not when the worker is about to stop.
  bool prefetch;
  {
    std::lock_guard lock(mu_);
    prefetch = !stopRequested_;
  }
  if (prefetch) {
    buildFetchArgs();
    // The prefetch sits outside MULTI/EXEC, so it runs after the transaction has released this
    // job's lock counts.
    cmds.push_back(fetchScript_->evalShaCommand(fetchArgs_));
  }
  auto& conn = connection();
  auto replies = conn->pipeline(cmds);
  releaseIfBroken();
  // On a pipeline failure prefetched_ stays empty, and the loop fetches again.
  if (!replies) {
    logError("worker.remove_job_from_in_progress.lrem", replies.error());
    return;
  }
  const auto& exec = (*replies)[execIndex];
  if (exec.isError() || exec.isNil()) {
    std::string text = exec.isNil() ? "transaction aborted" : exec.str;
    // When EXEC fails, an error from a queued command replaces EXEC's own text, and the last such
    // error wins.
    for (size_t i = 0; i < execIndex; ++i) {
      if ((*replies)[i].isError()) text = (*replies)[i].str;
    }
    logError("worker.remove_job_from_in_progress.lrem", Error(text));
  } else {
    for (const auto& e : exec.elements) {
      if (e.isError()) {
        logError("worker.remove_job_from_in_progress.lrem", Error(e.str));
        break;
      }
    }
  }
  if (prefetch) {
    auto& fetchReply = replies->back();
    // Without the script on the server the next fetch sends it in full.
    if (fetchReply.isError() && fetchReply.str.rfind("NOSCRIPT", 0) == 0) return;
    // Any other answer, whether a job, none or an error, is kept for the loop's next turn, which
    // logs an error and waits.
    prefetched_ = parseFetchReply(fetchReply);
  }
}

}  // namespace corvik::work
