#pragma once
// The queue's server-side Lua scripts. Each runs atomically in Redis and moves at most one job per
// call, which is what makes several pools on one namespace safe without locks in the process.

#include <string>

namespace corvik::work::scripts {

// Keys: job list (or the scheduled set for the delayed form), unique key.
// Args: job text, marker ("1" or the job text), and for the delayed form the run-at second.
// Reply "ok" when queued, "dup" when the marker existed (its value and expiry are then renewed).
const std::string& enqueueUnique();
const std::string& enqueueUniqueIn();

// Keys: six per job name (list, in-progress list, paused, lock, lock_info, max_concurrency), in
// the sampled order. Arg: pool id. Reply {job text, list, in-progress list} or nil.
inline constexpr int kFetchKeysPerJob = 6;
const std::string& fetchJob();

// Keys: four per job name (dead pool's in-progress list, job list, lock, lock_info). Arg: the dead
// pool's id. Moves one job back; reply {job text, in-progress list, job list} or nil.
inline constexpr int kRequeueKeysPerJob = 4;
const std::string& reenqueueJob();

// Keys: two per job name (lock, lock_info). Arg: the dead pool's id. Gives back the dead pool's
// lock counts, clamping the counters at 0. Reply nil.
const std::string& reapStaleLocks();

// Keys: the sorted set, the dead set, then the job list of every name the pool handles.
// Args: the job-list prefix, the current second. Moves the lowest due member: "ok" onto its list,
// "dead" into the dead set (name not handled here, or a member that is not a job record), nil
// when nothing is due.
const std::string& zremLpush();

}  // namespace corvik::work::scripts
