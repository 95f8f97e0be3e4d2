#pragma once
// The three kinds of notification mail about a system. Each kind knows its code, subject and
// templates, when a mail of its kind may go out for a system, and how to record that one did.
// Kind 100 goes out once until the system's failure mark is cleared by a successful transition;
// kinds 200 and 300 repeat at most once per mailing.offsetHours.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/db/dao/system.h"

namespace corvik::dao {

inline constexpr int64_t NotificationTypeSystemFailed = 100;
inline constexpr int64_t NotificationTypeVMStatusUnknown = 200;
inline constexpr int64_t NotificationTypeFailedStop = 300;

struct Notification {
  int64_t NotificationType = 0;
  std::string Subject;
  std::string LayoutPath;
  std::string TemplatesDir;
  std::function<bool(const SystemDO&)> ShouldSend;
  std::function<Status(const SystemDO&)> MarkNotificationSentTime;
};

// Whether a mail whose last one went out at `lastSent` may go out again at `now`: always when none
// went out, else once `now` is strictly after lastSent + offsetHours.
bool notificationOffsetExceeded(
    const std::optional<db::Timestamp>& lastSent, int64_t offsetHours,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace corvik::dao
