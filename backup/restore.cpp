/*
 * Restores an archive over the running service in stages and undoes them all if any stage fails.
 * Restore::run refuses to start while a "-backup" copy is left over, unpacks into "tmp-restore",
 * then restores the database, Redis, each working directory and the configuration file. Each stage
 * records what it replaced: setAside_ for the database, redisSnapshot_ for Redis and saved_ for
 * paths. commit discards these only once every stage has succeeded, and rollback otherwise undoes
 * paths, Redis and database in that order. readRedisDump turns the RESP dump into command lists
 * and accepts only the commands in allowedInDump.
 */
#include "backup/restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "backup/archive.h"
#include "backup/fs_copy.h"
#include "backup/stop.h"
#include "internal/cache/dump_writer.h"
#include "internal/cache/redis.h"
#include "internal/cache/resp.h"
#include "internal/corvik_logs/log.h"
#include "internal/db/connect.h"
#include "internal/db/database.h"
#include "internal/db/sql.h"
#include "internal/utils/exec.h"

namespace corvik::backup {

namespace {

constexpr const char* kTmp = "tmp-restore";

// The commands the dump writer produces; nothing else is replayed into the server.
bool allowedInDump(const std::string& name) {
  // Matching ignores case, so "set" is accepted like "SET".
  static const char* const kAllowed[] = {"SELECT", "SET",  "RPUSH",   "SADD",
                                         "HMSET",  "ZADD", "EXPIREAT"};
  std::string upper = name;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::any_of(std::begin(kAllowed), std::end(kAllowed),
                     [&](const char* a) { return upper == a; });
}

// ["a", "b"] becomes "[a b]"; no items give "[]".
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

std::vector<std::string> commandArgs(const std::vector<std::string>& cmd) {
  return std::vector<std::string>(cmd.begin() + 1, cmd.end());
}

class Restore {
 public:
  explicit Restore(const Options& o) : o_(o), tmp_(o.workDir / kTmp) {}

  Status run(const fs::path& inFile) {
    // A "-backup" beside a path may be the only copy of its previous content, kept by a rollback
    // that could not put it back: never touched, the restore does not start.
    if (Status st = noLeftoverCopies(); !st.ok()) return st;
    std::error_code ec;
    // A directory left by an interrupted run is removed first, since the mkdir in stages fails if
    // it exists.
    fs::remove_all(tmp_, ec);
    if (ec) return stop("Cleanup failed", Error(ec.message()));
    Status st = stages(inFile);
    // Any failing stage, including commit's DROP DATABASE, is undone here.
    if (!st.ok()) rollback();
    // The unpacked archive holds the database and the keys: it never outlives the run.
    fs::remove_all(tmp_, ec);
    return st;
  }

 private:
  struct SavedPath {
    fs::path dest;
    fs::path saved;     // dest + "-backup", holding the previous content; empty when there was none
    std::string named;  // dest as the messages name it
  };

  // Checks every path that restorePath may rename or copy aside.
  Status noLeftoverCopies() const {
    std::vector<fs::path> paths;
    for (const char* dir : kBackupDirs) paths.push_back(o_.workDir / dir);
    paths.push_back(o_.workDir / kKeyDirs);
    paths.push_back(configPathOnDisk(o_));
    for (const auto& p : paths) {
      const fs::path saved = p.string() + "-backup";
      std::error_code ec;
      // symlink_status makes even a dangling link count as a leftover.
      if (fs::exists(fs::symlink_status(saved, ec))) {
        return stop("Cannot restore, " + saved.string() +
                    " is left from an earlier restore and may hold the only copy of " + p.string() +
                    ": move it away first");
      }
    }
    return {};
  }

  Status stages(const fs::path& inFile) {
    // The nine stages are unpacking, database, Redis, the five working directories and the
    // configuration file.
    int stage = 1;
    log::info().msgf("{}/{} Unpacking archive...", stage++, kStagesCount);
    // Mode 0700, less the file-creation mask, keeps the unpacked database and keys from other
    // users.
    if (::mkdir(tmp_.c_str(), 0700) != 0)
      return stop("Cannot create dir", Error(std::strerror(errno)));
    // modes_ is handed to the unpacking, and restorePath later reads from it the mode recorded for
    // each unpacked file.
    if (Status st = unpackArchive(inFile, tmp_, kTmp, modes_); !st.ok()) return st;

    log::info().msgf("{}/{} Restore DB...", stage++, kStagesCount);
    if (Status st = restoreDb(); !st.ok()) return st;
    log::info().msgf("{}/{} Restore Redis...", stage++, kStagesCount);
    if (Status st = restoreRedis(); !st.ok()) return st;
    for (const char* dir : kBackupDirs) {
      log::info().msgf("{}/{} Restore {}...", stage, kStagesCount, dir);
      if (Status st = restorePath(dir, o_.workDir / dir, dir); !st.ok()) return st;
      // Key directories share the "ssh" stage number and are restored only when the archive holds
      // them, so older archives leave the host's key directories alone.
      if (std::string_view(dir) == "ssh" && !expand(kKeyDirs).empty()) {
        log::info().msgf("{}/{} Restore {}...", stage, kStagesCount, kKeyDirs);
        if (Status st = restorePath(kKeyDirs, o_.workDir / kKeyDirs, kKeyDirs, true); !st.ok())
          return st;
      }
      ++stage;
    }
    log::info().msgf("{}/{} Restore config.yaml...", stage, kStagesCount);
    if (Status st =
            restorePath(configPathInArchive(o_), configPathOnDisk(o_), configPath(o_).string());
        !st.ok())
      return st;
    // Runs last so that nothing replaced is discarded before every stage has succeeded.
    return commit();
  }

  // Matches of "tmp-restore/*/<name>", in name order.
  std::vector<fs::path> expand(const fs::path& name) {
    // Looks one level down, in each top folder of the unpacked archive; joinBelow keeps `name`
    // inside that folder, and an iteration error ends the search with what was found.
    std::vector<fs::path> matches;
    std::error_code ec;
    for (fs::directory_iterator it(tmp_, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec)) continue;
      auto candidate = joinBelow(it->path(), name);
      if (candidate && fs::exists(fs::symlink_status(*candidate, ec)))
        matches.push_back(*candidate);
    }
    // Sorting makes the choice of first match and the order in messages stable.
    std::sort(matches.begin(), matches.end());
    return matches;
  }
  std::string shown(const fs::path& p) const {
    // The path relative to the temporary directory, prefixed "tmp-restore", as messages show it.
    return (fs::path(kTmp) / fs::relative(p, tmp_)).string();
  }
  std::string pattern(const fs::path& name) const {
    return (fs::path(kTmp) / "*" / name.relative_path()).lexically_normal().string();
  }
  Error tooMany(const fs::path& name, const std::vector<fs::path>& matches) const {
    std::vector<std::string> list;
    for (const auto& m : matches) list.push_back(shown(m));
    return stop("Expansion of " + pattern(name) + " must return at most one entry, but returned " +
                listText(list));
  }

  // ---- database ----------------------------------------------------------------------------

  db::ConnParams maintenanceParams() const {
    // Connects to the "postgres" database, because PostgreSQL cannot rename or drop the database a
    // session is connected to.
    db::ConnParams p;
    p.keywords = {{"host", o_.db.host},           {"port", o_.db.port},
                  {"user", o_.db.user},           {"password", o_.db.password},
                  {"dbname", "postgres"},         {"sslmode", o_.db.sslmode},
                  {"options", "-c TimeZone=UTC"}, {"connect_timeout", "10"}};
    return p;
  }

  Status restoreDb() {
    maint_ = std::make_unique<db::Database>(maintenanceParams(), db::PoolOptions{.maxIdle = 1});
    std::vector<int64_t> found;
    if (Status st = db::select(*maint_, found, "SELECT 1 FROM pg_database WHERE datname = $1",
                               {o_.db.dbname});
        !st.ok()) {
      return stop("Cannot exec query", st.error());
    }
    if (found.empty()) {
      log::info().msg("DB does not exist, nothing to drop");
    } else {
      // The name is shared by the whole server: another restore in the same second, or one that
      // was stopped, may hold it already, so the next second's name is tried then.
      const int64_t now = static_cast<int64_t>(std::time(nullptr));
      // Tries at most 21 names; the loop stops early on any error whose text lacks "already
      // exists".
      for (int attempt = 0;; ++attempt) {
        std::string setAside = "corvik-backup-" + std::to_string(now + attempt);
        Status st = db::execWithTransaction(*maint_,
                                            "ALTER DATABASE " + db::quoteIdentifier(o_.db.dbname) +
                                                " RENAME TO " + db::quoteIdentifier(setAside),
                                            {});
        if (st.ok()) {
          log::info().str("database", setAside).msg("Current DB set aside");
          setAside_ = setAside;
          break;
        }
        if (attempt == 20 || st.error().text().find("already exists") == std::string::npos) {
          return stop("Cannot exec query", st.error());
        }
      }
    }
    // Set before CREATE, so a failing create or pg_restore makes rollbackDb drop whatever was made
    // and rename the old database back.
    dbReplaced_ = true;

    // CREATE DATABASE cannot run inside a transaction block.
    std::vector<int64_t> none;
    if (Status st = db::select(*maint_, none,
                               "CREATE DATABASE " + db::quoteIdentifier(o_.db.dbname) + " OWNER " +
                                   db::quoteIdentifier(o_.db.user),
                               {});
        !st.ok()) {
      return stop("Cannot exec query", st.error());
    }

    // The first match in name order is used, and several matches are not an error, unlike for
    // Redis.
    auto dumps = expand("db.dump");
    if (dumps.empty()) return stop("Cannot find " + pattern("db.dump") + " in the archive");
    log::info().msgf("2/{} Restore DB...", kStagesCount);
    std::string output;
    // The dump path is relative because pg_restore runs in workDir; the password reaches it only
    // through the environment.
    auto ran = utils::runCombined(o_.pgRestore,
                                  {"-h", o_.db.host, "--username", o_.db.user, "-d", o_.db.dbname,
                                   fs::relative(dumps.front(), o_.workDir).string()},
                                  o_.workDir.string(), std::chrono::nanoseconds(0), &output,
                                  pgEnvironment(o_.db));
    if (!ran) {
      log::error().msg(output);
      return stop("Cannot create DB backup", ran.error());
    }
    return {};
  }

  // Errors are ignored: the database is dropped, then the set-aside one is renamed back when there
  // was one; with no previous database only the drop happens.
  void rollbackDb() {
    if (!dbReplaced_ || !maint_) return;
    std::vector<int64_t> none;
    (void)db::select(*maint_, none, "DROP DATABASE IF EXISTS " + db::quoteIdentifier(o_.db.dbname),
                     {});
    if (!setAside_.empty()) {
      (void)db::execWithTransaction(*maint_,
                                    "ALTER DATABASE " + db::quoteIdentifier(setAside_) +
                                        " RENAME TO " + db::quoteIdentifier(o_.db.dbname),
                                    {});
    }
    dbReplaced_ = false;
  }

  // ---- Redis -------------------------------------------------------------------------------

  Status restoreRedis() {
    auto matches = expand("redis.dump");
    // Zero matches fail here too, with the same message listing "[]".
    if (matches.size() != 1) return tooMany("redis.dump", matches);
    std::ifstream in(matches.front(), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    // Failure is a stream that is neither good nor at end of file.
    if (!in.good() && !in.eof()) return stop("Cannot read redis.dump", Error(std::strerror(errno)));
    auto records = readRedisDump(data.str());
    if (!records) return records.error();

    pool_ = std::make_unique<cache::RedisPool>(o_.redis);
    log::debug().msgf("Connecting to redis at '{}://{}'", o_.redis.network, o_.redis.address);

    // What the server holds now, to put back should any later stage fail.
    auto hostPort = redisHostPort(o_.redis.address);
    if (!hostPort) return hostPort.error();
    cache::dump::BufferSink sink;
    cache::dump::DumpOptions current;
    current.client.tls = o_.redis.tls;
    current.client.tlsCaFile = o_.redis.tlsCaFile;
    Status saved = cache::dump::dumpServer(hostPort->first, hostPort->second, o_.redis.password,
                                           current, sink, cache::dump::respSerializer, {});
    if (!saved.ok()) return stop("Cannot dump redis", saved.error());
    auto previous = readRedisDump(sink.take());
    if (!previous) return previous.error();
    redisSnapshot_ = std::move(*previous);

    // The first replay writes over the live data, so a record that cannot be applied (a key of
    // another type) stops the restore before anything is flushed.
    redisTouched_ = true;
    if (Status st = replay(*records, true); !st.ok()) return st;
    if (Status st = flushAll(); !st.ok()) return st;
    // On the flushed server the second replay leaves exactly the archive's records.
    return replay(*records, true);
  }

  Status flushAll() {
    auto conn = pool_->get();
    auto r = conn->command({"FLUSHALL"});
    if (!r) return stop("Cannot FLUSHALL", r.error());
    return {};
  }

  // One connection serves the whole replay, so a SELECT record keeps choosing the database for the
  // records after it.
  Status replay(const std::vector<std::vector<std::string>>& records, bool logEach) {
    auto conn = pool_->get();
    for (const auto& cmd : records) {
      // Empty records come from replies that were not arrays.
      if (cmd.empty()) continue;
      if (logEach) log::info().msgf("Running {} {}", cmd[0], listText(commandArgs(cmd)));
      auto r = conn->command(cmd);
      if (!r) {
        return stop("Cannot execute " + cmd[0] + " with args " + listText(commandArgs(cmd)),
                    r.error());
      }
    }
    return {};
  }

  // Flushes and replays the snapshot without logging each command; failures are logged but never
  // returned.
  void rollbackRedis() {
    if (!redisTouched_ || !pool_) return;
    if (Status st = flushAll(); !st.ok()) {
      log::error().err(st.error()).msg("Cannot put back the previous Redis contents");
      return;
    }
    if (Status st = replay(redisSnapshot_, false); !st.ok()) {
      log::error().err(st.error()).msg("Cannot put back the previous Redis contents");
    }
    redisTouched_ = false;
  }

  // ---- paths -------------------------------------------------------------------------------

  // `name` is the path as the archive holds it, `dest` the path on disk and `named` the path as the
  // messages name it: as the service's settings and layout do, relative to the working directory.
  // A `dest` that does not exist is a failure unless `mayBeMissing`.
  Status restorePath(const fs::path& name, const fs::path& dest, const std::string& named,
                     bool mayBeMissing = false) {
    auto matches = expand(name);
    if (matches.size() > 1) return tooMany(name, matches);
    // E.g. "ssh" is copied aside as "ssh-backup".
    const fs::path saved = dest.string() + "-backup";
    std::error_code ec;

    // With no entry in the archive the current path is renamed aside instead of deleted.
    if (matches.empty()) {
      log::warn().msgf("{} not present in backup, deleting it", named);
      // Set aside rather than deleted, so a later failure can put it back.
      if (fs::exists(fs::symlink_status(dest, ec))) {
        fs::rename(dest, saved, ec);
        if (ec) return stop("Cannot delete " + named, Error(ec.message()));
        saved_.push_back({dest, saved, named});
      }
      return {};
    }

    auto copy = copyFuncForPath(matches.front());
    if (!copy) return stop("Cannot get info about " + shown(matches.front()), copy.error());
    if (!fs::exists(dest, ec)) {
      if (!mayBeMissing) {
        return stop("Cannot backup current " + named, Error(named + ": no such file or directory"));
      }
      // Rolling back removes what the copy creates, missing parents included.
      fs::path created = dest;
      while (created.has_parent_path() && !fs::exists(created.parent_path(), ec))
        created = created.parent_path();
      // An empty `saved` makes rollback only remove what was created.
      saved_.push_back({created, {}, named});
    } else {
      // The current content is copied aside with its own modes and left in place, so the archive's
      // copy merges into it and files only the disk holds stay.
      if (Status st = (*copy)(dest, saved, sameModes()); !st.ok()) {
        // A partial copy is removed so it does not block the next restore as a leftover.
        fs::remove_all(saved, ec);
        return stop("Cannot backup current " + named, st.error());
      }
      saved_.push_back({dest, saved, named});
    }

    // Files get the mode the archive recorded for them; an entry without one gives 0666 less the
    // file-creation mask, as for any new file.
    CopyModes modes = sameModes();
    // The mask is read by setting it to 0 and putting it back; it is applied by hand because
    // fchmod ignores it. With mask 022, a recorded 0640 stays 0640 and an unrecorded file gets
    // 0644.
    modes.file = [this](const fs::path& src, const fs::path&, unsigned) {
      mode_t mask = ::umask(0);
      ::umask(mask);
      auto it = modes_.find(src);
      return (it != modes_.end() ? it->second : 0666u) & ~static_cast<unsigned>(mask);
    };
    // Applies only to directories the copy creates, e.g. 0755 with mask 022; existing ones keep
    // their mode.
    modes.dir = [](unsigned) {
      mode_t mask = ::umask(0);
      ::umask(mask);
      return 0777u & ~static_cast<unsigned>(mask);
    };
    if (Status st = (*copy)(matches.front(), dest, modes); !st.ok()) {
      return stop("Cannot restore " + named + " from backup", st.error());
    }
    return {};
  }

  void rollbackPaths() {
    // Entries are undone newest first; each dest is removed, then its saved copy is renamed back,
    // and a failed rename is logged with where the content now is.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      std::error_code ec;
      fs::remove_all(it->dest, ec);
      if (it->saved.empty()) continue;  // there was nothing before
      fs::rename(it->saved, it->dest, ec);
      if (ec) {
        log::error()
            .err(Error(ec.message()))
            .str("path", it->dest.string())
            .msgf("Cannot put back {}, its previous content is in {}", it->dest.string(),
                  it->saved.string());
      }
    }
    saved_.clear();
  }

  // ---- end ---------------------------------------------------------------------------------

  Status commit() {
    // The set-aside database is dropped before any flag is cleared, so if this fails rollback
    // still undoes every stage.
    if (!setAside_.empty()) {
      std::vector<int64_t> none;
      if (Status st =
              db::select(*maint_, none, "DROP DATABASE " + db::quoteIdentifier(setAside_), {});
          !st.ok()) {
        return stop("Cannot exec query", st.error());
      }
    }
    dbReplaced_ = false;
    redisTouched_ = false;
    // Flags and saved_ are cleared before the copies are deleted, so a failure here leaves the
    // restore in place; the remaining "-backup" copy then blocks the next restore until it is
    // moved away.
    std::vector<SavedPath> done = std::move(saved_);
    saved_.clear();
    for (const auto& s : done) {
      if (s.saved.empty()) continue;
      std::error_code ec;
      fs::remove_all(s.saved, ec);
      if (ec) return stop("Cannot delete current " + s.named + " backup", Error(ec.message()));
    }
    return {};
  }

  void rollback() {
    // Paths first, then Redis, then the database.
    rollbackPaths();
    rollbackRedis();
    rollbackDb();
  }

  // A reference: the Options given to the constructor must outlive the Restore.
  const Options& o_;
  fs::path tmp_;
  EntryModes modes_;
  std::unique_ptr<db::Database> maint_;
  std::string setAside_;
  bool dbReplaced_ = false;
  std::unique_ptr<cache::RedisPool> pool_;
  std::vector<std::vector<std::string>> redisSnapshot_;
  bool redisTouched_ = false;
  std::vector<SavedPath> saved_;
};

}  // namespace

// Parses every reply in the dump; integer elements become decimal text, and a reply that is not an
// array becomes an empty record, which replay skips. next() gives an error, a reply, or nothing
// once no complete reply remains.
Result<std::vector<std::vector<std::string>>> readRedisDump(std::string_view dump) {
  cache::resp::Parser parser;
  parser.feed(dump);
  std::vector<std::vector<std::string>> records;
  for (;;) {
    auto next = parser.next();
    if (!next) return stop("Encountered error while reading redis.dump", next.error());
    if (!*next) break;
    const cache::Reply& value = **next;
    std::vector<std::string> cmd;
    if (value.type == cache::Reply::Type::kArray) {
      for (const auto& e : value.elements) {
        cmd.push_back(e.type == cache::Reply::Type::kInteger ? std::to_string(e.integer) : e.str);
      }
    }
    if (!cmd.empty() && !allowedInDump(cmd[0])) {
      return stop("Cannot execute " + cmd[0] + " with args " + listText(commandArgs(cmd)),
                  Error("command not written by the dump"));
    }
    records.push_back(std::move(cmd));
  }
  // Bytes left over, or a reply cut off partway, mean the dump ended inside a record.
  if (parser.buffered() != 0 || parser.insideReply()) {
    return stop("Encountered error while reading redis.dump",
                Error("unexpected end of data inside a record"));
  }
  return records;
}

Status runRestore(const Options& options, const std::filesystem::path& inFile) {
  return Restore(options).run(inFile);
}

}  // namespace corvik::backup
