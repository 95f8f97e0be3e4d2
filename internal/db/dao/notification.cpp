/*
 * Builds the Notification for a notification code and records in the systems table when each kind
 * of mail went out. NotificationFromType picks the subject and the templates under the mailing
 * templates root. It also picks a ShouldSend test on the system's sent-at field and a marker that
 * stamps that field through one of the Mark methods.
 */
#include "internal/db/dao/notification.h"

#include <filesystem>

#include "internal/corvik_logs/log.h"
#include "internal/mailing/message.h"

namespace corvik::dao {

namespace {

// Each statement stamps one sent-at column and updated_at with now_utc() for a single system id.
// Each Mark method runs one of them through execWithTransaction.
constexpr const char* markFailedSystemNotificationSentById =
    "UPDATE systems SET failed_notification_sent_at = now_utc(), updated_at = now_utc() "
    "WHERE id = $1";
constexpr const char* markVMStatusUnknownNotificationSentById =
    "UPDATE systems SET unknown_vm_status_notification_sent_at = now_utc(), "
    "updated_at = now_utc() WHERE id = $1";
constexpr const char* markFailedSystemStopNotificationSentById =
    "UPDATE systems SET failed_stop_notification_sent_at = now_utc(), updated_at = now_utc() "
    "WHERE id = $1";

std::string inTemplatesRoot(const char* name) {
  return (std::filesystem::path(mailing::templatesRoot()) / name).string();
}

}  // namespace

bool notificationOffsetExceeded(const std::optional<db::Timestamp>& lastSent, int64_t offsetHours,
                                std::chrono::system_clock::time_point now) {
  if (!lastSent) return true;
  // Example: with lastSent at 10:00 and offsetHours 6, the result is false at 16:00 because the
  // comparison is strict, and true a minute later. An offsetHours of 0 allows any later moment.
  return now > *lastSent + std::chrono::hours(offsetHours);
}

Result<Notification> SystemDao::NotificationFromType(int64_t notificationType,
                                                     const SystemDO& system) const {
  // Read once when the Notification is built and captured by value, so a later settings change
  // does not alter a Notification already built.
  const int64_t offsetHours = settings_.mailingOffsetHours;
  const std::string layout = inTemplatesRoot("layout.html");
  switch (notificationType) {
    case NotificationTypeSystemFailed:
      return Notification{
          NotificationTypeSystemFailed,
          "System failure",
          layout,
          inTemplatesRoot("system_failed"),
          [](const SystemDO& s) { return !s.FailedNotificationSentAt.has_value(); },
          [this](const SystemDO& s) { return MarkFailedNotificationSentById(s.Id); }};
    case NotificationTypeVMStatusUnknown:
      return Notification{
          NotificationTypeVMStatusUnknown,
          "Unknown VM status",
          layout,
          inTemplatesRoot("vm_status_unknown"),
          [offsetHours](const SystemDO& s) {
            return notificationOffsetExceeded(s.UnknownVMStatusNotificationSentAt, offsetHours);
          },
          [this](const SystemDO& s) { return MarkUnknownVMStatusNotificationSentById(s.Id); }};
    case NotificationTypeFailedStop:
      return Notification{
          NotificationTypeFailedStop,
          "Failed to deallocate VM",
          layout,
          inTemplatesRoot("system_stop_failed"),
          [offsetHours](const SystemDO& s) {
            return notificationOffsetExceeded(s.FailedStopNotificationSentAt, offsetHours);
          },
          [this](const SystemDO& s) { return MarkFailedStopNotificationSentById(s.Id); }};
    default: break;
  }
  // An unknown code is logged with the system id and returned as an error; the system is not used
  // for anything else.
  Error e("cannot find notification for notificationType " + std::to_string(notificationType));
  log::error().str("systemId", system.Id).err(e).msg("Cannot find notification");
  return e;
}

Status SystemDao::MarkFailedNotificationSentById(const std::string& id) const {
  return db::execWithTransaction(db_, markFailedSystemNotificationSentById, {id});
}

Status SystemDao::MarkUnknownVMStatusNotificationSentById(const std::string& id) const {
  return db::execWithTransaction(db_, markVMStatusUnknownNotificationSentById, {id});
}

Status SystemDao::MarkFailedStopNotificationSentById(const std::string& id) const {
  return db::execWithTransaction(db_, markFailedSystemStopNotificationSentById, {id});
}

}  // namespace corvik::dao
