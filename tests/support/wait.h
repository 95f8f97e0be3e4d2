#pragma once
// Waiting in tests for something another thread or process does: poll a condition until it holds
// or a generous limit passes. The limit only bounds a failing test; no test asserts a time.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

// Sanitizer builds run the code several times slower; their build sets this factor.
#ifndef CORVIK_WAIT_SCALE
#define CORVIK_WAIT_SCALE 1
#endif

namespace corvik::testing {

// The factor every wait's limit is multiplied by: the environment's CORVIK_WAIT_SCALE (a loaded
// machine), else the build's.
inline double waitScale() {
  static const double scale = [] {
    const char* env = std::getenv("CORVIK_WAIT_SCALE");
    double v = 0;
    if (env) {
      try {
        v = std::stod(env);
      } catch (...) {
        v = 0;
      }
    }
    return v >= 1 ? v : static_cast<double>(CORVIK_WAIT_SCALE);
  }();
  return scale;
}

// A limit as meant on an idle machine with a plain build, scaled for this run.
inline std::chrono::milliseconds scaledLimit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(static_cast<long long>(limit.count() * waitScale()));
}

// Polls `done` every `step` until it holds (true) or the scaled `limit` has passed (false, after
// one last look).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5),
                       std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + scaledLimit(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace corvik::testing
