#pragma once
// Putting a notification mail on the job queue. The mail job decides later, against the system as
// it then reads, whether the mail still goes out; this side only queues it.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/corvik_errors/result.h"
#include "work/enqueuer.h"

namespace corvik::mailing {

inline constexpr const char* kSendEmailNotificationJob = "send_email_notification";

// Built in wiring from mailing.enabled and mailing.recipients.
struct MailJobOptions {
  bool enabled = false;
  std::vector<std::string> recipients;
};

// With mailing off only a warning is logged and nothing is queued. Otherwise one job per call
// (not unique) with the arguments systemId, rcpt (recipients joined with ",") and
// notificationType; a failed enqueue is logged ("Cannot enqueue email send") and returned.
Status EnqueueJob(work::Enqueuer& enqueuer, const MailJobOptions& options,
                  const std::string& systemId, int64_t notificationType);

}  // namespace corvik::mailing
