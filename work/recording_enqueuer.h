#pragma once
// An Enqueuer that keeps what it is given in memory, for tests of code that enqueues jobs. It
// mimics the queue's observable rules: unique enqueues of an equal pending job are duplicates
// until takeAll() hands the jobs out, and failNext() makes the next call fail with no job.

#include <mutex>
#include <set>
#include <vector>

#include "work/enqueuer.h"
#include "work/queue.h"

namespace corvik::work {

class RecordingEnqueuer final : public Enqueuer {
 public:
  struct Call {
    std::string jobName;
    std::optional<Q> args;
    int64_t delaySecs = 0;  // 0 for immediate jobs
    bool unique = false;
  };

  // work::Enqueuer
  Enqueued<Job> enqueue(std::string_view jobName, const std::optional<Q>& args) override {
    return add(jobName, args, std::nullopt, 0, false);
  }
  Enqueued<ScheduledJob> enqueueIn(std::string_view jobName, int64_t secondsFromNow,
                                   const std::optional<Q>& args) override {
    return scheduled(add(jobName, args, std::nullopt, secondsFromNow, false), secondsFromNow);
  }
  Enqueued<Job> enqueueUnique(std::string_view jobName, const std::optional<Q>& args) override {
    return add(jobName, args, std::nullopt, 0, true);
  }
  Enqueued<ScheduledJob> enqueueUniqueIn(std::string_view jobName, int64_t secondsFromNow,
                                         const std::optional<Q>& args) override {
    return scheduled(add(jobName, args, std::nullopt, secondsFromNow, true), secondsFromNow);
  }
  Enqueued<Job> enqueueUniqueByKey(std::string_view jobName, const std::optional<Q>& args,
                                   const std::optional<Q>& keyMap) override {
    return add(jobName, args, keyMap, 0, true);
  }
  Enqueued<ScheduledJob> enqueueUniqueInByKey(std::string_view jobName, int64_t secondsFromNow,
                                              const std::optional<Q>& args,
                                              const std::optional<Q>& keyMap) override {
    return scheduled(add(jobName, args, keyMap, secondsFromNow, true), secondsFromNow);
  }

  void failNext(Error e) {
    std::lock_guard lock(mu_);
    failNext_ = std::move(e);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The queued calls so far; clears them and the unique markers, as workers taking the jobs would.
  std::vector<Call> takeAll() {
    std::lock_guard lock(mu_);
    markers_.clear();
    return std::exchange(calls_, {});
  }

 private:
  Enqueued<Job> add(std::string_view jobName, const std::optional<Q>& args,
                    const std::optional<Q>& keyMap, int64_t delay, bool unique) {
    std::lock_guard lock(mu_);
    if (failNext_) return {std::nullopt, std::exchange(failNext_, std::nullopt)};
    Job job;
    job.name = std::string(jobName);
    job.id = makeIdentifier();
    job.args = args;
    job.unique = unique;
    if (unique) {
      auto key = redisKeyUniqueJob("", jobName, keyMap ? keyMap : args);
      if (!key) return {std::nullopt, key.error()};
      if (!markers_.insert(*key).second) return {};
      job.uniqueKey = *key;
    } else if (args) {
      std::string probe;
      if (auto st = appendJson(probe, *args); !st) return {std::nullopt, st.error()};
    }
    calls_.push_back(Call{job.name, args, delay, unique});
    return {std::move(job), std::nullopt};
  }
  static Enqueued<ScheduledJob> scheduled(Enqueued<Job> e, int64_t delay) {
    Enqueued<ScheduledJob> out;
    out.error = std::move(e.error);
    if (e.job) out.job = ScheduledJob{delay, std::move(*e.job)};
    return out;
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::set<std::string> markers_;
  std::optional<Error> failNext_;
};

}  // namespace corvik::work
