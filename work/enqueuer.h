#pragma once
// Adding jobs to the queue. `Enqueuer` is the seam that data-access code and services depend on,
// so that they can be tested without Redis (see RecordingEnqueuer); RedisEnqueuer is the real one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/corvik_errors/result.h"
#include "work/job.h"

namespace corvik::work {

// What an enqueue gives. `job` is absent when nothing was queued (a failure, or a unique job whose
// equal is still pending); `error` is absent on success. Both are present when the job was queued
// but recording its name in "known_jobs" failed.
template <typename T>
struct Enqueued {
  std::optional<T> job;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
  Status status() const { return error ? Status(*error) : Status(); }
  // A unique enqueue that met an equal pending job.
  bool duplicate() const { return !job && !error; }
};

class Enqueuer {
 public:
  virtual ~Enqueuer() = default;

  // Queues a new job at once. Every call queues one.
  virtual Enqueued<Job> enqueue(std::string_view jobName, const std::optional<Q>& args) = 0;
  // Stores a new job in the scheduled set, due at now + secondsFromNow.
  virtual Enqueued<ScheduledJob> enqueueIn(std::string_view jobName, int64_t secondsFromNow,
                                           const std::optional<Q>& args) = 0;
  // Queues the job unless an equal one (same name and arguments) is pending; then gives neither a
  // job nor a failure.
  virtual Enqueued<Job> enqueueUnique(std::string_view jobName, const std::optional<Q>& args) = 0;
  virtual Enqueued<ScheduledJob> enqueueUniqueIn(std::string_view jobName, int64_t secondsFromNow,
                                                 const std::optional<Q>& args) = 0;
  // Unique on name and key map (on the arguments without a key map). A duplicate stores its own
  // job text in the marker, so the worker runs the newest arguments.
  virtual Enqueued<Job> enqueueUniqueByKey(std::string_view jobName, const std::optional<Q>& args,
                                           const std::optional<Q>& keyMap) = 0;
  virtual Enqueued<ScheduledJob> enqueueUniqueInByKey(std::string_view jobName,
                                                      int64_t secondsFromNow,
                                                      const std::optional<Q>& args,
                                                      const std::optional<Q>& keyMap) = 0;
};
using EnqueuerPtr = std::shared_ptr<Enqueuer>;

}  // namespace corvik::work
