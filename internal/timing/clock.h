#pragma once
// The wall clock as the service reads it, behind an interface so that tests can pin it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace corvik::timing {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  int64_t nowEpochSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  }
};
using ClockPtr = std::shared_ptr<const Clock>;

// The system clock.
ClockPtr systemClock();

// A clock that stays where it is set (tests). Safe to move from another thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unixSeconds) { setSeconds(unixSeconds); }
  // timing::Clock
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(nanos_.load()));
  }
  void set(std::chrono::system_clock::time_point t) {
    nanos_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  void setSeconds(int64_t unixSeconds) { nanos_ = unixSeconds * 1000000000LL; }
  void advance(std::chrono::nanoseconds d) { nanos_ += d.count(); }

 private:
  std::atomic<int64_t> nanos_{0};
};

}  // namespace corvik::timing
