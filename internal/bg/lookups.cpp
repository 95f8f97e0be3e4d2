/*
 * Reads a job's text arguments, either straight from the argument map or through the job's own
 * accessor, and logs a failure when the argument is missing.
 */
#include "internal/bg/lookups.h"

namespace corvik::bg {

Result<std::string> requiredStringArg(const work::Job& job, const std::string& key) {
  if (job.args) {
    auto it = job.args->find(key);
    if (it != job.args->end() && it->second.isString()) return it->second.asString();
  }
  Error e(fmt::format("job {} ({}): argument {} is missing or not text", job.id, job.name, key),
          ErrorCode::kInvalidArgument);
  log::error().str("jobId", job.id).err(e).msg("Invalid job arguments");
  return e;
}

Result<std::string> emailJobSystemId(work::Job& job) {
  std::string id = job.argString("systemId");
  // The accessor reports its failure through argError rather than its return value, so argError is
  // checked after the read.
  if (job.argError()) {
    log::error().err(*job.argError()).msg("Cannot get system id from job args");
    return *job.argError();
  }
  return id;
}

}  // namespace corvik::bg
