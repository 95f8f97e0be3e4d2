#include "internal/timing/clock.h"

namespace corvik::timing {

namespace {

class SystemClock final : public Clock {
 public:
  // timing::Clock
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

ClockPtr systemClock() {
  static const ClockPtr clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace corvik::timing
