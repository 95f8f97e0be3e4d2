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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/corvik_errors/result.h"
#include "internal/timing/clock.h"
#include "internal/timing/timings.h"

namespace corvik::work {

// Unique markers live this long after the latest enqueue attempt; written into the enqueue scripts.
inline constexpr int64_t kUniqueMarkerExpirySecs = 86400;

// 12 bytes from the system's random source as 24 lower-case hex digits; empty when the source
// fails (the job is queued with the empty id all the same).
std::string makeIdentifier();

// The error hook. The default prints "ERROR: <key> - <text>\n" to standard output.
using LogErrorFunc = std::function<void(std::string_view key, const Error& error)>;
void setCustomLogErrorFunc(LogErrorFunc fn);
void logError(std::string_view key, const Error& error);

// Redis keys; P is redisNamespacePrefix(ns).
std::string redisNamespacePrefix(
    std::string_view ns);  // ns + ":" (no colon added when empty or present)
std::string redisKeyJobsPrefix(std::string_view ns);  // P "jobs:"
std::string redisKeyJobs(std::string_view ns, std::string_view jobName);
std::string redisKeyJobsInProgress(std::string_view ns, std::string_view poolId,
                                   std::string_view jobName);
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
