#pragma once
// The background job processor of `server`: the worker pool with its fourteen jobs, the one job
// context every handler receives, the middleware that logs every job, the worker monitor and the
// periodic systems check.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/bg/maintenance_jobs.h"
#include "internal/bg/system_jobs.h"
#include "internal/corvik_errors/result.h"
#include "internal/formats/go_text.h"
#include "internal/timing/task_loop.h"
#include "internal/timing/timings.h"
#include "work/client.h"
#include "work/enqueuer.h"
#include "work/worker_pool.h"

namespace corvik::db {
class Database;
}
namespace corvik::cache {
class RedisPool;
}
namespace corvik::dao {
struct Daos;
}

namespace corvik::bg {

inline constexpr const char* kRedisNamespace = "ai_brisel_corvik";
inline constexpr unsigned kNumWorkers = 10;

// The fourteen jobs, in registration order.
inline constexpr const char* kJobNames[] = {
    "create_system",
    "start_system",
    "stop_system",
    "failed_system_deallocate_vm",
    "reboot_system",
    "restart_zul",
    "destroy_system",
    "fail_system",
    "scale_system",
    "upload_config_toml",
    "check_destroy_transitioning_systems",
    "build_image",
    "delete_image",
    "send_email_notification",
};

// The job context: built once, read by every handler and the middleware.
struct Context {
  work::Enqueuer& enqueuer;
  db::Database& db;
  cache::RedisPool& pool;
  std::string redisNamespace;
  dao::Daos& daos;  // the data-access objects the handlers look their entities up with
  MaintenanceOptions maintenance;
  SystemJobOptions jobs;  // Terraform, cloud and product operations of the system jobs

  // The job middleware: logs the start and the end of every job with the busy-worker count.
  Status log(work::Job& job, const work::NextMiddlewareFunc& next) const;
};

// Builds the context and a pool of kNumWorkers workers in kRedisNamespace with the middleware and
// the fourteen jobs, starts it and logs "Background Job Processor started".
// Tests give a namespace of their own. Every seam is given, so the wiring cannot leave the jobs
// without their operations by omission.
std::unique_ptr<work::WorkerPool> initWorkProcessor(db::Database& db, cache::RedisPool& redis,
                                                    work::Enqueuer& enqueuer, dao::Daos& daos,
                                                    work::WorkerPoolOptions options, std::string ns,
                                                    MaintenanceOptions maintenance,
                                                    SystemJobOptions jobs);

// The observations of every worker listed in the namespace's pool heartbeats.
Result<std::vector<work::WorkerObservation>> getWorkersPoolStatus(const std::string& ns,
                                                                  cache::RedisPool& redis);
// Logs the busy workers and "%d/%d workers are busy " at debug level.
Status checkWorkersPoolStatus(const std::string& ns, cache::RedisPool& redis);

// The two tasks below run until their loop is stopped (or destroyed), the first pass one period
// after the start.
// "Executing periodic systems check" every period (60 s), then the check of every system, then
// `afterPass` (the pass reads every system: the allocator is given a chance to give the memory
// back).
std::unique_ptr<timing::TaskLoop> periodicSystemsCheckRoutine(
    db::Database& db, dao::Daos& daos, work::Enqueuer& enqueuer, SystemJobOptions jobs,
    std::function<void()> afterPass,
    std::chrono::milliseconds period = timing::Timings{}.periodicSystemsCheck);
// checkWorkersPoolStatus every period (5 s).
std::unique_ptr<timing::TaskLoop> checkWorkersPoolRoutine(
    std::string ns, cache::RedisPool& redis,
    std::chrono::milliseconds period = timing::Timings{}.workersPoolCheck);

// The texts of the middleware's end line.
using formats::durationText;
using formats::timeText;

}  // namespace corvik::bg
