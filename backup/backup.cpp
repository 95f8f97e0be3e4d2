/*
 * Builds a backup in stages. A fresh private working directory receives a pg_dump of the database,
 * a Redis dump, copies of the listed directories and the config file, and writeArchive then zips
 * it into the output file. Copies are written 0600 while modes_ keeps each source file's mode,
 * keyed by its path relative to the working directory, which is the same key writeArchive's mode
 * callback receives. The working directory is removed afterwards, whether or not the stages
 * succeed.
 */
#include "backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "backup/archive.h"
#include "backup/fs_copy.h"
#include "backup/stop.h"
#include "internal/cache/dump_writer.h"
#include "internal/corvik_logs/log.h"
#include "internal/utils/exec.h"

namespace corvik::backup {

namespace {

class Backup {
 public:
  // o_ is held by reference, so the Options must outlive the Backup; the temporary in runBackup
  // meets this.
  Backup(const Options& o) : o_(o), tmp_(o.workDir / "tmp-backup") {}

  Status run(const std::string& folderName, const fs::path& outFile) {
    std::error_code ec;
    // Leftovers of an earlier run are removed first because mkdir fails on an existing directory.
    fs::remove_all(tmp_, ec);
    if (ec) return stop("Cleanup failed", Error(ec.message()));
    if (::mkdir(tmp_.c_str(), 0700) != 0)
      return stop("Cannot create tmp dir", Error(std::strerror(errno)));
    Status st = stages(folderName, outFile);
    // Also removed after a failure; a cleanup error here is ignored and the stages' status is
    // returned.
    fs::remove_all(tmp_, ec);
    return st;
  }

 private:
  Status stages(const std::string& folderName, const fs::path& outFile) {
    // Numbers the progress log lines. Each kBackupDirs entry takes one stage, and the key
    // directory shares the ssh stage.
    int stage = 1;
    log::info().msgf("{}/{} Creating DB backup...", stage++, kStagesCount);
    if (Status st = backupDb(); !st.ok()) return st;
    log::info().msgf("{}/{} Creating Redis backup...", stage++, kStagesCount);
    if (Status st = backupRedis(); !st.ok()) return st;
    for (const char* dir : kBackupDirs) {
      log::info().msgf("{}/{} Copying {}...", stage, kStagesCount, dir);
      if (Status st = backupPath(dir, o_.workDir / dir); !st.ok()) return st;
      std::error_code ec;
      // The key directory is copied only when it exists, right after ssh.
      if (std::string_view(dir) == "ssh" && fs::exists(o_.workDir / kKeyDirs, ec)) {
        log::info().msgf("{}/{} Copying {}...", stage, kStagesCount, kKeyDirs);
        if (Status st = backupPath(kKeyDirs, o_.workDir / kKeyDirs); !st.ok()) return st;
      }
      ++stage;
    }
    const fs::path config = configPathInArchive(o_);
    log::info().msgf("{}/{} Copying {}...", stage++, kStagesCount,
                     (fs::path(o_.configDir) / "config.yaml").lexically_normal().string());
    if (Status st = backupPath(config, configPathOnDisk(o_)); !st.ok()) return st;

    log::info().msgf("{}/{} Creating backup archive...", stage, kStagesCount);
    // A leading "./" is dropped, so "./backup" gives the top folder "backup".
    std::string top = folderName.rfind("./", 0) == 0 ? folderName.substr(2) : folderName;
    return writeArchive(
        outFile, tmp_, top,
        [&](const fs::path& rel) {
          // Files with no recorded source mode, such as the two dumps, are archived as 0600.
          auto it = modes_.find(rel);
          return it == modes_.end() ? 0600u : it->second;
        },
        // pg_dump's custom format is compressed already: deflating it again costs time and
        // saves nothing.
        [](const fs::path& rel) { return rel != "db.dump"; });
  }

  Status backupDb() {
    std::string output;
    // pg_dump runs with tmp_ as its working directory, so the relative "-f db.dump" lands inside
    // it; its combined output is logged only on failure.
    auto ran = utils::runCombined(
        o_.pgDump, {"-Fc", "-h", o_.db.host, "--user", o_.db.user, "-f", "db.dump", o_.db.dbname},
        tmp_.string(), std::chrono::nanoseconds(0), &output, pgEnvironment(o_.db));
    if (!ran) {
      log::error().msg(output);
      return stop("Cannot create DB backup", ran.error());
    }
    ::chmod((tmp_ / "db.dump").c_str(), 0600);
    return {};
  }

  Status backupRedis() {
    auto hostPort = redisHostPort(o_.redis.address);
    // A bad Redis address is returned as is, not through stop.
    if (!hostPort) return hostPort.error();
    // The whole dump is held in memory, then written to a single file.
    cache::dump::BufferSink sink;
    cache::dump::DumpOptions dumpOptions;
    dumpOptions.client.tls = o_.redis.tls;
    dumpOptions.client.tlsCaFile = o_.redis.tlsCaFile;
    dumpOptions.nWorkers = 1;
    dumpOptions.withTTL = true;
    cache::dump::DumpCallbacks callbacks;
    callbacks.progress = [](const cache::dump::ProgressNotification& p) {
      log::info().msgf("Redis backup progress {}/{}", p.done, p.total);
    };
    Status dumped =
        cache::dump::dumpServer(hostPort->first, hostPort->second, o_.redis.password, dumpOptions,
                                sink, cache::dump::respSerializer, callbacks);
    if (!dumped.ok()) return stop("Cannot dump redis", dumped.error());
    const std::string data = sink.take();
    const fs::path file = tmp_ / "redis.dump";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return stop("Cannot write redis dump", Error(std::strerror(errno)));
    // Finishes partial writes and retries on EINTR; errno is saved before close can change it.
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return stop("Cannot write redis dump", Error(std::strerror(err)));
      }
      off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return stop("Cannot write redis dump", Error(std::strerror(errno)));
    return {};
  }

  // `name` is the path as the archive holds it, `src` the path on disk.
  Status backupPath(const fs::path& name, const fs::path& src) {
    // The path inside the archive comes from name, while the data comes from src.
    const fs::path dest = tmp_ / name;
    auto copy = copyFuncForPath(src);
    if (!copy) return stop("Cannot get info about " + name.string(), copy.error());
    std::error_code ec;
    if (fs::is_directory(src, ec)) {
      fs::create_directories(dest.parent_path(), ec);
      // EEXIST is accepted, so a directory that is already present is reused.
      if (::mkdir(dest.c_str(), 0700) != 0 && errno != EEXIST) {
        return stop("Cannot create " + dest.string(), Error(std::strerror(errno)));
      }
    }
    // Copies are private; the archive records each file's own mode for the restore.
    CopyModes modes = privateModes();
    // Records the source mode under dst's path relative to tmp_ and makes the copy 0600; a later
    // copy to the same path overwrites the record.
    modes.file = [this](const fs::path&, const fs::path& dst, unsigned srcMode) {
      modes_[fs::relative(dst, tmp_)] = srcMode;
      return 0600u;
    };
    if (Status st = (*copy)(src, dest, modes); !st.ok()) {
      return stop("Cannot copy to " + dest.string(), st.error());
    }
    return {};
  }

  const Options& o_;
  fs::path tmp_;
  // Source mode for each copied file, looked up when writeArchive asks for a file's mode.
  std::map<fs::path, unsigned> modes_;
};

}  // namespace

Status runBackup(const Options& options, const std::string& folderName,
                 const std::filesystem::path& outFilePath) {
  return Backup(options).run(folderName, outFilePath);
}

}  // namespace corvik::backup
