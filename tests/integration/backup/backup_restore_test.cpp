// Backup then restore against the test PostgreSQL (a database of the test's own) and a
// redis-server of the test's own (the restore flushes the whole server): the round trip brings
// back rows, keys with their types and expiry, and files with their modes; every failing restore
// leaves the database, Redis and the files exactly as it found them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <fstream>
#include <map>
#include <ostream>

#include "backup/backup.h"
#include "backup/options.h"
#include "backup/restore.h"
#include "backup/stop.h"
#include "internal/db/connect.h"
#include "tests/support/files.h"
#include "tests/support/own_redis.h"
#include "tests/support/test_env.h"

namespace corvik::backup {
namespace {

namespace fs = std::filesystem;
using testing::OwnRedis;
using testing::TempDir;
using testing::TestDatabase;

// Passed to runBackup as the folder name; kTop is the same name without "./" and is the top folder
// of every archive entry.
constexpr const char* kFolder = "./corvik-backup-1.3.0-4-2020-01-02_15:04:05";
constexpr const char* kTop = "corvik-backup-1.3.0-4-2020-01-02_15:04:05";

// The explicit chmod makes the mode exact; the stream created the file with the umask applied, and
// an existing file would keep its old mode.
void writeFile(const fs::path& p, const std::string& content, unsigned mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

// Returns the single value of a one-row, one-column result, otherwise a text starting "query
// failed:" or "connect failed:", so a broken query fails a comparison instead of throwing. A NULL
// value also counts as failure, as string_agg gives for an empty table.
std::string query(const TestDatabase& db, const std::string& sql) {
  auto conn = db::connect(db.params());
  if (!conn) return "connect failed: " + conn.error().text();
  PGresult* res = PQexec(conn->get(), sql.c_str());
  std::string out =
      PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1 && !PQgetisnull(res, 0, 0)
          ? PQgetvalue(res, 0, 0)
          : std::string("query failed: ") + PQresultErrorMessage(res);
  PQclear(res);
  return out;
}

// Every file below the working directory as "<content> mode=<octal>", and every directory.
std::map<std::string, std::string> files(const fs::path& root) {
  // Keys are paths relative to root, so states taken from the same root compare directly; a
  // std::map keeps them sorted for readable failure output.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // lstat reports a link itself rather than its target.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // Directories are keyed with a trailing slash, so an empty directory still appears and a
    // removed one shows up as a difference.
    if (S_ISDIR(st.st_mode)) {
      out[rel + "/"] = "dir";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      char mode[16];
      // Only permission and special bits are kept: a regular file of 0100644 prints as "644".
      std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
      out[rel] = content + " mode=" + mode;
    }
  }
  return out;
}

struct Entry {
  std::string name;
  std::string content;
  unsigned attributes = 0;  // external attributes, Unix mode in the upper half
  // readZip fills this from each entry's compression method.
  int method = ZIP_CM_DEFLATE;
};

// Reads every entry into memory: its name, external attributes, compression method and full
// content in 64 KiB chunks. A failed open records a non-fatal failure and returns an empty list;
// zip_discard closes without writing anything back.
std::vector<Entry> readZip(const fs::path& p) {
  std::vector<Entry> out;
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    ADD_FAILURE() << "cannot open " << p;
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    Entry e;
    e.name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    zip_uint8_t opsys;
    zip_uint32_t attr;
    zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attr);
    e.attributes = attr;
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    e.method = st.comp_method;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) e.content.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
    out.push_back(e);
  }
  zip_discard(z);
  return out;
}

// Rewrites the archive from scratch. Names ending in '/' become directory entries, whose unused
// buffer source is freed; every entry gets Unix as its system and its attributes verbatim. The
// buffer sources point into e.content without copying, so entries must outlive zip_close, which
// holds for the caller's list during this call.
void writeZip(const fs::path& p, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    zip_int64_t idx = e.name.back() == '/' ? zip_dir_add(z, e.name.c_str(), 0)
                                           : zip_file_add(z, e.name.c_str(), src, ZIP_FL_OVERWRITE);
    if (e.name.back() == '/') zip_source_free(src);
    ASSERT_GE(idx, 0) << e.name;
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     e.attributes);
  }
  ASSERT_EQ(zip_close(z), 0);
}

class BackupRestoreTest : public ::testing::Test {
 protected:
  // Each test gets its own database, redis-server, working tree and options; the umask is then
  // fixed at 022, which the renamed-archive test relies on when it expects 0666 to come back as
  // 644.
  void SetUp() override {
    ASSERT_TRUE(redis_.running()) << "own redis-server did not start";
    work_ = dir_.path() / "work";
    fs::create_directories(work_);
    ::umask(022);

    // Three known rows, which state() sees as "1=one,2=two,3=three".
    db_.exec(
        "CREATE TABLE items (id int PRIMARY KEY, name text NOT NULL);"
        "INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three');");

    auto conn = redis_.connect();
    // One key of each type and one with a time to live in database 0; SELECT switches this
    // connection, so the last key, with its own expiry, lands in database 2 and the snapshot
    // covers more than one database.
    for (std::vector<std::string> cmd :
         std::vector<std::vector<std::string>>{{"SET", "str", "value"},
                                               {"SET", "ttl", "soon", "EX", "3600"},
                                               {"RPUSH", "list", "a", "b"},
                                               {"SADD", "set", "m1", "m2"},
                                               {"HSET", "hash", "f", "v"},
                                               {"ZADD", "zset", "2", "z2", "1", "z1"},
                                               {"SELECT", "2"},
                                               {"SET", "other-db", "x"},
                                               {"EXPIRE", "other-db", "7200"}}) {
      ASSERT_TRUE(conn->command(cmd).ok()) << cmd[0];
    }

    // Varied modes, including 0755 and private 0600 keys under a 0700 directory, so the round trip
    // must carry modes and not only content.
    writeFile(work_ / "assets" / "logo.txt", "logo", 0644);
    writeFile(work_ / "terraform" / "states" / "s1" / "terraform.tfstate", "{state}", 0600);
    writeFile(work_ / "tmp" / "scratch", "scratch", 0640);
    writeFile(work_ / "deps" / "tool.sh", "#!/bin/sh\n", 0755);
    writeFile(work_ / "ssh" / "system-1" / "id_rsa", "PRIVATE KEY", 0600);
    ::chmod((work_ / "ssh" / "system-1").c_str(), 0700);
    writeFile(work_ / "data" / "systems" / "sys-2" / "id_rsa", "SYSTEM KEY", 0600);
    // configDir "./" below makes this root-level file the configuration that is archived.
    writeFile(work_ / "config.yaml", "db:\n  connection:\n    host: x\n", 0640);

    options_.workDir = work_;
    options_.configDir = "./";
    auto admin = testing::adminParams();
    // Admin connection settings, but the database is the test's own; an unset sslmode becomes
    // "disable".
    options_.db = {admin.get("host"),
                   admin.get("port"),
                   admin.get("user"),
                   db_.name(),
                   admin.get("sslmode").empty() ? "disable" : admin.get("sslmode"),
                   admin.get("password")};
    options_.redis = redis_.options();
  }

  struct State {
    std::string rows;
    testing::RedisSnapshot redis;
    std::map<std::string, std::string> files;

    // Lets gtest print a State field by field in failure messages.
    friend void PrintTo(const State& s, std::ostream* os) {
      *os << "\n  rows: " << s.rows << "\n  redis:";
      PrintTo(s.redis, os);
      *os << "\n  files:";
      for (const auto& [path, content] : s.files) *os << "\n    " << path << ": " << content;
    }
  };
  // The same rows, keys and files; times to live may have fallen by the test's time so far, as
  // the restore sets expiries absolutely.
  ::testing::AssertionResult same(const State& actual, const State& expected) const {
    // sameRedis is given the time elapsed since construction as the allowance by which times to
    // live may have dropped.
    auto redis = testing::sameRedis(actual.redis, expected.redis, elapsed());
    // The successful redis result is returned, which carries no failure text.
    if (actual.rows == expected.rows && actual.files == expected.files && redis) return redis;
    return ::testing::AssertionFailure()
           << (redis ? "" : redis.message()) << "\nactual:" << ::testing::PrintToString(actual)
           << "\nexpected:" << ::testing::PrintToString(expected);
  }
  std::chrono::seconds elapsed() const { return testing::secondsSince(started_); }
  // Takes a fresh snapshot of rows, every redis key and the working tree, for comparison against
  // an earlier one.
  State state() {
    auto conn = redis_.connect();
    return {query(db_, "SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM items"),
            testing::redisSnapshot(*conn), files(work_)};
  }

  // The archive goes into the temporary directory outside work_, so the restore cannot overwrite
  // it; EXPECT lets the caller continue with the path.
  fs::path backup() {
    fs::path out = dir_.path() / "state.xbk";
    Status st = runBackup(options_, kFolder, out);
    EXPECT_TRUE(st.ok()) << st.error().text();
    return out;
  }

  // Changes every part of the state after the backup.
  void change() {
    // Deletes, edits and adds rows, so the restore must do all three in reverse.
    db_.exec(
        "DELETE FROM items WHERE id = 1; UPDATE items SET name = 'TWO' WHERE id = 2;"
        "INSERT INTO items VALUES (4, 'four');");
    auto conn = redis_.connect();
    ASSERT_TRUE(conn->command({"SET", "str", "changed"}).ok());
    ASSERT_TRUE(conn->command({"DEL", "list"}).ok());
    // Drops the key's expiry, so the restore must put it back.
    ASSERT_TRUE(conn->command({"PERSIST", "ttl"}).ok());
    ASSERT_TRUE(conn->command({"SET", "new", "n"}).ok());
    writeFile(work_ / "assets" / "logo.txt", "changed logo", 0600);
    writeFile(work_ / "ssh" / "system-1" / "id_rsa", "OTHER KEY", 0644);
    // Removes a file, so the restore must recreate it with its 0755 mode.
    fs::remove(work_ / "deps" / "tool.sh");
    writeFile(work_ / "data" / "systems" / "sys-2" / "id_rsa", "NEW SYSTEM KEY", 0644);
    writeFile(work_ / "config.yaml", "changed: true\n", 0600);
  }

  Status restore(const fs::path& archive) { return runRestore(options_, archive); }

  // tmp-restore and tmp-backup are the working areas, and each "-backup" name is where a top-level
  // path is set aside; none may remain after a restore, whether it succeeded or failed.
  void expectNoLeftovers() {
    EXPECT_FALSE(fs::exists(work_ / "tmp-restore"));
    EXPECT_FALSE(fs::exists(work_ / "tmp-backup"));
    for (const char* p : {"assets-backup", "terraform-backup", "tmp-backup", "deps-backup",
                          "ssh-backup", "config.yaml-backup"}) {
      EXPECT_FALSE(fs::exists(work_ / p)) << p;
    }
  }

  // The database's identity: the same database renamed keeps it, a new one gets another.
  std::string databaseOid() {
    return query(db_, "SELECT oid::text FROM pg_database WHERE datname = current_database()");
  }
  // oid comes from databaseOid and is pasted into the SQL; "0" means no database has it any more.
  bool databaseWithOidExists(const std::string& oid) {
    return query(db_, "SELECT count(*) FROM pg_database WHERE oid = " + oid) != "0";
  }

  // Set at construction, before SetUp, so elapsed() covers all of the test's time.
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  TempDir dir_;
  fs::path work_;
  TestDatabase db_{"corvik_backup_test"};
  // The password holds ':', '@' and '/', which the restore's redis connection must accept.
  OwnRedis redis_{"p@ss:w/rd"};
  Options options_;
};

TEST_F(BackupRestoreTest, RoundTripBringsBackRowsKeysAndFiles) {
  const State before = state();
  fs::path archive = backup();
  EXPECT_FALSE(fs::exists(work_ / "tmp-backup"));
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  // The archive is created with 0600, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One top folder; files only, in depth-first name order; each entry records its file's mode.
  auto entries = readZip(archive);
  // The Unix mode sits in the upper 16 bits of the external attributes: (S_IFREG | 0600) << 16
  // gives 0600 after the shift and mask.
  std::vector<std::string> names;
  std::map<std::string, unsigned> modes;
  for (const auto& e : entries) {
    names.push_back(e.name);
    modes[e.name] = (e.attributes >> 16) & 07777;
  }
  const std::string t = std::string(kTop) + "/";
  // Sorted by name across depth, so "db.dump" falls between "data/..." and "deps/..."; no
  // directory entries appear, and both dumps sit in the top folder.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                t + "assets/logo.txt", t + "config.yaml", t + "data/systems/sys-2/id_rsa",
                t + "db.dump", t + "deps/tool.sh", t + "redis.dump", t + "ssh/system-1/id_rsa",
                t + "terraform/states/s1/terraform.tfstate", t + "tmp/scratch"}));
  EXPECT_EQ(modes[t + "ssh/system-1/id_rsa"], 0600u);
  EXPECT_EQ(modes[t + "deps/tool.sh"], 0755u);
  EXPECT_EQ(modes[t + "db.dump"], 0600u);
  // Deflated, except the database dump, which pg_dump compressed already.
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, e.name == t + "db.dump" ? ZIP_CM_STORE : ZIP_CM_DEFLATE) << e.name;
  }
  EXPECT_EQ(modes[t + "data/systems/sys-2/id_rsa"], 0600u);
  // Every entry's DOS time and date are zero, in its local header and in the central directory.
  const std::string raw = testing::readFile(archive);
  // Scans for the local header and central record signatures; the date and time are the 4 bytes at
  // offset 10 of a local header and at offset 12 of a central record. The at + 16 bound keeps both
  // reads inside raw.
  size_t local = 0, central = 0;
  for (size_t at = 0; (at = raw.find("PK", at)) != std::string::npos && at + 16 <= raw.size();
       ++at) {
    if (raw.compare(at, 4, "PK\x03\x04") == 0) {
      ++local;
      EXPECT_EQ(raw.substr(at + 10, 4), std::string(4, '\0')) << "local header at " << at;
    } else if (raw.compare(at, 4, "PK\x01\x02") == 0) {
      ++central;
      EXPECT_EQ(raw.substr(at + 12, 4), std::string(4, '\0')) << "central record at " << at;
    }
  }
  // Each count must equal the number of entries, so every header was found once and no compressed
  // byte run passed for one.
  EXPECT_EQ(local, entries.size());
  EXPECT_EQ(central, entries.size());

  change();
  // Guards that the change really differs from the backed-up state, so the comparisons after the
  // restore mean something.
  ASSERT_FALSE(same(state(), before));
  // The current database's oid; after the restore it must differ and no longer exist, as the old
  // database was set aside and then dropped.
  const std::string oldOid = databaseOid();
  // A file the backup did not know stays: the directory copy merges.
  writeFile(work_ / "assets" / "added.txt", "added", 0644);

  testing::LogCapture logs;
  Status restored = restore(archive);
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_TRUE(logs.contains("Current DB set aside"));
  // Each record is replayed twice: over the live data, then into the flushed server.
  size_t replays = 0;
  // Counts the log lines for the record that sets str back to its backed-up value.
  for (const auto& line : logs.lines())
    replays += line.find("Running SET [str value]") != std::string::npos;
  EXPECT_EQ(replays, 2u);
  State after = state();
  EXPECT_EQ(after.rows, before.rows);
  EXPECT_TRUE(testing::sameRedis(after.redis, before.redis, elapsed()));
  auto expectedFiles = before.files;
  // The added file keeps its 0644 mode and sits beside the restored logo.
  expectedFiles["assets/added.txt"] = "added mode=644";
  EXPECT_EQ(after.files, expectedFiles);
  expectNoLeftovers();
  // The database set aside during the restore is gone.
  EXPECT_NE(databaseOid(), oldOid);
  EXPECT_FALSE(databaseWithOidExists(oldOid));
}

TEST_F(BackupRestoreTest, RestoreCreatesMissingDatabaseAndRemovesPathsNotInArchive) {
  const State before = state();
  fs::path archive = backup();
  // An archive without "ssh", whose top folder has another name.
  std::vector<Entry> entries;
  // Drops every ssh entry and renames the top folder: "<kTop>/db.dump" becomes "renamed/db.dump",
  // so the restore must not depend on the folder's name.
  for (auto e : readZip(archive)) {
    if (e.name.find("/ssh/") != std::string::npos) continue;
    e.name = "renamed" + e.name.substr(e.name.find('/'));
    // A recorded mode is restored less the file-creation mask (022 here).
    if (e.name == "renamed/assets/logo.txt") e.attributes = (S_IFREG | 0666u) << 16;
    entries.push_back(e);
  }
  fs::path edited = dir_.path() / "edited.xbk";
  writeZip(edited, entries);
  {
    // The test's database is dropped with its connections forced closed, so the restore has to
    // create it.
    auto admin = db::connect(testing::adminParams());
    ASSERT_TRUE(admin.ok());
    PQclear(PQexec(admin->get(),
                   ("DROP DATABASE " + db::quoteIdentifier(db_.name()) + " WITH (FORCE)").c_str()));
  }
  fs::remove_all(work_ / "data");  // key directories the host lacks are created
  testing::LogCapture logs;
  Status restored = restore(edited);
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  // The missing database is logged and skipped rather than treated as a failure.
  EXPECT_TRUE(logs.contains("DB does not exist, nothing to drop"));
  // Paths are named as the working directory's layout names them, not as the tool reaches them.
  EXPECT_TRUE(logs.contains(R"("message":"ssh not present in backup, deleting it")"))
      << logs.text();
  State after = state();
  EXPECT_EQ(after.rows, before.rows);
  EXPECT_TRUE(testing::sameRedis(after.redis, before.redis, elapsed()));
  // ssh is absent from the archive, so the restore deletes it from the host.
  EXPECT_FALSE(fs::exists(work_ / "ssh"));
  // The key directory removed above is recreated and the key comes back with 600.
  EXPECT_EQ(after.files["data/systems/sys-2/id_rsa"], "SYSTEM KEY mode=600");
  EXPECT_EQ(after.files["assets/logo.txt"], "logo mode=644");
  expectNoLeftovers();
}

TEST_F(BackupRestoreTest, CopyLeftByFailedRollbackStopsTheNextRestoreUntouched) {
  fs::path archive = backup();
  change();
  // What a rollback that could not put "assets" back leaves: the only copy of its content.
  writeFile(work_ / "assets-backup" / "logo.txt", "previous logo", 0644);
  // Snapshot taken with the leftover present; the failed restore must leave exactly this, leftover
  // included.
  const State before = state();
  Status restored = restore(archive);
  ASSERT_FALSE(restored.ok());
  // The stop message names the leftover directory's full path.
  EXPECT_NE(stopMessage(restored.error()).find((work_ / "assets-backup").string()),
            std::string::npos)
      << restored.error().text();
  EXPECT_TRUE(same(state(), before));
  EXPECT_EQ(testing::readFile(work_ / "assets-backup" / "logo.txt"), "previous logo");
  EXPECT_FALSE(fs::exists(work_ / "tmp-restore"));
}

struct FailureCase {
  std::string name;
  std::string message;  // the fatal event's message
  // Edits the archive's entries (top folder included in each name).
  std::function<void(std::vector<Entry>&)> editArchive;
  // Changes the host after the backup, beyond the common change.
  std::function<void(BackupRestoreTest&, Options&, const fs::path& work)> editHost;
};

// Prints only the case name in gtest output.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

// Each case runs with the full BackupRestoreTest fixture: its own database, redis-server and
// working tree.
class RestoreFailureTest : public BackupRestoreTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RestoreFailureTest, LeavesEverythingAsItWas) {
  const FailureCase& c = GetParam();
  fs::path archive = backup();
  change();
  // The host is edited before the archive, and both before the snapshot, so the snapshot is the
  // state the failing restore must leave unchanged.
  if (c.editHost) c.editHost(*this, options_, work_);
  if (c.editArchive) {
    auto entries = readZip(archive);
    c.editArchive(entries);
    writeZip(archive, entries);
  }
  const State before = state();
  const std::string oid = databaseOid();

  Status restored = restore(archive);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(stopMessage(restored.error()), c.message) << restored.error().text();
  EXPECT_TRUE(same(state(), before));
  // The same oid shows that the original database is back, not a restored copy under its name.
  EXPECT_EQ(databaseOid(), oid) << "not the database from before the restore";
  expectNoLeftovers();
  // No entry may have been written out into the temporary directory above the working tree.
  EXPECT_FALSE(fs::exists(dir_.path() / "evil"));
}

// Prefixes a path with the archive's top folder, as every entry name has it.
std::string top(const std::string& rest) {
  return std::string(kTop) + "/" + rest;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreFailureTest,
    ::testing::Values(
        FailureCase{"NoDatabaseDump", "Cannot find tmp-restore/*/db.dump in the archive",
                    [](auto& entries) {
                      // No database dump in the archive, so the restore must stop before changing
                      // anything.
                      std::erase_if(entries,
                                    [](const Entry& e) { return e.name == top("db.dump"); });
                    },
                    nullptr},
        FailureCase{"EntryClimbingOut", "evil: illegal file path",
                    [](auto& entries) {
                      // Placed first, so the illegal path is met before any good entry is
                      // extracted.
                      entries.insert(entries.begin(), {"../evil", "x", 0});
                    },
                    nullptr},
        FailureCase{"EntryClimbingOutAfterGoodOnes", "evil: illegal file path",
                    [](auto& entries) {
                      // Placed last, so the illegal path comes after good entries have been
                      // extracted.
                      entries.push_back({top("../../evil"), "x", 0});
                    },
                    nullptr},
        FailureCase{
            "LinkEntry", "tmp-restore/" + top("assets/link") + ": illegal file path",
            [](auto& entries) {
              // The attributes mark a symbolic link whose target is the entry's content, which the
              // restore must refuse.
              entries.push_back({top("assets/link"), "/etc/passwd", (S_IFLNK | 0777u) << 16});
            },
            nullptr},
        FailureCase{
            "TwoTopFolders",
            "Expansion of tmp-restore/*/redis.dump must return at most one entry, but returned "
            "[tmp-restore/" +
                top("redis.dump") + " tmp-restore/zz/redis.dump]",
            [](auto& entries) {
              // Copies every entry under a second top folder "zz", so the redis.dump pattern
              // matches two files and the restore stops.
              auto copy = entries;
              for (auto e : copy) {
                e.name = "zz" + e.name.substr(e.name.find('/'));
                entries.push_back(e);
              }
            },
            nullptr},
        FailureCase{"WrongTypeRedisKey", "Cannot execute RPUSH with args [list a b]", nullptr,
                    [](BackupRestoreTest&, Options& o, const fs::path&) {
                      // The list key now holds a string, so replaying RPUSH onto it fails with a
                      // wrong-type error.
                      auto conn = cache::dial(o.redis);
                      ASSERT_TRUE(conn.ok());
                      ASSERT_TRUE((*conn)->command({"SET", "list", "now a string"}).ok());
                    }},
        FailureCase{"ForeignRedisCommand", "Cannot execute FLUSHALL with args []",
                    [](auto& entries) {
                      // Puts a one-element record naming FLUSHALL in front of the dump, which the
                      // restore refuses to run.
                      for (auto& e : entries) {
                        if (e.name == top("redis.dump"))
                          e.content = "*1\r\n$8\r\nFLUSHALL\r\n" + e.content;
                      }
                    },
                    nullptr},
        FailureCase{"TruncatedRedisDump", "Encountered error while reading redis.dump",
                    [](auto& entries) {
                      for (auto& e : entries) {
                        // Cutting the last 3 bytes leaves the final record incomplete.
                        if (e.name == top("redis.dump")) e.content.resize(e.content.size() - 3);
                      }
                    },
                    nullptr},
        FailureCase{"RedisDumpEndingInsideRecord", "Encountered error while reading redis.dump",
                    [](auto& entries) {
                      // Ends after a complete element of an unfinished record.
                      for (auto& e : entries) {
                        if (e.name == top("redis.dump"))
                          e.content += "*3\r\n$3\r\nSET\r\n$6\r\ndb3key\r\n";
                      }
                    },
                    nullptr},
        FailureCase{"FailureAfterKeyDirectoriesCreated", "Cannot backup current config.yaml",
                    nullptr,
                    [](BackupRestoreTest&, Options&, const fs::path& work) {
                      // The key directories get created before config.yaml fails; the state
                      // comparison then requires them to be gone again.
                      fs::remove_all(work / "data");
                      fs::remove(work / "config.yaml");
                    }},
        FailureCase{"MissingWorkingDirectory", "Cannot backup current deps", nullptr,
                    [](BackupRestoreTest&, Options&, const fs::path& work) {
                      // The working directory the restore expects to set aside is missing.
                      fs::remove_all(work / "deps");
                    }},
        FailureCase{"RestoreProgramFailsHalfWay", "Cannot create DB backup", nullptr,
                    [](BackupRestoreTest&, Options& o, const fs::path& work) {
                      // The real program restores everything, then the run is reported failed.
                      fs::path fake = work.parent_path() / "pg_restore_fails";
                      // The wrapper runs the real pg_restore with all arguments, then writes to
                      // stderr and exits 3, so the new database is complete when the failure is
                      // reported and must still be replaced by the old one.
                      writeFile(fake, "#!/bin/sh\npg_restore \"$@\"\necho half-way >&2\nexit 3\n",
                                0755);
                      o.pgRestore = fake.string();
                    }},
        FailureCase{"FileWhereArchiveHasDirectory", "Cannot restore tmp from backup", nullptr,
                    [](BackupRestoreTest&, Options&, const fs::path& work) {
                      // A directory where the archive has a file: the copy over it fails.
                      fs::remove_all(work / "tmp" / "scratch");
                      // A directory now stands where the archive has the file scratch.
                      fs::create_directories(work / "tmp" / "scratch");
                    }}),
    [](const auto& info) { return info.param.name; });

TEST_F(BackupRestoreTest, BackupStopsAtMissingWorkingDirectoryAndOutputDirectory) {
  // deps is missing, so the backup stops, creating neither the archive nor its working area.
  fs::remove_all(work_ / "deps");
  Status st = runBackup(options_, kFolder, dir_.path() / "a.xbk");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(stopMessage(st.error()), "Cannot get info about deps");
  EXPECT_FALSE(fs::exists(dir_.path() / "a.xbk"));
  EXPECT_FALSE(fs::exists(work_ / "tmp-backup"));

  fs::create_directories(work_ / "deps");
  // The output directory does not exist, so the zip file cannot be created.
  st = runBackup(options_, kFolder, dir_.path() / "missing" / "a.xbk");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(stopMessage(st.error()), "Cannot create zip file");
}

TEST_F(BackupRestoreTest, BackupReportsDumpProgramFailureWithItsOutput) {
  // A wrong database password makes the dump program fail; its own error output must reach the
  // log.
  options_.db.password = "wrong password";
  testing::LogCapture logs;
  Status st = runBackup(options_, kFolder, dir_.path() / "a.xbk");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(stopMessage(st.error()), "Cannot create DB backup");
  EXPECT_TRUE(logs.contains("password authentication failed")) << logs.text();
}

TEST_F(BackupRestoreTest, ConfigurationOutsideWorkingDirectoryIsArchivedByItsAbsolutePath) {
  fs::path etc = dir_.path() / "etc" / "corvik";
  writeFile(etc / "config.yaml", "outside: true\n", 0600);
  options_.configDir = etc.string();
  fs::path archive = backup();
  bool found = false;
  for (const auto& e : readZip(archive)) {
    // Archived by its absolute path without the root: "/x/etc/corvik/config.yaml" is stored as
    // "<kTop>/x/etc/corvik/config.yaml".
    found = found || e.name == top((etc / "config.yaml").relative_path().string());
  }
  EXPECT_TRUE(found);
  writeFile(etc / "config.yaml", "changed\n", 0644);
  Status restored = restore(archive);
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  // The restore writes the file back at that same absolute path.
  EXPECT_EQ(testing::readFile(etc / "config.yaml"), "outside: true\n");

  // Restored with a configuration directory the archive does not hold: the file there goes, and
  // the warning names it as the setting and "config.yaml" join.
  const std::pair<std::string, std::string> kOthers[] = {
      {(dir_.path() / "other" / "").string(), (dir_.path() / "other" / "config.yaml").string()},
      {"./../other/.", "../other/config.yaml"},
  };
  // Two spellings of the same directory; the logged name is the setting joined with "config.yaml"
  // and tidied, as the expected name in each pair shows, and the file there is deleted.
  for (const auto& [configDir, named] : kOthers) {
    writeFile(dir_.path() / "other" / "config.yaml", "other\n", 0644);
    options_.configDir = configDir;
    testing::LogCapture logs;
    restored = restore(archive);
    ASSERT_TRUE(restored.ok()) << restored.error().text();
    EXPECT_TRUE(logs.contains("\"message\":\"" + named + " not present in backup, deleting it\""))
        << configDir << "\n"
        << logs.text();
    EXPECT_FALSE(fs::exists(dir_.path() / "other" / "config.yaml")) << configDir;
  }
}

}  // namespace
}  // namespace corvik::backup
