/*
 * Collects a pool's registrations and creates its workers, then runs their lifetime. Registration
 * fills the shared Registry. start() writes each name's concurrency limit and the known names to
 * Redis and starts the heartbeat. It then hands every worker the same read-only registry and
 * starts the retry and scheduled requeuers, the dead-pool reaper and the periodic enqueuer. stop()
 * ends the workers in parallel before the background tasks, and drain() waits in parallel for
 * every worker to find nothing.
 */
#include "work/worker_pool.h"

#include <algorithm>
#include <thread>

#include <fmt/core.h>

#include "internal/cache/redis.h"
#include "internal/corvik_logs/log.h"
#include "work/background.h"
#include "work/worker.h"

namespace corvik::work {

WorkerPool::WorkerPool(ContextType contextType, unsigned concurrency, std::string ns,
                       cache::RedisPool& redis, WorkerPoolOptions options)
    : poolId_(makeIdentifier()),
      concurrency_(concurrency),
      ns_(std::move(ns)),
      redis_(redis),
      options_(std::move(options)),
      registry_(std::make_shared<Registry>(Registry{std::move(contextType), {}, {}})) {
  // An empty back-off list takes the timings' steps, so workers get the timings' idle waits.
  if (options_.sleepBackoffs.empty()) {
    const auto& steps = options_.timings.sleepBackoffsMs;
    options_.sleepBackoffs.assign(steps.begin(), steps.end());
  }
  if (!options_.clock) options_.clock = timing::systemClock();
  // Workers are made at construction so their ids exist for the heartbeat at start(); a
  // concurrency of 0 makes none.
  for (unsigned i = 0; i < concurrency_; ++i) {
    workers_.push_back(std::make_unique<Worker>(poolId_, ns_, redis_, options_.sleepBackoffs,
                                                options_.timings, options_.clock));
  }
}

WorkerPool::~WorkerPool() {
  // stop() returns at once for a pool that never started.
  stop();
}

void WorkerPool::checkContext(const std::type_info& offered, std::string_view what) const {
  // Only a method of the pool's own context type may be registered; any other type stops the
  // process with the banner below.
  if (std::type_index(offered) == registry_->contextType.type) return;
  std::string stars(120, '*');
  log::fatal().msg(
      fmt::format("\n{}\n* You are adding a {} to a worker pool with context type '{}'\n"
                  "* The {} must be a function of (Job&) or a method of that context type.\n"
                  "* Offered: a method of '{}'\n{}\n",
                  stars, what, registry_->contextType.name, what, offered.name(), stars));
}

WorkerPool& WorkerPool::middleware(GenericMiddlewareHandler fn) {
  // The generic form ignores the context pointer. Middleware run in the order they are added,
  // since runJob walks the list from its start.
  return addMiddleware([fn = std::move(fn)](void*, Job& job, NextMiddlewareFunc next) {
    return fn(job, std::move(next));
  });
}

WorkerPool& WorkerPool::addMiddleware(MiddlewareFn fn) {
  registry_->middleware.push_back(std::move(fn));
  return *this;
}

WorkerPool& WorkerPool::jobWithOptions(std::string name, JobOptions options, GenericHandler fn) {
  return addJob(std::move(name), std::move(options),
                [fn = std::move(fn)](void*, Job& job) { return fn(job); });
}

WorkerPool& WorkerPool::addJob(std::string name, JobOptions options, HandlerFn fn) {
  // Defaults are filled in here, so workers read final options: priority 0 becomes 1 and maxFails
  // 0 becomes 4. maxConcurrency 0 is kept and written to Redis as "0".
  if (options.priority == 0) options.priority = kDefaultPriority;
  if (options.priority > kMaxPriority) {
    log::fatal().msg("work: JobOptions.Priority must be between 1 and 100000");
  }
  if (options.maxFails == 0) options.maxFails = kDefaultMaxFails;
  // Registering the same name again replaces the earlier registration.
  registry_->jobTypes.insert_or_assign(name, JobType{name, std::move(options), std::move(fn)});
  return *this;
}

WorkerPool& WorkerPool::periodicallyEnqueue(std::string cronExpr, std::string jobName) {
  auto schedule = parseCronSpec(cronExpr);
  if (!schedule) log::fatal().err(schedule.error()).msg(schedule.error().text());
  // The enqueuer created in start() copies this list, so entries added later are not planned.
  periodicJobs_.push_back(
      PeriodicJob{std::move(jobName), std::move(cronExpr), std::move(*schedule)});
  return *this;
}

std::vector<std::string> WorkerPool::workerIds() const {
  std::vector<std::string> ids;
  for (const auto& w : workers_) ids.push_back(w->id());
  std::sort(ids.begin(), ids.end());
  return ids;
}

void WorkerPool::writeConcurrencyControls() {
  if (registry_->jobTypes.empty()) return;
  auto conn = redis_.get();
  // Each limit is written with its own SET; a failure is logged and the remaining names are still
  // written.
  for (const auto& [name, jt] : registry_->jobTypes) {
    auto r = conn->command(
        {"SET", redisKeyJobsConcurrency(ns_, name), std::to_string(jt.options.maxConcurrency)});
    if (!r) logError("write_concurrency_controls_max_concurrency", r.error());
  }
}

void WorkerPool::writeKnownJobs() {
  // SADD needs at least one member, so a pool with no job types writes nothing.
  if (registry_->jobTypes.empty()) return;
  std::vector<std::string> cmd = {"SADD", redisKeyKnownJobs(ns_)};
  for (const auto& [name, jt] : registry_->jobTypes) cmd.push_back(name);
  auto conn = redis_.get();
  auto r = conn->command(cmd);
  if (!r) logError("write_known_jobs", r.error());
}

void WorkerPool::start() {
  // A second start() while running does nothing. After stop() this runs again and replaces every
  // background task.
  if (started_) return;
  started_ = true;
  // Limits and known names are written before any worker can fetch.
  writeConcurrencyControls();
  writeKnownJobs();

  std::vector<std::string> jobNames;
  for (const auto& [name, jt] : registry_->jobTypes) jobNames.push_back(name);

  // The pool announces itself before a worker can take a job: a pool killed with a job taken
  // but no beat written would never be found by a reaper, and its job would stay taken for ever.
  heartbeater_ = std::make_unique<Heartbeater>(ns_, redis_, poolId_, jobNames, concurrency_,
                                               workerIds(), options_.timings, options_.clock);
  heartbeater_->start();

  // Workers read the registrations while they run; nothing registers after start().
  std::shared_ptr<const Registry> registry = registry_;
  for (auto& w : workers_) w->start(registry);

  // One requeuer serves the retry set and one the scheduled set, both for the pool's job names.
  retrier_ = std::make_unique<Requeuer>(ns_, redis_, redisKeyRetry(ns_), jobNames, options_.timings,
                                        options_.clock);
  scheduler_ = std::make_unique<Requeuer>(ns_, redis_, redisKeyScheduled(ns_), jobNames,
                                          options_.timings, options_.clock);
  reaper_ = std::make_unique<DeadPoolReaper>(ns_, redis_, poolId_, jobNames, options_.timings,
                                             options_.clock);
  retrier_->start();
  scheduler_->start();
  reaper_->start();
  periodicEnqueuer_ = std::make_unique<PeriodicEnqueuer>(ns_, redis_, periodicJobs_,
                                                         options_.timings, options_.clock);
  periodicEnqueuer_->start();
}

void WorkerPool::stop() {
  if (!started_) return;
  started_ = false;
  // stopping_ is set before any worker is told and cleared only after every background task has
  // stopped.
  stopping_ = true;
  std::vector<std::thread> stoppers;
  for (auto& w : workers_) {
    // Each worker stops on its own thread, so the wait lasts as long as the longest running job
    // rather than the sum of them. Its observer is drained, then stopped.
    stoppers.emplace_back([&w] {
      w->stop();
      w->observer().drain();
      w->observer().stop();
    });
  }
  for (auto& t : stoppers) t.join();
  // Background tasks stop only after every worker has finished, so the heartbeat keeps announcing
  // the pool while jobs complete.
  heartbeater_->stop();
  retrier_->stop();
  scheduler_->stop();
  reaper_->stop();
  periodicEnqueuer_->stop();
  stopping_ = false;
}

void WorkerPool::drain() {
  // This does not check started_: a worker that is not running returns from drain() at once. Each
  // worker, then its observer, is waited for in parallel.
  std::vector<std::thread> drainers;
  for (auto& w : workers_) {
    drainers.emplace_back([&w] {
      w->drain();
      w->observer().drain();
    });
  }
  for (auto& t : drainers) t.join();
}

}  // namespace corvik::work
