#pragma once
// The job queue: named background jobs kept in Redis and run by worker pools.
//
// DESIGN
//
// Delivery. At least once. A worker takes a job with one atomic server-side script that moves it
// from its list ("jobs:<name>") into the pool's in-progress list and counts a lock for it; one
// MULTI/EXEC removes it again when the run ends. A pool that dies between the two leaves the
// entry behind: another pool's dead-pool reaper moves it back to the head of its list, and the
// job runs again. A handler that throws is a failed run, never a crashed worker; a job text that
// does not decode is reported and left for the reaper, and the worker carries on.
//
// Uniqueness. A unique job holds a marker "unique:<name>:<JSON of its arguments or key map>\n"
// (SET NX, 86400 s, renewed by every duplicate). An equal enqueue while the marker lives queues
// nothing. The worker deletes the marker when it takes the job, before the handler runs, so an
// equal job enqueued while the first one runs is queued again. A job keyed on a key map runs the
// newest arguments: duplicates store their job text in the marker.
//
// Back-off and dead limit. A failed run counts `fails`; while fails < MaxFails (default 4) the
// job goes to the "retry" set, due after fails^4 + 15 + r*(fails+1) s with r in [0, 29]; after
// that it goes to "dead" (or nowhere, with SkipDead). A job whose name has no handler goes to
// "dead" at once. The retry and scheduled movers put due jobs back on their lists once a second.
//
// Reaping. Every pool writes a heartbeat hash every 5 s and removes it when it stops. Every pool
// runs a reaper, first 10 s after start, then every 600 s + 0..29 s: a pool whose heartbeat is
// at least 10 s old is dead; its in-progress jobs go back to their lists and the concurrency locks
// it held are given back (counters clamped at 0). Scripts move one job per call, so two reapers
// never move one job twice.
//
// Every key starts with the namespace prefix (the namespace plus ":"); the layout below is shared
// with other pools and tools on the same namespace and must not change.
//
// Failures inside the queue's own tasks go to one process-wide error hook (logError) with a short
// dotted key naming the step; no failure ends a task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/corvik_errors/result.h"

namespace corvik::work {

// Every delay and period of the queue, with its defined value. Tests shorten them.
struct Timings {
  std::chrono::milliseconds beatPeriod{5000};         // heartbeat period
  std::chrono::milliseconds deadTime{10000};          // heartbeat age of a dead pool; reaper's first delay
  std::chrono::milliseconds reapPeriod{600000};       // base period of the reaper
  int64_t reapJitterSecs = 30;                        // random extra delay of the reaper and the periodic
                                                      // enqueuer: 0 .. reapJitterSecs-1 s
  std::chrono::milliseconds periodicEnqueuerSleep{120000};  // base period of the periodic enqueuer
  int64_t periodicEnqueuerHorizonSecs = 240;          // how far ahead periodic jobs are planned
  int64_t periodicEnqueuerMinGapSecs = 2;             // a stored run newer than this stops a step
  std::chrono::milliseconds moverTick{1000};          // retry and scheduled movers
  std::chrono::milliseconds observerWritePeriod{1000};  // status writes at most this often
  std::chrono::milliseconds fetchFailureWait{10};     // after a failed fetch
  int64_t knownJobsCacheSecs = 300;                   // an enqueuer re-sends SADD known_jobs after this
  int64_t observationExpirySecs = 86400;              // worker status hashes
  size_t observationQueueSize = 1024;                 // status writer's queue
};

// Unique markers live this long after the latest enqueue attempt; written into the enqueue scripts.
inline constexpr int64_t kUniqueMarkerExpirySecs = 86400;

// The wall clock as the queue reads it; tests pin it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  int64_t nowEpochSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  }
};
using ClockPtr = std::shared_ptr<const Clock>;

// The system clock.
ClockPtr systemClock();

// A clock that stays where it is set (tests). Safe to move from another thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unixSeconds) { setSeconds(unixSeconds); }
  // work::Clock
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(nanos_.load()));
  }
  void set(std::chrono::system_clock::time_point t) {
    nanos_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  void setSeconds(int64_t unixSeconds) { nanos_ = unixSeconds * 1000000000LL; }
  void advance(std::chrono::nanoseconds d) { nanos_ += d.count(); }

 private:
  std::atomic<int64_t> nanos_{0};
};

// 12 bytes from the system's random source as 24 lower-case hex digits; empty when the source
// fails (the job is queued with the empty id all the same).
std::string makeIdentifier();

// The error hook. The default prints "ERROR: <key> - <text>\n" to standard output.
using LogErrorFunc = std::function<void(std::string_view key, const Error& error)>;
void setCustomLogErrorFunc(LogErrorFunc fn);
void logError(std::string_view key, const Error& error);

// Redis keys; P is redisNamespacePrefix(ns).
std::string redisNamespacePrefix(std::string_view ns);  // ns + ":" (no colon added when empty or present)
std::string redisKeyJobsPrefix(std::string_view ns);    // P "jobs:"
std::string redisKeyJobs(std::string_view ns, std::string_view jobName);
std::string redisKeyJobsInProgress(std::string_view ns, std::string_view poolId, std::string_view jobName);
std::string redisKeyJobsPaused(std::string_view ns, std::string_view jobName);
std::string redisKeyJobsLock(std::string_view ns, std::string_view jobName);
std::string redisKeyJobsLockInfo(std::string_view ns, std::string_view jobName);
std::string redisKeyJobsConcurrency(std::string_view ns, std::string_view jobName);
std::string redisKeyKnownJobs(std::string_view ns);
std::string redisKeyScheduled(std::string_view ns);
std::string redisKeyRetry(std::string_view ns);
std::string redisKeyDead(std::string_view ns);
std::string redisKeyWorkerPools(std::string_view ns);
std::string redisKeyHeartbeat(std::string_view ns, std::string_view poolId);
std::string redisKeyWorkerObservation(std::string_view ns, std::string_view workerId);
std::string redisKeyLastPeriodicEnqueue(std::string_view ns);

}  // namespace corvik::work
