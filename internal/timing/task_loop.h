#pragma once
// The one thread-loop of the process: a thread with a stop signal, for every background task (the
// job queue's heartbeat, reaper, movers and periodic enqueuer, the periodic systems check, the
// worker monitor). The body waits only through waitUntil()/waitFor(), so a stop is seen at the
// next wait; stop() returns once the body has done its closing work.
//
//   TaskLoop loop;
//   loop.start([&] { while (loop.waitFor(1s)) tick(); cleanUp(); });
//   ...
//   loop.stop();

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace corvik::timing {

class TaskLoop {
 public:
  TaskLoop() = default;
  ~TaskLoop() { stop(); }
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  // Runs `body` on a new thread; a loop still running is stopped first.
  void start(std::function<void()> body);
  // Runs `fn` every `period`, the first time one period after the start. Runs never overlap: a
  // tick that falls due during a run starts the next run as soon as it ends, further ones are
  // dropped.
  void every(std::chrono::steady_clock::duration period, std::function<void()> fn);
  // Signals the body and waits for its thread; does nothing when not running. Not from the body.
  void stop();

  // Waits until `deadline`; false when the stop signal came first (or had come before).
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
  bool waitFor(std::chrono::steady_clock::duration d) {
    return waitUntil(std::chrono::steady_clock::now() + d);
  }
  bool stopping();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace corvik::timing
