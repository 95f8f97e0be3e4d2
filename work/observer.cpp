/*
 * Runs one background writer thread per worker that turns job start, done and check-in events into
 * a Redis status hash. The observe methods build an Observation and push it onto a bounded queue
 * under mu_. The writer thread, in loop, swaps out the whole queue and applies each entry to
 * current_ through process. It then writes current_ with writeStatus only at a tick and only when
 * version_ has moved. push drops observations unless start has run and no stop is under way; drain
 * and stop hand off to the writer through flags and condition variables.
 */
#include "work/observer.h"

#include "internal/cache/redis.h"

namespace corvik::work {

// key_ is built once; for example namespace "app" and worker "w1" give "app:worker:w1".
Observer::Observer(std::string ns, std::string workerId, cache::RedisPool& redis,
                   timing::QueueTimings timings, timing::ClockPtr clock)
    : ns_(std::move(ns)),
      workerId_(std::move(workerId)),
      key_(redisKeyWorkerObservation(ns_, workerId_)),
      redis_(redis),
      timings_(timings),
      clock_(std::move(clock)) {}

Observer::~Observer() {
  stop();
}

void Observer::start() {
  std::lock_guard lock(mu_);
  // A second start while running does nothing; the flags are reset so that a stop or drain left
  // from an earlier run does not end the new thread at once.
  if (running_) return;
  running_ = true;
  stopRequested_ = false;
  drainRequested_ = false;
  wakeRequested_ = false;
  thread_ = std::thread([this] { loop(); });
}

void Observer::drain() {
  std::unique_lock lock(mu_);
  if (!running_) return;
  drainRequested_ = true;
  drainAcked_ = false;
  cv_.notify_all();
  // Returns once the writer has processed and written, or once stop has finished; on an observer
  // that is not running it returns at once.
  acked_.wait(lock, [&] { return drainAcked_ || !running_; });
}

void Observer::stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    stopRequested_ = true;
    cv_.notify_all();
  }
  // Joined outside the lock, because the writer needs mu_ to see stopRequested_ and leave its
  // loop.
  thread_.join();
  std::lock_guard lock(mu_);
  // Set only after the join; senders woken by notFull_ see the writer gone and drop their
  // observation, and anything still queued is discarded.
  running_ = false;
  queue_.clear();
  notFull_.notify_all();
  acked_.notify_all();
}

void Observer::push(Observation o) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [&] {
    return queue_.size() < timings_.observationQueueSize || !running_ || stopRequested_;
  });
  if (!running_ || stopRequested_) return;
  queue_.push_back(std::move(o));
  // The writer needs waking only for its very first write, or before senders would have to wait;
  // otherwise its next tick takes everything at once (a wake-up per observation would cost two
  // thread switches per job).
  if (!firstPushed_ || queue_.size() >= timings_.observationQueueSize / 2) {
    firstPushed_ = true;
    wakeRequested_ = true;
    cv_.notify_all();
  }
}

void Observer::observeStarted(const std::string& jobName, const std::string& jobId,
                              int64_t startedAt, const std::optional<Q>& args) {
  Observation o;
  o.kind = Kind::kStarted;
  o.jobName = jobName;
  o.jobId = jobId;
  o.startedAt = startedAt;
  o.args = args;
  push(std::move(o));
}

void Observer::observeDone(const std::string& jobName, const std::string& jobId,
                           const std::optional<Error>& err) {
  Observation o;
  o.kind = Kind::kDone;
  o.jobName = jobName;
  o.jobId = jobId;
  o.err = err;
  push(std::move(o));
}

void Observer::observeCheckin(const std::string& jobName, const std::string& jobId,
                              std::string message) {
  Observation o;
  o.kind = Kind::kCheckin;
  o.jobName = jobName;
  o.jobId = jobId;
  o.checkin = std::move(message);
  // The check-in time is taken when the sender reports, not when the writer later processes it.
  o.checkinAt = clock_->nowEpochSeconds();
  push(std::move(o));
}

void Observer::process(const Observation& o) {
  switch (o.kind) {
    // A start replaces any current job, so a start with no done before it simply switches the
    // status to the new job.
    case Kind::kStarted: current_ = o; break;
    case Kind::kDone: current_.reset(); break;
    case Kind::kCheckin:
      // A check-in for another job id, or with no job started, changes nothing here but still
      // counts a version below.
      if (current_ && current_->jobId == o.jobId) {
        current_->checkin = o.checkin;
        current_->checkinAt = o.checkinAt;
      } else {
        logError("observer.checkin_mismatch",
                 Error("got checkin but mismatch on job ID or no job"));
      }
      break;
  }
  ++version_;
  // Only the very first observation is written at once; later ones wait for a tick in loop, which
  // writes when version_ differs from lastWrittenVersion_.
  if (version_ == 1) {
    if (auto st = writeStatus(); !st) logError("observer.first_write", st.error());
    lastWrittenVersion_ = version_;
  }
}

Status Observer::writeStatus() {
  auto conn = redis_.get();
  // An idle worker has no hash; DEL also succeeds when the key does not exist.
  if (!current_) {
    auto r = conn->command({"DEL", key_});
    if (!r) return r.error();
    return {};
  }
  std::string args;
  // No map and an empty map both store an empty args field.
  if (current_->args && !current_->args->empty()) {
    if (auto st = appendJson(args, *current_->args); !st) return st;
  }
  std::vector<std::string> hmset = {"HMSET",      key_,
                                    "job_name",   current_->jobName,
                                    "job_id",     current_->jobId,
                                    "started_at", std::to_string(current_->startedAt),
                                    "args",       args};
  if (!current_->checkin.empty() && current_->checkinAt > 0) {
    hmset.insert(hmset.end(),
                 {"checkin", current_->checkin, "checkin_at", std::to_string(current_->checkinAt)});
  }
  // HMSET and EXPIRE go in one pipeline, so every write renews the expiry; a worker that stops
  // writing loses its hash after observationExpirySecs.
  auto r =
      conn->pipeline({hmset, {"EXPIRE", key_, std::to_string(timings_.observationExpirySecs)}});
  if (!r) return r.error();
  return {};
}

void Observer::loop() {
  using SteadyClock = std::chrono::steady_clock;
  // Ticks use the steady clock, so changes to the wall clock do not shift the writes.
  auto nextTick = SteadyClock::now() + timings_.observerWritePeriod;
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait_until(lock, nextTick,
                   [&] { return stopRequested_ || drainRequested_ || wakeRequested_; });
    // Cleared before acting: the whole queue is taken below, so one wake-up covers every push made
    // before this point.
    wakeRequested_ = false;
    // A stop leaves without processing or writing; observations still queued are lost.
    if (stopRequested_) return;
    if (drainRequested_) {
      // Processing runs unlocked so senders can fill the fresh queue meanwhile; a drain always
      // writes, even when nothing changed since the last write.
      std::deque<Observation> pending;
      pending.swap(queue_);
      notFull_.notify_all();
      lock.unlock();
      for (const auto& o : pending) process(o);
      if (auto st = writeStatus(); !st) logError("observer.write", st.error());
      lastWrittenVersion_ = version_;
      lock.lock();
      drainRequested_ = false;
      drainAcked_ = true;
      acked_.notify_all();
      continue;
    }
    if (!queue_.empty()) {
      std::deque<Observation> pending;
      pending.swap(queue_);
      notFull_.notify_all();
      lock.unlock();
      for (const auto& o : pending) process(o);
      lock.lock();
    }
    // Writes follow the tick, not the pushes, so several events between two ticks collapse into
    // one write of the latest state.
    if (SteadyClock::now() >= nextTick) {
      nextTick = SteadyClock::now() + timings_.observerWritePeriod;
      if (version_ != lastWrittenVersion_) {
        lock.unlock();
        if (auto st = writeStatus(); !st) logError("observer.write", st.error());
        lastWrittenVersion_ = version_;
        lock.lock();
      }
    }
  }
}

}  // namespace corvik::work
