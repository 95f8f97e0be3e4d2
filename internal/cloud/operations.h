#pragma once
// The operations that drive a system's machine whatever cloud it runs in, and the deadline that
// bounds each of them. The AWS and Azure packages implement them; the dispatch picks one by the
// record's cloud.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "internal/corvik_errors/result.h"
#include "internal/db/dao/image.h"
#include "internal/db/dao/system.h"

namespace corvik::cloud {

// The caller's bound on an operation: every request and every wait ends at it. None means the
// operation may take as long as its own limits allow.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  static Deadline none() { return Deadline(); }
  static Deadline in(std::chrono::nanoseconds d) {
    Deadline x;
    x.at_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
    return x;
  }
  bool has() const { return at_.has_value(); }
  bool expired() const { return at_ && Clock::now() >= *at_; }
  // The time left, or `fallback` without deadline; never negative.
  std::chrono::milliseconds remaining(std::chrono::milliseconds fallback) const {
    if (!at_) return fallback;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at_ - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds{0};
  }
  // `wanted` or less when the deadline comes first; never zero, which HTTP clients read as "no
  // limit".
  std::chrono::milliseconds cap(std::chrono::milliseconds wanted) const {
    return std::max(std::min(wanted, remaining(wanted)), std::chrono::milliseconds{1});
  }
  // Sleeps `d`; false (without the full sleep) when the deadline comes first.
  bool sleep(std::chrono::milliseconds d) const {
    if (at_ && Clock::now() + d >= *at_) {
      std::this_thread::sleep_until(*at_);
      return false;
    }
    std::this_thread::sleep_for(d);
    return true;
  }

 private:
  std::optional<Clock::time_point> at_;
};

// The failure of an operation whose deadline passed.
inline Error deadlineExceeded() {
  return Error("context deadline exceeded", ErrorCode::kTimeout);
}

// One cloud's machine operations. The record is the caller's and is changed in place: a
// successful sync sets its VMStatus, EnsureCloudId sets its CloudId when it finds one.
class CloudOperations {
 public:
  virtual ~CloudOperations() = default;
  virtual Status StartSystem(const Deadline& ctx, dao::SystemDO& system) = 0;
  virtual Status StopSystem(const Deadline& ctx, dao::SystemDO& system) = 0;
  virtual Status ScaleSystem(const Deadline& ctx, dao::SystemDO& system) = 0;
  // The VM status, also on failure (then VMStatusUnknown as a rule).
  struct VmStatus {
    int32_t status = dao::VMStatusUnknown;
    std::optional<Error> error;
  };
  virtual VmStatus SyncVMStatus(const Deadline& ctx, dao::SystemDO& system) = 0;
  virtual Result<std::optional<std::string>> EnsureCloudId(dao::SystemDO& system) = 0;
  virtual Status DeleteImage(const Deadline& ctx, const dao::ImageDO& image) = 0;
};

}  // namespace corvik::cloud
