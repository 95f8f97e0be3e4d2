/*
 * Lists the log directory's files for administrators, giving each a random id stored in Redis with
 * the file name as value and kLogLinkTimeoutSeconds as timeout.
 */
#include "services/v_internal/logs_service.h"

#include <algorithm>
#include <filesystem>

#include "internal/cache/redis.h"
#include "internal/corvik_logs/log.h"
#include "internal/db/dao/secrets.h"
#include "services/v_internal/rights.h"
#include "twirp/errors.h"

namespace corvik::services::v_internal {

twirp::Result<rpc::v_internal::LogsListResponse> LogsService::List(
    const twirp::Context& ctx, const rpc::v_internal::LogsListRequest& /*req*/) {
  if (!authorizeAdminOperation(ctx, kAdminOperation)) return unauthorized();
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code ec;
  // A failure opening or advancing the iterator ends the loop with ec set, and the whole call
  // fails.
  for (auto it = std::filesystem::directory_iterator(logsDir_, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    Error e("open " + logsDir_ + ": " + ec.message());
    log::error().err(e).msg("Cannot read log dir");
    return twirp::internalErrorWith(e);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  rpc::v_internal::LogsListResponse out;
  for (const auto& entry : entries) {
    // Subdirectories are left out; if the type cannot be read, is_directory returns false and the
    // entry is listed.
    if (entry.is_directory(ec)) continue;
    auto id = dao::randomUuid();
    if (!id.ok()) return twirp::internalErrorWith(id.error());
    const std::string name = entry.path().filename().string();
    {
      auto conn = redis_.get();
      // Each call stores fresh ids, so a file gets a new link every time; a Redis failure midway
      // fails the call while ids already stored just expire.
      auto reply = conn->command({"SETEX", *id, std::to_string(kLogLinkTimeoutSeconds), name});
      if (!reply.ok()) {
        log::error().err(reply.error()).msg("Cannot set log id in Redis");
        return twirp::internalErrorWith(reply.error());
      }
    }
    auto* f = out.add_log_files();
    f->set_name(name);
    // If the size cannot be read, file_size returns the largest uintmax_t, which this cast turns
    // into -1.
    f->set_size(static_cast<int64_t>(entry.file_size(ec)));
    f->set_url("/logs/" + *id);
    // Any name containing .gz, such as app.log.gz or app.gz.1, is marked not viewable.
    f->set_viewable(name.find(".gz") == std::string::npos);
  }
  return out;
}

}  // namespace corvik::services::v_internal
