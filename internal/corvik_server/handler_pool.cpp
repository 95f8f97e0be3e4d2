/*
 * Runs posted tasks on a fixed set of worker threads and one watchdog thread, which share a
 * mutex-guarded queue and counters. post queues a task and either wakes a sleeper or leaves the
 * task to a spinning or running thread, in which case it pokes the watchdog. Idle workers spin on
 * the atomic queued_ count, then sleep on wake_. The watchdog wakes a sleeper when queued work
 * sits untaken for kStallTime. join sets stopping_, and workers drain the queue before exiting.
 */
#include "internal/corvik_server/handler_pool.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvik::server {
namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace

HandlerPool::HandlerPool(size_t threads, size_t eagerThreads) : eager_(eagerThreads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  watchdog_ = std::thread([this] { watch(); });
}

HandlerPool::~HandlerPool() {
  join();
}

void HandlerPool::post(Task task) {
  bool wake = false;
  bool watchdog = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    queued_.fetch_add(1);
    if (sleeping_ > 0) {
      // Each spinning thread takes one task (or, giving up, checks the queue under the lock
      // before it sleeps).
      wake = queue_.size() > static_cast<size_t>(spinning_.load()) && running_ < eager_;
      watchdog = !wake;
    }
  }
  if (wake) wake_.notify_one();
  if (watchdog) watchdogWake_.notify_one();
}

bool HandlerPool::idle() {
  std::lock_guard lock(mu_);
  return running_ == 0 && queue_.empty();
}

void HandlerPool::join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  watchdogWake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (watchdog_.joinable()) watchdog_.join();
}

void HandlerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      lock.unlock();
      // fetch_add returns the previous count, so only the first kMaxSpinning idle threads spin;
      // the rest count themselves briefly and go straight to sleep.
      if (spinning_.fetch_add(1) < kMaxSpinning) {
        auto until = std::chrono::steady_clock::now() + kSpinTime;
        while (queued_.load(std::memory_order_relaxed) == 0 &&
               std::chrono::steady_clock::now() < until) {
          for (int i = 0; i < 16; ++i) cpuRelax();
        }
      }
      spinning_.fetch_sub(1);
      lock.lock();
      ++sleeping_;
      wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      --sleeping_;
      // While stopping, the predicate also releases a thread when work is left, so queued tasks
      // still run before the threads exit.
      if (queue_.empty()) return;  // stopping
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    queued_.fetch_sub(1);
    ++taken_;
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the thread looks for more
    lock.lock();
    --running_;
  }
}

void HandlerPool::watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty() || sleeping_ == 0) {
      watchdogWake_.wait(lock);
      continue;
    }
    uint64_t before = taken_;
    watchdogWake_.wait_for(lock, kStallTime);
    // An unchanged taken_ across the wait means no thread took a queued task in that time.
    if (!queue_.empty() && taken_ == before && sleeping_ > 0) wake_.notify_one();
  }
}

}  // namespace corvik::server
