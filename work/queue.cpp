/*
 * Makes job identifiers, keeps the process-wide error hook and builds every Redis key of the
 * queue. The hook is a shared pointer behind a mutex: setCustomLogErrorFunc replaces it, and
 * logError copies it before calling, so both may run on any thread. Every key builder goes through
 * redisNamespacePrefix, so all keys share the namespace prefix.
 */
#include "work/queue.h"

#include <sys/random.h>

#include <cstdio>
#include <mutex>

#include "internal/text/hex.h"

namespace corvik::work {

namespace {

void defaultLogError(std::string_view key, const Error& error) {
  std::fprintf(stdout, "ERROR: %.*s - %s\n", static_cast<int>(key.size()), key.data(),
               error.text().c_str());
  std::fflush(stdout);
}

std::mutex& hookMutex() {
  static std::mutex mu;
  return mu;
}
// A function-local static is built on first use, so logError works even before any hook is set.
std::shared_ptr<LogErrorFunc>& hook() {
  static std::shared_ptr<LogErrorFunc> fn = std::make_shared<LogErrorFunc>(defaultLogError);
  return fn;
}

}  // namespace

std::string makeIdentifier() {
  unsigned char b[12];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop fills the rest; an interrupted call
  // is retried, and any other failure gives an empty id.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  return text::hexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

void setCustomLogErrorFunc(LogErrorFunc fn) {
  std::lock_guard lock(hookMutex());
  // An empty function brings back the default printer instead of storing a hook that cannot be
  // called.
  hook() = std::make_shared<LogErrorFunc>(fn ? std::move(fn) : LogErrorFunc(defaultLogError));
}

void logError(std::string_view key, const Error& error) {
  std::shared_ptr<LogErrorFunc> fn;
  {
    std::lock_guard lock(hookMutex());
    // The pointer is copied under the lock and called outside it, so a slow hook holds no lock,
    // and a hook replaced meanwhile stays alive until this call returns.
    fn = hook();
  }
  (*fn)(key, error);
}

std::string redisNamespacePrefix(std::string_view ns) {
  std::string p(ns);
  // Examples: "app" gives "app:", "app:" stays "app:", and "" stays "", so an empty namespace
  // gives keys with no prefix.
  if (!p.empty() && p.back() != ':') p += ':';
  return p;
}

namespace {
std::string join(std::string_view ns, std::initializer_list<std::string_view> parts) {
  std::string k = redisNamespacePrefix(ns);
  // Parts are appended with no separators between them; each caller supplies its own colons.
  for (auto p : parts) k += p;
  return k;
}
}  // namespace

std::string redisKeyJobsPrefix(std::string_view ns) {
  return join(ns, {"jobs:"});
}
std::string redisKeyJobs(std::string_view ns, std::string_view jobName) {
  return join(ns, {"jobs:", jobName});
}
std::string redisKeyJobsInProgress(std::string_view ns, std::string_view poolId,
                                   std::string_view jobName) {
  // Example: namespace "app", pool "p1" and job "email" give "app:jobs:email:p1:inprogress".
  return join(ns, {"jobs:", jobName, ":", poolId, ":inprogress"});
}
std::string redisKeyJobsPaused(std::string_view ns, std::string_view jobName) {
  return join(ns, {"jobs:", jobName, ":paused"});
}
std::string redisKeyJobsLock(std::string_view ns, std::string_view jobName) {
  return join(ns, {"jobs:", jobName, ":lock"});
}
std::string redisKeyJobsLockInfo(std::string_view ns, std::string_view jobName) {
  return join(ns, {"jobs:", jobName, ":lock_info"});
}
std::string redisKeyJobsConcurrency(std::string_view ns, std::string_view jobName) {
  return join(ns, {"jobs:", jobName, ":max_concurrency"});
}
std::string redisKeyKnownJobs(std::string_view ns) {
  return join(ns, {"known_jobs"});
}
std::string redisKeyScheduled(std::string_view ns) {
  return join(ns, {"scheduled"});
}
std::string redisKeyRetry(std::string_view ns) {
  return join(ns, {"retry"});
}
std::string redisKeyDead(std::string_view ns) {
  return join(ns, {"dead"});
}
std::string redisKeyWorkerPools(std::string_view ns) {
  return join(ns, {"worker_pools"});
}
std::string redisKeyHeartbeat(std::string_view ns, std::string_view poolId) {
  return join(ns, {"worker_pools:", poolId});
}
std::string redisKeyWorkerObservation(std::string_view ns, std::string_view workerId) {
  return join(ns, {"worker:", workerId});
}
std::string redisKeyLastPeriodicEnqueue(std::string_view ns) {
  return join(ns, {"last_periodic_enqueue"});
}

}  // namespace corvik::work
