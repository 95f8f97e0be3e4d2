#pragma once
// The fixed pool of threads that run the HTTP handlers that may block for long (database, Redis,
// SSH); only handlers that never block run on the I/O threads.
//
// Waking a sleeping thread costs more than a short request itself (a system call and a context
// switch, each far dearer on virtual machines), so the pool keeps as few threads busy as keep up:
//  - a task wakes a sleeper only while fewer than `eagerThreads` are running tasks; beyond that the
//    running threads take it when they finish their current one;
//  - should no queued task be taken for kStallTime (the running ones block), a watchdog wakes one
//    more sleeper, and again after each further kStallTime, up to every thread of the pool;
//  - a thread that runs out of tasks spins for a few microseconds before it sleeps (at most two at
//    a time), and a task reaches a spinning thread without any wake-up.
// An idle pool uses no CPU.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvik::server {

class HandlerPool {
 public:
  using Task = std::function<void()>;

  static constexpr std::chrono::microseconds kSpinTime{50};
  static constexpr int kMaxSpinning = 2;
  static constexpr std::chrono::milliseconds kStallTime{1};

  HandlerPool(size_t threads, size_t eagerThreads);
  // Runs the tasks still queued, then joins the threads.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void post(Task task);
  // No task is running or queued.
  bool idle();
  // Lets the threads end once the queue is empty and waits for them. Idempotent.
  void join();

 private:
  void work();
  void watch();

  const size_t eager_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable watchdogWake_;
  std::deque<Task> queue_;  // guarded by mu_
  size_t sleeping_ = 0;     // guarded by mu_
  size_t running_ = 0;      // guarded by mu_: threads running a task
  uint64_t taken_ = 0;      // guarded by mu_: tasks taken so far
  bool stopping_ = false;   // guarded by mu_
  std::atomic<size_t> queued_{0};
  std::atomic<int> spinning_{0};
  std::vector<std::thread> threads_;
  std::thread watchdog_;
};

}  // namespace corvik::server
