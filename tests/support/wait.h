#pragma once
// Waiting in tests for something another thread or process does: poll a condition until it holds
// or a generous limit passes. The limit only bounds a failing test; no test asserts a time.

#include <chrono>
#include <functional>
#include <thread>

namespace corvik::testing {

// Polls `done` every `step` until it holds (true) or `limit` has passed (false, after one last
// look).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5),
                       std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace corvik::testing
