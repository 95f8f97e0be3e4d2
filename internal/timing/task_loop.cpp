#include "internal/timing/task_loop.h"

namespace corvik::timing {

void TaskLoop::start(std::function<void()> body) {
  stop();
  {
    std::lock_guard lock(mu_);
    stop_ = false;
  }
  thread_ = std::thread(std::move(body));
}

void TaskLoop::every(std::chrono::steady_clock::duration period, std::function<void()> fn) {
  start([this, period, fn = std::move(fn)] {
    auto next = std::chrono::steady_clock::now() + period;  // the schedule's next tick
    bool held = false;
    while (held ? !stopping() : waitUntil(next)) {
      if (!held) next += period;
      fn();
      // A tick that fell due during the run is held and starts the next run at once; the ones
      // after it are dropped, so the schedule stays on its period whatever a run takes.
      auto now = std::chrono::steady_clock::now();
      held = next <= now;
      while (next <= now) next += period;
    }
  });
}

void TaskLoop::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool TaskLoop::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return !cv_.wait_until(lock, deadline, [&] { return stop_; });
}

bool TaskLoop::stopping() {
  std::lock_guard lock(mu_);
  return stop_;
}

}  // namespace corvik::timing
