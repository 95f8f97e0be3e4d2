#pragma once
// The jobs outside a system's own lifecycle: building and deleting machine images, sending one
// notification mail, and destroying the systems of a user being deleted.

#include <functional>
#include <string>

#include "internal/corvik_errors/result.h"
#include "internal/mailing/smtp.h"
#include "work/job.h"

namespace corvik::dao {
struct ImageDO;
}

namespace corvik::bg {

struct Context;

// What the maintenance jobs need beyond the job context; built in wiring.
struct MaintenanceOptions {
  // The image operations the image jobs call; a failure marks the image failed.
  std::function<Status(const dao::ImageDO&)> buildImage;
  std::function<Status(const dao::ImageDO&)> deleteImage;
  // Mail sender, the service's own address (the base of the system links) and the SMTP server.
  std::string fromName;
  std::string fromAddress;
  std::string baseURL;
  mailing::SmtpOptions smtp;
};

Status buildImageHandler(const Context& ctx, work::Job& job);
Status deleteImageHandler(const Context& ctx, work::Job& job);
Status emailNotificationHandler(const Context& ctx, work::Job& job);
Status checkDestroyTransitioningHandler(const Context& ctx, work::Job& job);

// "<base without trailing slashes>/systems/<id>".
std::string systemUrl(const std::string& baseURL, const std::string& systemId);

}  // namespace corvik::bg
