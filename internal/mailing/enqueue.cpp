/*
 * Queues one notification-mail job for a system, or only logs a warning when mailing is off. The
 * recipients travel as a single comma-joined argument.
 */
#include "internal/mailing/enqueue.h"

#include "internal/corvik_logs/log.h"

namespace corvik::mailing {

Status EnqueueJob(work::Enqueuer& enqueuer, const MailJobOptions& options,
                  const std::string& systemId, int64_t notificationType) {
  if (!options.enabled) {
    log::warn()
        .str("systemId", systemId)
        .msg("Email notification should be sent, but mailing is disabled");
    return {};
  }
  std::string rcpt;
  // Recipients "a" and "b" become "a,b"; an empty list gives an empty rcpt, and the job is still
  // queued.
  for (size_t i = 0; i < options.recipients.size(); ++i) {
    if (i) rcpt += ',';
    rcpt += options.recipients[i];
  }
  auto queued = enqueuer.enqueue(
      kSendEmailNotificationJob,
      work::Q{{"systemId", systemId}, {"rcpt", rcpt}, {"notificationType", notificationType}});
  // A result without a job counts as a failure even when it carries no error; a generic error is
  // made for that case.
  if (!queued.job) {
    Error e = queued.error ? *queued.error : Error("job was not queued");
    log::error().str("systemId", systemId).err(e).msg("Cannot enqueue email send");
    return e;
  }
  return {};
}

}  // namespace corvik::mailing
