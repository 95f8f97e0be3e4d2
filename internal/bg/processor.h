#pragma once
// The background job processor of `server`: the worker pool with its fourteen jobs, the one job
// context every handler receives, the middleware that logs every job, the worker monitor and the
// periodic systems check.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/corvik_errors/result.h"
#include "internal/formats/go_text.h"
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
inline constexpr std::chrono::seconds kWorkersPoolCheckDelay{5};
inline constexpr std::chrono::seconds kPeriodicSystemsCheckDelay{60};

// The fourteen jobs, in registration order.
inline constexpr const char* kJobNames[] = {
    "create_system",        "start_system",        "stop_system",
    "failed_system_deallocate_vm", "reboot_system", "restart_zul",
    "destroy_system",       "fail_system",         "scale_system",
    "upload_config_toml",   "check_destroy_transitioning_systems",
    "build_image",          "delete_image",        "send_email_notification",
};

// The job context: built once, read by every handler and the middleware.
struct Context {
  work::Enqueuer& enqueuer;
  db::Database& db;
  cache::RedisPool& pool;
  std::string redisNamespace;
  dao::Daos& daos;  // the data-access objects the handlers look their entities up with

  // The job middleware: logs the start and the end of every job with the busy-worker count.
  Status log(work::Job& job, const work::NextMiddlewareFunc& next) const;
};

// Builds the context and a pool of kNumWorkers workers in kRedisNamespace with the middleware and
// the fourteen jobs, starts it and logs "Background Job Processor started".
// Tests give a namespace of their own.
std::unique_ptr<work::WorkerPool> initWorkProcessor(db::Database& db, cache::RedisPool& redis,
                                                    work::Enqueuer& enqueuer, dao::Daos& daos,
                                                    work::WorkerPoolOptions options = {},
                                                    std::string ns = kRedisNamespace);

// The observations of every worker listed in the namespace's pool heartbeats.
Result<std::vector<work::WorkerObservation>> getWorkersPoolStatus(const std::string& ns,
                                                                  cache::RedisPool& redis);
// Logs the busy workers and "%d/%d workers are busy " at debug level.
Status checkWorkersPoolStatus(const std::string& ns, cache::RedisPool& redis);

// Runs `fn` on a thread of its own every `period`, the first time one period after the start,
// until destroyed.
class PeriodicTask {
 public:
  PeriodicTask(std::chrono::milliseconds period, std::function<void()> fn);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// "Executing periodic systems check" every 60 seconds, then the check of every system.
std::unique_ptr<PeriodicTask> periodicSystemsCheckRoutine(
    db::Database& db, dao::Daos& daos, work::Enqueuer& enqueuer,
    std::chrono::milliseconds period = kPeriodicSystemsCheckDelay);
// checkWorkersPoolStatus every 5 seconds.
std::unique_ptr<PeriodicTask> checkWorkersPoolRoutine(
    std::string ns, cache::RedisPool& redis,
    std::chrono::milliseconds period = kWorkersPoolCheckDelay);

// The texts of the middleware's end line.
using formats::durationText;
using formats::timeText;

}  // namespace corvik::bg
