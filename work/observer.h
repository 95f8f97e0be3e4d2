#pragma once
// Internal: a worker's status writer. It keeps the job the worker runs in the hash
// P "worker:<worker id>" (job_name, job_id, started_at, args, checkin, checkin_at; expiry 86400 s),
// writes at most once a second when something changed (the very first observation at once), and
// deletes the hash when the worker is idle. Observations go through a bounded queue; senders wait
// while it is full. The writer takes them in batches at its ticks (and at once for its very first
// one), which gives the same writes as taking them one by one.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/corvik_errors/result.h"
#include "work/queue.h"
#include "work/value.h"

namespace corvik::cache {
class RedisPool;
}

namespace corvik::work {

class Observer {
 public:
  Observer(std::string ns, std::string workerId, cache::RedisPool& redis,
           timing::QueueTimings timings, timing::ClockPtr clock);
  ~Observer();

  void start();
  // Processes what is waiting, writes the status and returns.
  void drain();
  // Ends the task; observations still waiting are dropped (the pool drains first).
  void stop();

  void observeStarted(const std::string& jobName, const std::string& jobId, int64_t startedAt,
                      const std::optional<Q>& args);
  void observeDone(const std::string& jobName, const std::string& jobId,
                   const std::optional<Error>& err);
  void observeCheckin(const std::string& jobName, const std::string& jobId, std::string message);

 private:
  enum class Kind { kStarted = 0, kDone = 1, kCheckin = 2 };
  struct Observation {
    Kind kind = Kind::kStarted;
    std::string jobName;
    std::string jobId;
    int64_t startedAt = 0;
    std::optional<Q> args;
    std::optional<Error> err;
    std::string checkin;
    int64_t checkinAt = 0;
  };
  void push(Observation o);
  void loop();
  void process(const Observation& o);
  Status writeStatus();

  std::string ns_;
  std::string workerId_;
  std::string key_;
  cache::RedisPool& redis_;
  timing::QueueTimings timings_;
  timing::ClockPtr clock_;

  std::mutex mu_;
  std::condition_variable cv_;       // wakes the writer
  std::condition_variable notFull_;  // wakes senders
  std::condition_variable acked_;    // wakes drain() and stop()
  std::deque<Observation> queue_;
  bool running_ = false;
  bool stopRequested_ = false;
  bool drainRequested_ = false;
  bool drainAcked_ = false;
  bool wakeRequested_ = false;
  bool firstPushed_ = false;

  // Writer thread only.
  std::optional<Observation> current_;
  uint64_t version_ = 0;
  uint64_t lastWrittenVersion_ = 0;

  std::thread thread_;
};

}  // namespace corvik::work
