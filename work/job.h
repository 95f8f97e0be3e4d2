#pragma once
// The job record and its JSON text, as stored in every list and sorted set of the queue.
//
// Text members, in this order: "name" (when not empty), "id", "t", "args" (null without an
// argument map), "unique" (only when true), "unique_key" (when not empty), "fails" (when not 0),
// "err" (when not empty), "failed_at" (when not 0). Readers accept any member order and ignore
// unknown members: the server-side scripts edit stored records in place and move the members they
// change to the end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/corvik_errors/result.h"
#include "work/value.h"

namespace corvik::work {

class Observer;

struct Job {
  std::string name;  // selects the handler
  std::string id;    // 24 hex digits (periodic jobs: "periodic:<name>:<cron expression>:<second>")
  int64_t enqueuedAt = 0;  // "t": Unix second of enqueueing, or of the latest move back to a list
  std::optional<Q> args;   // absent: written as null
  bool unique = false;     // enqueued as a unique job
  std::string uniqueKey;   // full Redis key of the unique marker
  int64_t fails = 0;       // failed runs so far
  std::string lastErr;     // "err": text of the latest failure
  int64_t failedAt = 0;    // Unix second of the latest failure

  // Argument accessors for handlers. A missing key or a value of the wrong kind records a failure
  // (see argError) and gives the zero value.
  std::string argString(std::string_view key);
  // Integers; unsigned ones up to INT64_MAX; whole doubles within +-9007199254740892.
  int64_t argInt64(std::string_view key);
  double argFloat64(std::string_view key);
  bool argBool(std::string_view key);
  // The failure recorded by the latest failed accessor call, or none.
  const std::optional<Error>& argError() const { return argError_; }

  // Reports progress of the running job to its worker's status writer; does nothing on a job that
  // no worker has taken.
  void checkin(std::string_view message);

  // The JSON text (fails on a NaN or infinite argument).
  Result<std::string> serialize() const;
  // Parses a job text.
  static Result<Job> parse(std::string_view text);

  // Known while a worker holds the job: the text exactly as fetched, its list, its in-progress
  // list.
  std::string rawJson;
  std::string dequeuedFrom;
  std::string inProgQueue;

 private:
  friend class Worker;
  const Value* lookup(std::string_view key);
  std::optional<Error> argError_;
  Observer* observer_ = nullptr;
};

// A delayed job: due at `runAt`, its score in the scheduled set.
struct ScheduledJob {
  int64_t runAt = 0;
  Job job;
};

// P "unique:" name ":" then, when a map is given, its JSON text and a line feed.
Result<std::string> redisKeyUniqueJob(std::string_view ns, std::string_view jobName,
                                      const std::optional<Q>& args);

}  // namespace corvik::work
