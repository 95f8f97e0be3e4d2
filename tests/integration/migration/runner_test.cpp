// The runner and the start-up bootstrap: database creation, the version rules and their
// messages, the lock, credentials that need quoting, and the fatal wrappers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/db/migration/migrate.h"
#include "internal/db/migration/runner.h"
#include "internal/db/migration/source.h"
#include "tests/integration/migration/migration_test_util.h"
#include "tests/support/test_env.h"

namespace corvik::testing {
namespace {

using namespace db::migration;

// Builds the fragment that a captured log line holds for a given message, so tests can look it up
// with find or contains. The text is inserted unescaped, so callers pass plain messages.
std::string message(const std::string& text) {
  return "\"message\":\"" + text + "\"";
}

// Lists the up-script names for versions from through to, inclusive and in version order, which is
// the order the runner is expected to read them. Down scripts and names that parseScriptName
// rejects are skipped. byVersion.at throws if any version in the range has no up script. For
// example, upScripts(13, 29) gives 17 names, for versions 13 to 29.
std::vector<std::string> upScripts(uint64_t from, uint64_t to) {
  auto files = sourceTreeScripts();
  std::map<uint64_t, std::string> byVersion;
  for (const auto& n : files.names()) {
    auto p = parseScriptName(n);
    if (p && p->direction == Direction::kUp) byVersion[p->version] = n;
  }
  std::vector<std::string> out;
  for (uint64_t v = from; v <= to; ++v) out.push_back(byVersion.at(v));
  return out;
}

// Puts the version table into a chosen state. It creates schema_migrations with its version and
// dirty columns if missing, empties it and inserts exactly one row, so the next run starts from
// that version and flag. Both values are a number or a fixed word, so they are written straight
// into the SQL.
void setVersionRow(const TestDatabase& db, int64_t version, bool dirty) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS schema_migrations "
      "(version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL); "
      "TRUNCATE schema_migrations; INSERT INTO schema_migrations VALUES (" +
      std::to_string(version) + ", " + (dirty ? "true" : "false") + ")");
}

// Drops a database created outside TestDatabase, whatever happens in the test.
struct DropDatabaseAtEnd {
  std::string name;
  // Connects as admin and drops the database WITH (FORCE), which ends any sessions still on it.
  // The error pointer is null, so a failure is ignored, and IF EXISTS covers a database that was
  // never created.
  ~DropDatabaseAtEnd() {
    auto conn = open(adminParams());
    queryOrError(conn.get(),
                 "DROP DATABASE IF EXISTS " + db::quoteIdentifier(name) + " WITH (FORCE)", {},
                 nullptr);
  }
};

// Each case pairs a file name with the version expected from it, or nullopt when the name must be
// rejected; direction is compared only for accepted names. A leading zero is dropped: 007 gives 7.
// A name is rejected if it lacks .up or .down, lacks a leading number, has letters fused to the
// number, or has a number beyond uint64.
TEST(ScriptNames, ParsedByLeadingVersionAndDirection) {
  struct Case {
    std::string name;
    std::optional<uint64_t> version;
    Direction direction;
  } cases[] = {
      {"0_empty.up.sql", 0, Direction::kUp},
      {"12_drop_uniq_systems_public_ip.down.sql", 12, Direction::kDown},
      {"007_x.up.sql", 7, Direction::kUp},
      {"15_add_aws.sql", std::nullopt, Direction::kUp},
      {"README.md", std::nullopt, Direction::kUp},
      {"_x.up.sql", std::nullopt, Direction::kUp},
      {"3x.up.sql", std::nullopt, Direction::kUp},
      {"99999999999999999999999_x.up.sql", std::nullopt, Direction::kUp},
  };
  for (const auto& c : cases) {
    auto p = parseScriptName(c.name);
    // ASSERT stops at the first name whose acceptance differs, since the lines below dereference
    // the optional.
    ASSERT_EQ(p.has_value(), c.version.has_value()) << c.name;
    if (!p) continue;
    EXPECT_EQ(p->version, *c.version) << c.name;
    EXPECT_EQ(p->direction, c.direction) << c.name;
  }
}

// 58 files are 30 up scripts for versions 0 to 29 plus 28 down scripts, because versions 0 and 10
// have no down script (30 + 28 = 58).
TEST(ScriptNames, TheSchemaSetHas30UpAnd28DownScripts) {
  auto names = sourceTreeScripts().names();
  EXPECT_EQ(names.size(), 58u);
  auto src = MigrationSource::open(sourceTreeScripts());
  ASSERT_TRUE(src.ok()) << src.error().text();
  EXPECT_EQ(src->versions().size(), 30u);
  EXPECT_EQ(*src->first(), 0u);
  for (uint64_t v = 0; v <= 29; ++v) {
    EXPECT_TRUE(src->scriptName(v, Direction::kUp)) << v;
    EXPECT_EQ(src->scriptName(v, Direction::kDown).has_value(), v != 0 && v != 10) << v;
  }
  EXPECT_EQ(*src->scriptName(12, Direction::kDown), "12_drop_uniq_systems_public_ip.down.sql");
  EXPECT_EQ(*src->scriptName(22, Direction::kDown), "22_add_can_fail_to_system.down.sql");
  EXPECT_EQ(*src->scriptName(29, Direction::kUp), "29_add_session_details_to_zul_models.up.sql");
}

// Two ways the source can fail to open: two names that both parse to version 1 (1 and 01), and a
// set with no script name at all. The short text joins the contexts outermost first with ": ",
// while extendedText lists the innermost cause first, one per line.
TEST(Bootstrap, FailuresOfTheSourceAndTheirLongForm) {
  auto dup = memoryFiles({{"1_a.up.sql", ""}, {"01_b.up.sql", ""}});
  TestDatabase db("corvik_mig");
  Status st = migrateDatabaseToVersion(dup, db.params(), 1, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "preparing resource driver: locating migration sql files: duplicate migration file: "
            "01_b.up.sql and 1_a.up.sql");
  EXPECT_EQ(extendedText(st.error()),
            "duplicate migration file: 01_b.up.sql and 1_a.up.sql\n"
            "locating migration sql files\n"
            "preparing resource driver");

  st = migrateDatabaseToVersion(memoryFiles({{"notes.txt", "x"}}), db.params(), 1, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "preparing resource driver: locating migration sql files: no migration files found");

  // The runner cannot reach the server.
  st = migrateDatabaseToVersion(sourceTreeScripts(), db.params().with("port", "1"), 29, false);
  ASSERT_FALSE(st.ok());
  // rfind(prefix, 0) == 0 tests that the text starts with the prefix. Only the prefix is fixed,
  // because the rest comes from the failed connection.
  EXPECT_EQ(st.error().text().rfind("preparing to migrate DB: ", 0), 0u) << st.error().text();
}

// A missing database whose name needs quoting is created under exactly that name and migrated
// from nothing: every up script runs once, version 0 first.
TEST(Bootstrap, MissingDatabaseIsCreatedAndMigrated) {
  // The name mixes blanks and double quotes with a random suffix so runs don't collide. The
  // dropper is declared before any step that can fail, so its destructor still runs when an ASSERT
  // returns early.
  const std::string name = "corvik mig \"new\" " + randomHex(4);
  DropDatabaseAtEnd dropper{name};
  auto params = adminParams().with("dbname", name);
  auto reads = std::make_shared<ReadLog>();
  LogCapture logs;

  // ensureDatabase creates the database first. The migration then reads through the recording
  // wrapper, so reads lists every script name opened.
  ASSERT_TRUE(ensureDatabase(params).ok());
  Status st = migrateDatabaseUp(recording(sourceTreeScripts(), reads), params);
  ASSERT_TRUE(st.ok()) << st.error().text();

  auto lines = logs.lines();
  // The three lines are the existence check, the creation and the migration. The read log holds
  // every up script from 0 to 29, version 0 included because nothing had been applied.
  ASSERT_EQ(lines.size(), 3u) << logs.text();
  EXPECT_NE(lines[0].find(message("Check if db exists")), std::string::npos);
  EXPECT_NE(lines[1].find(message("DB does not exist, create it now")), std::string::npos);
  EXPECT_NE(lines[2].find(message("Migrating DB from version 0 to 29")), std::string::npos);
  EXPECT_EQ(reads->take(), upScripts(0, 29));

  auto admin = open(adminParams());
  // Binding the name as a parameter checks that the database exists under the exact, unquoted
  // name.
  EXPECT_EQ(one(admin.get(), "SELECT count(*) FROM pg_database WHERE datname = $1", {name}), "1");
  auto conn = open(params);
  EXPECT_EQ(query(conn.get(), "SELECT version, dirty FROM schema_migrations"), (Rows{{"29", "f"}}));

  // The next start finds both the database and the schema in place.
  ASSERT_TRUE(ensureDatabase(params).ok());
  ASSERT_TRUE(migrateDatabaseUp(recording(sourceTreeScripts(), reads), params).ok());
  lines = logs.lines();
  ASSERT_EQ(lines.size(), 5u) << logs.text();
  EXPECT_NE(lines[3].find(message("Check if db exists")), std::string::npos);
  EXPECT_NE(lines[4].find(message("Database at the target version 29, no migration needed.")),
            std::string::npos);
  EXPECT_EQ(reads->take(), std::vector<std::string>{});
}

// Each case first brings a fresh database to start by calling Migrator directly, then runs the
// bootstrap. Only scripts above start are read: from 12 that is 13 to 29, from 0 it is 1 to 29,
// and at 29 none.
TEST(Bootstrap, StartsFromTheVersionFound) {
  struct Case {
    uint64_t start;
    std::string expectedLog;
    std::vector<std::string> expectedScripts;
  } cases[] = {
      {29, "Database at the target version 29, no migration needed.", {}},
      {12, "Migrating DB from version 12 to 29", upScripts(13, 29)},
      {0, "Migrating DB from version 0 to 29", upScripts(1, 29)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    TestDatabase db("corvik_mig");
    {
      // The block scope destroys the runner before the bootstrap opens its own connection.
      auto src = MigrationSource::open(sourceTreeScripts());
      ASSERT_TRUE(src.ok());
      auto runner = Migrator::open(std::move(src).value(), db.params());
      ASSERT_TRUE(runner.ok()) << runner.error().text();
      auto outcome = (*runner)->migrate(c.start, false);
      ASSERT_TRUE(outcome.ok()) << outcome.error().text();
      EXPECT_EQ(*outcome, MigrateOutcome::kMigrated);
    }
    auto reads = std::make_shared<ReadLog>();
    LogCapture logs;
    Status st = migrateDatabaseUp(recording(sourceTreeScripts(), reads), db.params());
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_TRUE(logs.contains(message(c.expectedLog))) << logs.text();
    EXPECT_EQ(reads->take(), c.expectedScripts);
    auto conn = open(db.params());
    EXPECT_EQ(query(conn.get(), "SELECT version, dirty FROM schema_migrations"),
              (Rows{{"29", "f"}}));
  }
}

// Version 30 is above every script, so reaching 29 would go down, and that is refused without
// force. A dirty row is refused whether it is below, at or above 29.
TEST(Bootstrap, RefusesDirtyAndNewerDatabases) {
  struct Case {
    int64_t version;
    bool dirty;
    std::string expected;
  } cases[] = {
      {30, false, "migrating DB down has to be forced (current: 30, target: 29)"},
      {5, true, "database inconsistent, needs manual fixing"},
      {29, true, "database inconsistent, needs manual fixing"},
      {31, true, "database inconsistent, needs manual fixing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.dirty ? " dirty" : ""));
    TestDatabase db("corvik_mig");
    setVersionRow(db, c.version, c.dirty);
    auto reads = std::make_shared<ReadLog>();
    Status st = migrateDatabaseUp(recording(sourceTreeScripts(), reads), db.params());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.expected);
    EXPECT_EQ(reads->take(), std::vector<std::string>{});
    auto conn = open(db.params());
    // The only table in public is still schema_migrations, so no script ran.
    EXPECT_EQ(one(conn.get(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "1");
  }
}

// A script that fails half-way leaves nothing of itself and its version marked dirty; the next
// start refuses the database.
TEST(Bootstrap, FailingScriptLeavesItsVersionDirty) {
  // Version 2 creates a table and then fails. The test expects half to be absent while first
  // stays, and the row to read 2, dirty; 3_never is never reached.
  auto files = memoryFiles({
      {"0_empty.up.sql", "-- nothing"},
      {"1_first.up.sql", "CREATE TABLE first (x int);"},
      {"2_broken.up.sql", "CREATE TABLE half (x int);\nSELECT * FROM no_such_table;"},
      {"3_never.up.sql", "CREATE TABLE never (x int);"},
  });
  TestDatabase db("corvik_mig");
  Status st = migrateDatabaseToVersion(files, db.params(), 3, false);
  ASSERT_FALSE(st.ok());
  // Only the start is compared, since the server's error text goes on after this.
  EXPECT_EQ(st.error().text().rfind("migrating the database: migration failed in 2_broken.up.sql: "
                                    "ERROR:  relation \"no_such_table\" does not exist",
                                    0),
            0u)
      << st.error().text();

  auto conn = open(db.params());
  EXPECT_EQ(query(conn.get(), "SELECT version, dirty FROM schema_migrations"), (Rows{{"2", "t"}}));
  EXPECT_EQ(query(conn.get(),
                  "SELECT tablename FROM pg_tables WHERE schemaname = 'public' "
                  "ORDER BY 1"),
            (Rows{{"first"}, {"schema_migrations"}}));

  // The second run with the same files stops on the dirty row.
  st = migrateDatabaseToVersion(files, db.params(), 3, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "database inconsistent, needs manual fixing");
}

// Two servers starting at once on a database below 29: the second reads the old version, waits
// for the lock, and then judges what the first left behind, not what it read before.
TEST(Bootstrap, WaiterJudgesTheVersionFoundUnderTheLock) {
  // leftAt and dirty describe the row the lock holder writes before it releases the lock.
  // expectedError is the waiter's outcome.
  struct Case {
    int64_t leftAt;
    bool dirty;
    std::string expectedError;  // empty: success
  } cases[] = {
      {29, false, ""},
      {7, true, "migrating the database: database inconsistent, needs manual fixing"},
      {30, false,
       "migrating the database: migrating DB down has to be forced (current: 30, target: 29)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leftAt);
    TestDatabase db("corvik_mig");
    // Starting at 5, the waiter logs its plan from 5 before it can get the lock.
    setVersionRow(db, 5, false);

    auto holder = open(db.params());
    // The holder takes the session-level advisory lock on the key the runner derives from the
    // database name, so the waiter blocks until the unlock. The key is sent as text because
    // queryOrError binds text only.
    const std::string key = std::to_string(advisoryLockKey(db.name()));
    query(holder.get(), "SELECT pg_advisory_lock($1)", {key});

    auto reads = std::make_shared<ReadLog>();
    Status waiterResult;
    LogCapture logs;
    // waiterResult and reads are written by the thread and read only after join, which orders
    // those accesses.
    std::thread waiter([&] {
      waiterResult = migrateDatabaseUp(recording(sourceTreeScripts(), reads), db.params());
    });

    // Until the waiter blocks on the lock.
    bool waiting = false;
    // Polls up to 500 times, 10 ms apart (about 5 s), for exactly one ungranted advisory lock in
    // this database, which shows the waiter is queued. The row must change only after that, or the
    // test would not show that the version is read again under the lock.
    for (int i = 0; i < 500 && !waiting; ++i) {
      waiting = one(holder.get(),
                    "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                    "WHERE l.locktype = 'advisory' AND NOT l.granted AND d.datname = $1",
                    {db.name()}) == "1";
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting);

    // What the first server leaves behind.
    query(holder.get(), "UPDATE schema_migrations SET version = $1, dirty = $2",
          {std::to_string(c.leftAt), c.dirty ? "true" : "false"});
    // Releasing lets the waiter go on and read the row just written.
    query(holder.get(), "SELECT pg_advisory_unlock($1)", {key});
    waiter.join();

    // Every case logs the plan from 5, read before the lock. For 29 it then logs that no migration
    // is needed. In no case is a script read.
    EXPECT_TRUE(logs.contains(message("Migrating DB from version 5 to 29"))) << logs.text();
    if (c.expectedError.empty()) {
      EXPECT_TRUE(waiterResult.ok()) << waiterResult.error().text();
      EXPECT_TRUE(logs.contains(message("Database at the target version 29, no migration needed.")))
          << logs.text();
    } else {
      ASSERT_FALSE(waiterResult.ok());
      EXPECT_EQ(waiterResult.error().text(), c.expectedError);
    }
    EXPECT_EQ(reads->take(), std::vector<std::string>{});
  }
}

// A login and a database name with blanks, quotes and URL characters, as the wiring passes them.
TEST(Bootstrap, CredentialsThatNeedQuotingWork) {
  // Role, password and database name hold blanks, both quote kinds, a slash, @, %, + and a
  // backslash. CREATE ROLE takes no bind parameters, so the password goes in through
  // PQescapeLiteral, and its buffer is then freed with PQfreemem.
  const std::string role = "corvik mig \"role\" " + randomHex(4);
  const std::string password = "pa ss'wo\"rd @/%+ \\x";
  const std::string dbName = "corvik \"db\" name/" + randomHex(4);
  auto admin = open(adminParams());
  char* literal = PQescapeLiteral(admin.get(), password.c_str(), password.size());
  query(admin.get(),
        "CREATE ROLE " + db::quoteIdentifier(role) + " LOGIN CREATEDB PASSWORD " + literal);
  PQfreemem(literal);
  // Cleanup drops the database before the role, since a role that owns a database can't be
  // dropped. It keeps admin's raw pointer, and admin is declared earlier, so it is destroyed
  // later.
  struct Cleanup {
    PGconn* admin;
    std::string role, dbName;
    ~Cleanup() {
      queryOrError(admin,
                   "DROP DATABASE IF EXISTS " + db::quoteIdentifier(dbName) + " WITH (FORCE)", {},
                   nullptr);
      queryOrError(admin, "DROP ROLE IF EXISTS " + db::quoteIdentifier(role), {}, nullptr);
    }
  } cleanup{admin.get(), role, dbName};

  // Host and port come from the admin parameters; user, password and database name are passed in
  // raw, as the service passes them.
  auto params = db::serviceParams({.host = adminParams().get("host"),
                                   .port = adminParams().get("port"),
                                   .user = role,
                                   .password = password,
                                   .dbname = dbName,
                                   .sslmode = "disable"});

  Status st = ensureDatabase(params);
  ASSERT_TRUE(st.ok()) << st.error().text();
  st = migrateDatabaseUp(sourceTreeScripts(), params);
  ASSERT_TRUE(st.ok()) << st.error().text();

  auto conn = open(params);
  EXPECT_EQ(one(conn.get(), "SELECT current_user"), role);
  EXPECT_EQ(one(conn.get(), "SELECT current_database()"), dbName);
  // The session is expected in UTC, and the systems table is owned by the role, which shows the
  // migration ran as that role.
  EXPECT_EQ(one(conn.get(), "SHOW TimeZone"), "UTC");
  EXPECT_EQ(query(conn.get(), "SELECT version, dirty FROM schema_migrations"), (Rows{{"29", "f"}}));
  EXPECT_EQ(one(conn.get(), "SELECT tableowner FROM pg_tables WHERE tablename = 'systems'"), role);
  // Closes the service connection before the refused attempt.
  conn.reset();

  // A wrong password is refused at the existence check.
  Status refused = ensureDatabase(params.with("password", password + "x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().rfind("Cannot check if db exists: ", 0), 0u);
}

// ---- The fatal wrappers end the process with exit status 1 after their fatal line.

struct StderrWriter : log::Writer {
  // Writes each line to stderr exactly as given, adding no newline, where EXPECT_EXIT matches it
  // against its pattern.
  Status write(std::string_view line) override {
    fwrite(line.data(), 1, line.size(), stderr);
    return {};
  }
};

// Called inside the death statement, so the output change takes effect only in the process that is
// expected to exit.
void logToStderr() {
  log::setOutputs({std::make_shared<StderrWriter>()});
}

// A stand-in for the service handle that reports when it is closed.
struct FakeHandle {
  bool live = true;
  FakeHandle() = default;
  // Moving clears the source's live flag. After the moves through the lambda and the Result, only
  // the last owner prints "handle closed" when it is destroyed.
  FakeHandle(FakeHandle&& o) noexcept : live(std::exchange(o.live, false)) {}
  ~FakeHandle() {
    if (live) fputs("handle closed\n", stderr);
  }
};

class FatalExit : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test instead of plain forking,
  // which gtest advises when other threads may exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// On an unreachable port, ensureDb must write a fatal line with an error field and the check
// message, then exit with status 1.
TEST_F(FatalExit, EnsureDbWhenTheServerCannotBeReached) {
  EXPECT_EXIT(
      {
        logToStderr();
        ensureDb(adminParams().with("port", "1").with("dbname", "x"));
      },
      ::testing::ExitedWithCode(1),
      "\"level\":\"fatal\",\"error\":\"[^\"]*\".*\"message\":\"Cannot check if db exists\"");
}

// The dirty row at 3 makes preparing the schema fail after the handle was made. The pattern needs
// "handle closed" before the fatal line, so the handle is destroyed first. In the second case the
// factory fails, and its error is reported under "Failed opening db".
TEST_F(FatalExit, MigrateDbClosesTheHandleBeforeTheFatalLine) {
  TestDatabase db("corvik_mig");
  setVersionRow(db, 3, true);
  EXPECT_EXIT(
      {
        logToStderr();
        migrateDb(sourceTreeScripts(), db.params(),
                  [] { return Result<FakeHandle>(FakeHandle{}); });
      },
      ::testing::ExitedWithCode(1),
      "handle closed\n.*\"level\":\"fatal\".*\"message\":\"Failed to prepare db: database "
      "inconsistent, needs manual fixing\"");
  EXPECT_EXIT(
      {
        logToStderr();
        migrateDb(sourceTreeScripts(), db.params(),
                  [] { return Result<FakeHandle>(Error("bad parameters")); });
      },
      ::testing::ExitedWithCode(1), "\"message\":\"Failed opening db: bad parameters\"");
}

// On success, migrateDb returns the factory's value once the schema is at 29. A unique_ptr shows
// that a move-only type passes through.
TEST(MigrateDb, ReturnsTheHandleOnceTheSchemaIsCurrent) {
  TestDatabase db("corvik_mig");
  auto handle = migrateDb(sourceTreeScripts(), db.params(),
                          [] { return Result<std::unique_ptr<int>>(std::make_unique<int>(7)); });
  EXPECT_EQ(*handle, 7);
  auto conn = open(db.params());
  EXPECT_EQ(query(conn.get(), "SELECT version, dirty FROM schema_migrations"), (Rows{{"29", "f"}}));
}

}  // namespace
}  // namespace corvik::testing
