#pragma once
// The monitoring client: the read and administration side of a namespace's queue state. It reads
// the heartbeats of every worker pool, what every worker is doing, the length and latency of every
// job list and pages of the scheduled, retry and dead sets; it deletes single scheduled, retry and
// dead jobs, retries single dead jobs, and retries or deletes all dead jobs.
//
// It needs no running pool and works on any namespace. It holds no state of its own besides the
// namespace and the Redis pool, so one instance may serve several threads; the server makes a
// fresh one for every check. Every call borrows one pooled connection for its whole length.
//
// The listings are not atomic with one another: a list or set may change between their steps.
// Each sends its per-item reads in one pipeline, so a call costs a fixed number of exchanges with
// Redis whatever the number of pools, workers or job names. The deletions and requeues are
// server-side scripts and run atomically.
//
// Every failure is reported to the queue's error hook (logError) with a dotted key naming the
// step, and returned; no partial result comes with a failure.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/corvik_errors/result.h"
#include "work/job.h"
#include "work/queue.h"

namespace corvik::cache {
class RedisPool;
}

namespace corvik::work {

// Members per page of the scheduled, retry and dead sets.
inline constexpr int64_t kClientPageSize = 20;
// Dead jobs moved back by one call of the requeue-all script, and the most calls of one
// retryAllDeadJobs().
inline constexpr int64_t kRequeueAllDeadBatchSize = 1000;
inline constexpr int kRequeueAllDeadMaxCalls = 1000;
// A dead job whose name no job list knows goes back to the dead set this many seconds ahead, so
// that one retry-all pass does not take it again.
inline constexpr int64_t kUnknownDeadJobDelaySecs = 5;

// One pool's heartbeat hash (P "worker_pools:<pool id>").
struct WorkerPoolHeartbeat {
  std::string workerPoolId;            // "worker_pool_id"
  int64_t startedAt = 0;               // "started_at"
  int64_t heartbeatAt = 0;             // "heartbeat_at"
  std::vector<std::string> jobNames;   // "job_names", sorted
  uint64_t concurrency = 0;            // "concurrency"
  std::string host;                    // "host"
  int64_t pid = 0;                     // "pid"
  std::vector<std::string> workerIds;  // "worker_ids", sorted

  // Every field under its JSON name, empty ones included.
  std::string toJson() const;
};

// One worker's status hash (P "worker:<worker id>"); an idle worker has none and is not busy.
struct WorkerObservation {
  std::string workerId;   // "worker_id"
  bool isBusy = false;    // "is_busy": the status hash has at least one field
  std::string jobName;    // "job_name"
  std::string jobId;      // "job_id"
  int64_t startedAt = 0;  // "started_at"
  std::string argsJson;   // "args_json": the job's arguments as JSON text, as the worker wrote them
  std::string checkin;    // "checkin": the latest progress message
  int64_t checkinAt = 0;  // "checkin_at"

  // Every field under its JSON name, empty or zero ones included (the worker monitor logs busy
  // workers in this form).
  std::string toJson() const;
};

// One job list.
struct Queue {
  std::string jobName;  // "job_name"
  int64_t count = 0;    // "count": length of the list
  int64_t latency = 0;  // "latency": seconds since the "t" of the job taken next; 0 when empty

  std::string toJson() const;
};

// Members of the retry and dead sets: the member's score and its job (ScheduledJob, in
// work/job.h, is the same for the scheduled set).
struct RetryJob {
  int64_t retryAt = 0;
  Job job;
};
struct DeadJob {
  int64_t diedAt = 0;
  Job job;
};

// The time under its JSON name ("run_at", "retry_at", "died_at") beside the job's own members.
// Fails when the job's arguments have no JSON form.
Result<std::string> toJson(const ScheduledJob& j);
Result<std::string> toJson(const RetryJob& j);
Result<std::string> toJson(const DeadJob& j);

// One page of a sorted set and the set's size.
template <typename T>
struct JobPage {
  std::vector<T> jobs;
  int64_t count = 0;
};

// "nothing deleted": a deletion that found no member with that time and identifier.
Error errNotDeleted();
bool isErrNotDeleted(const Error& e);
// "nothing retried": a dead-job retry that requeued nothing.
Error errNotRetried();
bool isErrNotRetried(const Error& e);

class Client {
 public:
  // The clock gives "now" for latencies and requeues; tests pin it.
  Client(std::string ns, cache::RedisPool& pool, timing::ClockPtr clock = timing::systemClock());

  // Sorted by pool identifier. A pool in the pool set without a heartbeat hash comes with its
  // identifier only.
  Result<std::vector<WorkerPoolHeartbeat>> workerPoolHeartbeats() const;
  // One per worker named in the heartbeats, pool after pool, each pool's in sorted order.
  Result<std::vector<WorkerObservation>> workerObservations() const;
  // One per known job name, sorted by name. A list whose next job does not decode has latency 0.
  Result<std::vector<Queue>> queues() const;

  // Page numbers count from 1 (0 is taken as 1); members come lowest score first. A page past the
  // end is empty and still gives the set's size.
  Result<JobPage<ScheduledJob>> scheduledJobs(unsigned page) const;
  Result<JobPage<RetryJob>> retryJobs(unsigned page) const;
  Result<JobPage<DeadJob>> deadJobs(unsigned page) const;

  // Remove every member of the set with exactly this score and this job identifier; errNotDeleted
  // when there was none. Deleting a unique scheduled job also deletes its unique marker, so an
  // equal unique job can be enqueued again; retry and dead jobs leave markers alone.
  Status deleteDeadJob(int64_t diedAt, const std::string& jobId) const;
  Status deleteRetryJob(int64_t retryAt, const std::string& jobId) const;
  Status deleteScheduledJob(int64_t scheduledFor, const std::string& jobId) const;

  // Moves the dead members with exactly this score and identifier to the head of their job lists
  // ("t" = now; "fails", "failed_at", "err" removed). A member whose name is not a known job name
  // goes back to the dead set at now + 5 s with "err" "unknown job when requeueing". errNotRetried
  // when nothing was requeued.
  Status retryDeadJob(int64_t diedAt, const std::string& jobId) const;
  // The same for every dead job that died no later than now, in batches of 1000 (at most 1000
  // batches); stops at the first batch that requeues nothing.
  Status retryAllDeadJobs() const;
  Status deleteAllDeadJobs() const;

  const std::string& ns() const { return ns_; }

 private:
  struct ZsetMember {
    std::string jobBytes;
    int64_t score = 0;
    Job job;
  };
  Result<JobPage<ZsetMember>> getZsetPage(const std::string& key, unsigned page) const;
  // Whether a member was removed, and the text of the last one removed.
  struct Deleted {
    bool removed = false;
    std::string jobBytes;
  };
  Result<Deleted> deleteZsetJob(const std::string& key, int64_t score,
                                const std::string& jobId) const;
  // The dead set, then the job list of every known name: the keys of the requeue scripts.
  Result<std::vector<std::string>> requeueKeys() const;

  std::string ns_;
  cache::RedisPool& pool_;
  timing::ClockPtr clock_;
};

}  // namespace corvik::work
