/*
 * Wires the background queue. One shared Context is built, and a pool of kNumWorkers workers gets
 * a logging middleware and one handler per name in kJobNames before it is started. Every job
 * passes through Context::log, which times it and logs the busy-worker count before and after,
 * then reaches its handler with the shared Context. Separate task loops run the worker monitor and
 * the periodic systems check, each on its own period.
 */
#include "internal/bg/processor.h"

#include <ctime>

#include <fmt/core.h>

#include "internal/bg/lookups.h"
#include "internal/bg/systems_check.h"
#include "internal/corvik_logs/log.h"
#include "internal/db/dao/daos.h"
#include "work/value.h"

namespace corvik::bg {
namespace {

// The record the pool makes for every run; the handlers use the one Context instead.
struct PoolContext {};

// The handler of a job name.
Status (*handlerFor(std::string_view name))(const Context&, work::Job&) {
  if (name == "create_system") return createSystemHandler;
  if (name == "start_system") return startSystemHandler;
  if (name == "stop_system") return stopSystemHandler;
  if (name == "failed_system_deallocate_vm") return failedSystemDeallocateVMHandler;
  if (name == "reboot_system") return rebootSystemHandler;
  if (name == "restart_zul") return restartZulHandler;
  if (name == "destroy_system") return destroySystemHandler;
  if (name == "fail_system") return failSystemHandler;
  if (name == "scale_system") return scaleSystemHandler;
  if (name == "upload_config_toml") return uploadConfigTomlHandler;
  if (name == "build_image") return buildImageHandler;
  if (name == "delete_image") return deleteImageHandler;
  if (name == "send_email_notification") return emailNotificationHandler;
  // Any name not matched above falls here; of kJobNames, that is only
  // "check_destroy_transitioning_systems".
  return checkDestroyTransitioningHandler;
}

std::string argsText(const work::Job& job) {
  // The arguments are shown as JSON, as "null" when the job has none and as "?" when they cannot
  // be encoded.
  if (!job.args) return "null";
  auto json = work::toJson(*job.args);
  return json.ok() ? *json : "?";
}

}  // namespace

Status Context::log(work::Job& job, const work::NextMiddlewareFunc& next) const {
  // The busy count on the way out runs on every exit, a throwing handler included.
  struct AfterJob {
    const Context& ctx;
    // The destructor discards the status, so a failing monitor read never changes the job's
    // result.
    ~AfterJob() { (void)checkWorkersPoolStatus(ctx.redisNamespace, ctx.pool); }
  } after{*this};

  auto start = std::chrono::system_clock::now();
  log::info()
      .boolean("bgMiddleware", true)
      .msgf("Starting job {}: {}, args {}", job.id, job.name, argsText(job));
  (void)checkWorkersPoolStatus(redisNamespace, pool);
  Status result = next();
  auto end = std::chrono::system_clock::now();
  // A failed job's end line is logged at error level and a successful one at info.
  auto line = result.ok() ? log::info() : log::error();
  line.str("start", timeText(start))
      .str("end", timeText(end))
      .str("duration", durationText(end - start))
      .boolean("bgMiddleware", true)
      .msgf("Job {} {}", job.id, result.ok() ? "completed successfully" : "failed");
  return result;
}

std::unique_ptr<work::WorkerPool> initWorkProcessor(db::Database& db, cache::RedisPool& redis,
                                                    work::Enqueuer& enqueuer, dao::Daos& daos,
                                                    work::WorkerPoolOptions options, std::string ns,
                                                    MaintenanceOptions maintenance,
                                                    SystemJobOptions jobs) {
  // The context is held by a shared pointer captured by value in the middleware and every handler
  // lambda, so it lives as long as the pool keeps them.
  auto ctx = std::make_shared<const Context>(
      Context{enqueuer, db, redis, ns, daos, std::move(maintenance), std::move(jobs)});
  auto pool =
      std::make_unique<work::WorkerPool>(PoolContext{}, kNumWorkers, ns, redis, std::move(options));
  pool->middleware(
      [ctx](work::Job& job, work::NextMiddlewareFunc next) { return ctx->log(job, next); });
  for (const char* name : kJobNames) {
    work::JobOptions jobOptions;
    // Only the mail job changes its options, to at most one failure and one concurrent run; every
    // other job keeps the JobOptions defaults.
    if (std::string_view(name) == "send_email_notification") {
      jobOptions.maxFails = 1;
      jobOptions.maxConcurrency = 1;
    }
    Status (*handler)(const Context&, work::Job&) = handlerFor(name);
    pool->jobWithOptions(name, jobOptions,
                         [ctx, handler](work::Job& job) { return handler(*ctx, job); });
  }
  // Started only after the middleware and every job are registered.
  pool->start();
  log::info().msg("Background Job Processor started");
  return pool;
}

Result<std::vector<work::WorkerObservation>> getWorkersPoolStatus(const std::string& ns,
                                                                  cache::RedisPool& redis) {
  work::Client client(ns, redis);
  // A heartbeat failure is logged and returned before the observations are read.
  auto heartbeats = client.workerPoolHeartbeats();
  if (!heartbeats.ok()) {
    log::error()
        .boolean("bg", true)
        .err(heartbeats.error())
        .msg("Cannot obtain worker pool heartbeats");
    return heartbeats.error();
  }
  auto observations = client.workerObservations();
  if (!observations.ok()) {
    log::error()
        .boolean("bg", true)
        .err(observations.error())
        .msg("Cannot obtain worker observations");
    return observations.error();
  }
  return observations;
}

Status checkWorkersPoolStatus(const std::string& ns, cache::RedisPool& redis) {
  auto observations = getWorkersPoolStatus(ns, redis);
  if (!observations.ok()) return observations.error();
  size_t busy = 0;
  // Example: observations for ten workers with three busy give three debug lines and "3/10 workers
  // are busy ".
  for (const auto& o : *observations) {
    if (!o.isBusy) continue;
    log::debug().boolean("bg", true).json("observation", o.toJson()).msg("BG Worker busy");
    ++busy;
  }
  log::debug().boolean("bg", true).msgf("{}/{} workers are busy ", busy, observations->size());
  return {};
}

std::unique_ptr<timing::TaskLoop> periodicSystemsCheckRoutine(db::Database& db, dao::Daos& daos,
                                                              work::Enqueuer& enqueuer,
                                                              SystemJobOptions jobs,
                                                              std::function<void()> afterPass,
                                                              std::chrono::milliseconds period) {
  auto loop = std::make_unique<timing::TaskLoop>();
  // A pass over many systems takes a while; the shutdown does not wait for all of it.
  loop->every(period, [check = SystemsCheck{db, daos, enqueuer, std::move(jobs)},
                       afterPass = std::move(afterPass), self = loop.get()] {
    // The pass gets the loop's stopping test so it can end early during shutdown; afterPass, when
    // set, runs after every pass that returns.
    check.run([self] { return self->stopping(); });
    if (afterPass) afterPass();
  });
  return loop;
}

std::unique_ptr<timing::TaskLoop> checkWorkersPoolRoutine(std::string ns, cache::RedisPool& redis,
                                                          std::chrono::milliseconds period) {
  auto loop = std::make_unique<timing::TaskLoop>();
  // The status is discarded because a failed read is already logged inside getWorkersPoolStatus,
  // and the loop keeps running.
  loop->every(period, [ns = std::move(ns), &redis] { (void)checkWorkersPoolStatus(ns, redis); });
  return loop;
}

}  // namespace corvik::bg
