#pragma once
// The worker pool: a fixed number of workers that fetch jobs from Redis by weighted random
// priority and run them through the middleware chain, with retries, back-off and the dead set
// (see work/queue.h for the delivery rules). A started pool also runs its heartbeat, the retry
// and scheduled movers, the dead-pool reaper and the periodic enqueuer.
//
//   WorkerPool pool(MyContext{}, 10, "ai_brisel_corvik", redis);
//   pool.middleware([&](Job& job, NextMiddlewareFunc next) { return next(); })
//       .jobWithOptions("send_email_notification", {.maxFails = 1, .maxConcurrency = 1}, handler);
//   pool.start();  ...  pool.stop();
//
// Registration, start(), stop() and drain() are called from one thread, every registration before
// start(). A handler or middleware that throws fails the job with the exception's text.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "internal/corvik_errors/result.h"
#include "work/cron.h"
#include "work/job.h"
#include "work/queue.h"

namespace corvik::cache {
class RedisPool;
}

namespace corvik::work {

using NextMiddlewareFunc = std::function<Status()>;
using GenericHandler = std::function<Status(Job&)>;
using GenericMiddlewareHandler = std::function<Status(Job&, NextMiddlewareFunc)>;
// Seconds until the next attempt of a job whose `fails` already counts the latest failure.
using BackoffCalculator = std::function<int64_t(const Job&)>;

struct JobOptions {
  unsigned priority = 0;        // weight in the fetch order, 1 to 100000; 0 means 1
  unsigned maxFails = 0;        // attempts before the job stops being retried; 0 means 4
  bool skipDead = false;        // drop a job that used up its attempts instead of keeping it dead
  unsigned maxConcurrency = 0;  // most runs of this name at once in all pools; 0: no limit
  BackoffCalculator backoff;    // empty: defaultBackoff
};

inline constexpr unsigned kDefaultPriority = 1;
inline constexpr unsigned kMaxPriority = 100000;
inline constexpr unsigned kDefaultMaxFails = 4;
// Waits of an idle worker after 1, 2, 3, 4+ empty fetches (the first step is never used).
inline const std::vector<int64_t> kSleepBackoffsInMilliseconds = [] {
  constexpr auto steps = timing::QueueTimings{}.sleepBackoffsMs;
  return std::vector<int64_t>(steps.begin(), steps.end());
}();

// fails^4 + 15 + r * (fails + 1) seconds, r uniform in [0, 29].
int64_t defaultBackoff(const Job& job);

struct WorkerPoolOptions {
  std::vector<int64_t> sleepBackoffs;  // milliseconds; empty: timings.sleepBackoffsMs
  timing::QueueTimings timings;
  timing::ClockPtr clock;  // null: the system clock
};

// The type of a pool's context record: every run gets a fresh value-initialised one.
struct ContextType {
  std::type_index type;
  std::string name;
  std::function<std::shared_ptr<void>()> make;

  template <typename Ctx>
  static ContextType of() {
    static_assert(std::is_class_v<Ctx>, "work: Context needs to be a struct type");
    return {std::type_index(typeid(Ctx)), typeid(Ctx).name(),
            [] { return std::make_shared<Ctx>(); }};
  }
};

class Worker;
class Heartbeater;
class DeadPoolReaper;
class Requeuer;
class PeriodicEnqueuer;
struct Registry;
struct PeriodicJob;

class WorkerPool {
 public:
  // `contextValue` only gives the type of the context record.
  template <typename Ctx>
  WorkerPool(const Ctx& /*contextValue*/, unsigned concurrency, std::string ns,
             cache::RedisPool& redis, WorkerPoolOptions options = {})
      : WorkerPool(ContextType::of<Ctx>(), concurrency, std::move(ns), redis, std::move(options)) {}
  WorkerPool(ContextType contextType, unsigned concurrency, std::string ns, cache::RedisPool& redis,
             WorkerPoolOptions options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  WorkerPool& middleware(GenericMiddlewareHandler fn);
  // Context form: a method of the context record.
  template <typename Ctx>
  WorkerPool& middleware(Status (Ctx::*method)(Job&, NextMiddlewareFunc)) {
    checkContext(typeid(Ctx), "middleware");
    return addMiddleware([method](void* ctx, Job& job, NextMiddlewareFunc next) {
      return (static_cast<Ctx*>(ctx)->*method)(job, std::move(next));
    });
  }

  WorkerPool& job(std::string name, GenericHandler fn) {
    return jobWithOptions(std::move(name), {}, std::move(fn));
  }
  WorkerPool& jobWithOptions(std::string name, JobOptions options, GenericHandler fn);
  template <typename Ctx>
  WorkerPool& job(std::string name, Status (Ctx::*method)(Job&)) {
    return jobWithOptions(std::move(name), {}, method);
  }
  template <typename Ctx>
  WorkerPool& jobWithOptions(std::string name, JobOptions options, Status (Ctx::*method)(Job&)) {
    checkContext(typeid(Ctx), "handler");
    return addJob(std::move(name), std::move(options),
                  [method](void* ctx, Job& job) { return (static_cast<Ctx*>(ctx)->*method)(job); });
  }

  // Plans `jobName` at the activations of a cron expression (see work/cron.h). An expression
  // that does not parse stops the process.
  WorkerPool& periodicallyEnqueue(std::string cronExpr, std::string jobName);

  void start();
  // Returns when every worker has finished its job and every background task has stopped.
  void stop();
  // True from the start of a stop() of a running pool, before its workers are told, until that
  // stop() returns; readable from any thread.
  bool stopping() const { return stopping_.load(); }
  // Returns when every worker has once found its queues empty; the pool keeps running.
  void drain();

  const std::string& id() const { return poolId_; }
  std::vector<std::string> workerIds() const;  // sorted

 private:
  using HandlerFn = std::function<Status(void*, Job&)>;
  using MiddlewareFn = std::function<Status(void*, Job&, NextMiddlewareFunc)>;
  WorkerPool& addJob(std::string name, JobOptions options, HandlerFn fn);
  WorkerPool& addMiddleware(MiddlewareFn fn);
  void checkContext(const std::type_info& offered, std::string_view what) const;
  void writeConcurrencyControls();
  void writeKnownJobs();

  std::string poolId_;
  unsigned concurrency_;
  std::string ns_;
  cache::RedisPool& redis_;
  WorkerPoolOptions options_;
  std::shared_ptr<Registry> registry_;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<PeriodicJob> periodicJobs_;
  std::vector<std::unique_ptr<Worker>> workers_;
  // Background tasks last, so that they go first.
  std::unique_ptr<Heartbeater> heartbeater_;
  std::unique_ptr<Requeuer> retrier_;
  std::unique_ptr<Requeuer> scheduler_;
  std::unique_ptr<DeadPoolReaper> reaper_;
  std::unique_ptr<PeriodicEnqueuer> periodicEnqueuer_;
};

}  // namespace corvik::work
