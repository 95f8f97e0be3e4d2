/*
 * Handles the image, notification-mail and user-cleanup jobs. Each handler looks up its entity
 * from the job arguments, and a lookup that finds nothing ends the job as done. It then calls the
 * configured operation or data-access method and returns the status the queue acts on. The user
 * cleanup re-queues itself until every system of that user is terminated, then deletes the user.
 */
#include "internal/bg/maintenance_jobs.h"

#include "internal/bg/lookups.h"
#include "internal/bg/processor.h"
#include "internal/corvik_logs/log.h"
#include "internal/db/dao/daos.h"
#include "internal/db/dao/notification.h"
#include "internal/mailing/message.h"

namespace corvik::bg {
namespace {

// Delay before the cleanup job checks the user's systems again; it is the "1m" of the job's
// warning line.
constexpr int64_t kUserCleanUpRetrySeconds = 60;

// Splits on every comma without trimming: "a,b" gives "a" and "b", "a, b" keeps " b", and empty
// text gives one empty entry. For the last piece comma is npos, so the length passed to substr
// reaches past the end and takes the rest.
std::vector<std::string> splitRecipients(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

std::string systemUrl(const std::string& baseURL, const std::string& systemId) {
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/systems/" + systemId;
}

Status buildImageHandler(const Context& ctx, work::Job& job) {
  auto image = getImageFromJob(job, ctx.daos.image);
  if (!image.ok()) return handleReadError(image.error());
  // Any status other than building means the job is stale, so it ends as done without building.
  if (image->Status != dao::ImageStatusBuilding) {
    log::warn()
        .str("imageId", image->Id)
        .msgf(
            "Image has status {}. The build process was probably interrupted and the background "
            "job "
            "was not cleaned properly. Ignoring this job",
            image->Status);
    return {};
  }
  // The build logs its own failure; what the queue sees is only the status write.
  Status built = ctx.maintenance.buildImage ? ctx.maintenance.buildImage(*image)
                                            : Status(fail("image builds are not configured"));
  // The build's own error is dropped and the job's result is that of marking the image failed, so
  // the queue retries only when that write fails.
  if (!built.ok()) return ctx.daos.image.Failed(image->Id);
  return {};
}

Status deleteImageHandler(const Context& ctx, work::Job& job) {
  auto image = getImageFromJob(job, ctx.daos.image);
  if (!image.ok()) return handleReadError(image.error());
  Status deleted = ctx.maintenance.deleteImage ? ctx.maintenance.deleteImage(*image)
                                               : Status(fail("image deletion is not configured"));
  if (!deleted.ok()) return ctx.daos.image.Failed(image->Id);
  return ctx.daos.image.Deleted(image->Id);
}

Status emailNotificationHandler(const Context& ctx, work::Job& job) {
  auto system = getSystemFromEmailJob(job, ctx.daos.system);
  if (!system.ok()) return handleReadError(system.error());
  int64_t type = job.argInt64("notificationType");
  if (job.argError()) {
    log::error()
        .str("systemId", system->Id)
        .err(*job.argError())
        .msg("Cannot extract notification type from job args");
    return *job.argError();
  }
  auto kind = ctx.daos.system.NotificationFromType(type, *system);
  if (!kind.ok()) return kind.error();
  // An unset ShouldSend always sends; a set one that says no ends the job as done without mail.
  if (kind->ShouldSend && !kind->ShouldSend(*system)) {
    log::info()
        .str("systemId", system->Id)
        .msg("Offset between mail transmissions not reached, discarding this message");
    return {};
  }
  const MaintenanceOptions& m = ctx.maintenance;
  std::string rcpt = job.argString("rcpt");
  if (job.argError()) {
    log::error()
        .str("systemId", system->Id)
        .err(*job.argError())
        .msg("Cannot extract rcpt address from job args");
    return *job.argError();
  }
  std::vector<std::string> to = splitRecipients(rcpt);
  auto message = mailing::composeMessage(m.fromName, m.fromAddress, to, kind->Subject,
                                         kind->LayoutPath, kind->TemplatesDir,
                                         {.SystemName = system->Name,
                                          .SystemUrl = systemUrl(m.baseURL, system->Id),
                                          .BaseUrl = m.baseURL});
  if (!message.ok()) return message.error();
  Status sent = mailing::transmitMessage(m.smtp, m.fromName, m.fromAddress, to, *message);
  if (!sent.ok()) return sent;
  // The send time is stamped only after a successful transmission, and only for notification kinds
  // that define a stamp.
  if (kind->MarkNotificationSentTime) return kind->MarkNotificationSentTime(*system);
  return {};
}

Status checkDestroyTransitioningHandler(const Context& ctx, work::Job& job) {
  auto user = getUserFromJob(job, ctx.daos.user);
  if (!user.ok()) return handleReadError(user.error());
  auto systems = ctx.daos.system.FindByUserId(user->Id);
  if (!systems.ok()) return systems.error();

  // Stays false only when no system is in transition and every system is terminated; an empty list
  // keeps it false, so the user is deleted at once.
  bool again = false;
  std::vector<const dao::SystemDO*> toTerminate;
  // Example: with one system in transition, one running and one terminated, again is set and only
  // the running one is marked terminating and queued for destroy. The job then comes back 60
  // seconds later.
  for (const auto& s : *systems) {
    if (s.InTransition) {
      again = true;
    } else if (s.Status != dao::SystemStatusTerminated) {
      toTerminate.push_back(&s);
      again = true;
    }
  }
  for (const dao::SystemDO* s : toTerminate) {
    // A system is marked terminating before its destroy job is queued; a queuing failure sends the
    // system down the failure path and returns the error for a retry.
    Status marked = ctx.daos.system.MarkSystemTerminating(s->Id);
    if (!marked.ok()) return marked;
    auto queued = ctx.enqueuer.enqueueUnique("destroy_system", work::Q{{"systemId", s->Id}});
    if (!queued.ok()) {
      log::error()
          .str("systemId", s->Id)
          .err(*queued.error)
          .str("userId", user->Id)
          .msg("Cannot schedule destroy job");
      (void)ctx.daos.system.FailAndNotify(ctx.enqueuer, *s, queued.error->text());
      return *queued.error;
    }
  }
  if (again) {
    log::warn()
        .str("userId", user->Id)
        .msg("There are still systems in transition will retry in 1m.");
    auto queued = ctx.enqueuer.enqueueIn(dao::kJobCheckDestroyTransitioningSystems,
                                         kUserCleanUpRetrySeconds, work::Q{{"userId", user->Id}});
    if (!queued.ok()) {
      log::error().err(*queued.error).str("userId", user->Id).msg("");
      return *queued.error;
    }
    return {};
  }
  // Reached only when no system is left to wait for.
  return ctx.daos.user.Deleted(user->Id);
}

}  // namespace corvik::bg
