#include "internal/corvik_server/handlers/log_server.h"

#include <filesystem>

#include "internal/cache/redis.h"
#include "internal/corvik_logs/log.h"
#include "internal/embedded/file_server.h"
#include "internal/text/ascii.h"

namespace corvik::server::handlers {
namespace {

void emptyAnswer(http::ResponseWriter& w, int status) {
  w.writeHeader(status);
}

// A stored value names a file of the log directory only by its bare name; anything else (a value
// written by someone else into Redis) must not lead out of the directory.
bool isBareFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

http::Handler logServer(cache::RedisPool& redis, std::string logsDir) {
  return [&redis, logsDir = std::move(logsDir)](http::Request& r, http::ResponseWriter& w) {
    const std::string id = r.path;
    // Only link ids are looked up, so a request cannot read other keys of the Redis server (job
    // records, for one) through this handler.
    if (!text::isUuid(id)) {
      log::error().str("uuid", id).msg("Unknown log file uuid");
      emptyAnswer(w, 400);
      return;
    }
    std::string name;
    {
      auto conn = redis.get();
      auto reply = conn->command({"GET", id});
      if (!reply.ok()) {
        log::error().err(reply.error()).str("uuid", id).msg("Cannot get log from Redis");
        emptyAnswer(w, 500);
        return;
      }
      if (reply->isNil()) {
        log::error().str("uuid", id).msg("Unknown log file uuid");
        emptyAnswer(w, 400);
        return;
      }
      name = reply->str;
    }
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::weakly_canonical(logsDir, ec);
    std::filesystem::path file = dir / name;
    bool inside = false;
    if (isBareFileName(name) && !ec) {
      auto resolved = std::filesystem::weakly_canonical(file, ec);
      inside = !ec && resolved.parent_path() == dir;
      file = resolved;
    }
    if (!inside || !std::filesystem::is_regular_file(file, ec)) {
      auto line = log::error().str("uuid", id);
      if (ec) line.err(ec.message());
      line.msg("Cannot get log file");
      emptyAnswer(w, 400);
      return;
    }
    if (r.queryParam("view") != "true") {
      w.header().set("Content-Disposition", "attachment; filename=" + name);
    } else if (w.header().get("Content-Type").empty()) {
      // Viewed in the browser, a log is text whatever its bytes look like.
      w.header().set("Content-Type", "text/plain; charset=utf-8");
    }
    r.path = name;
    embedded::serveFile(r, w, file);
  };
}

}  // namespace corvik::server::handlers
