#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/database.h"
#include "internal/db/sql.h"
#include "tests/support/test_env.h"

namespace corvik::db {
namespace {

using ::testing::HasSubstr;

size_t occurrences(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

// One pooled connection, so every call below meets the statements it prepared before.
class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbfix_.exec("CREATE TABLE notes (id int PRIMARY KEY, body text NOT NULL)");
    dbfix_.exec("INSERT INTO notes VALUES (1, 'one'), (2, 'two')");
    db_ = std::make_unique<Database>(dbfix_.params(), PoolOptions{.maxIdle = 1});
  }

  // How often the server holds `sql` prepared on the pooled connection.
  int64_t preparedCopies(const std::string& sql) {
    std::vector<int64_t> n;
    EXPECT_TRUE(
        select(*db_, n, "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {sql})
            .ok());
    return n.empty() ? -1 : n.front();
  }

  // The rows of `SELECT * FROM notes` as "id:body[:extra...]".
  Result<std::vector<std::string>> allNotes(Tx* tx = nullptr) {
    auto rows = tx ? tx->run(kAll, {}) : db_->run(kAll, {});
    if (!rows.ok()) return rows.error();
    std::vector<std::string> out;
    for (int r = 0; r < rows->size(); ++r) {
      std::string line;
      for (int c = 0; c < rows->columns(); ++c) {
        if (c) line += ':';
        line += rows->isNull(r, c) ? "null" : std::string(rows->text(r, c));
      }
      out.push_back(line);
    }
    return out;
  }

  // The same, read row by row.
  Result<std::vector<std::string>> streamedNotes(Tx* tx = nullptr) {
    std::vector<std::string> out;
    auto take = [&](const Rows& rows) {
      for (int r = 0; r < rows.size(); ++r) {
        std::string line;
        for (int c = 0; c < rows.columns(); ++c) {
          if (c) line += ':';
          line += rows.isNull(r, c) ? "null" : std::string(rows.text(r, c));
        }
        out.push_back(line);
      }
      return Status();
    };
    Status st = tx ? tx->stream(kAll, {}, take) : db_->stream(kAll, {}, take);
    if (!st.ok()) return st.error();
    return out;
  }

  static constexpr const char* kAll = "SELECT * FROM notes ORDER BY id";
  corvik::testing::TestDatabase dbfix_;
  std::unique_ptr<Database> db_;
};

TEST_F(StatementCacheTest, StatementsArePreparedOncePerConnectionAndLoggedAsBefore) {
  const std::string sql = "SELECT body FROM notes WHERE id = $1";
  corvik::testing::LogCapture cap;
  for (int id : {1, 2, 1}) {
    std::string body;
    ASSERT_TRUE(get(*db_, body, sql, {id}).ok());
    EXPECT_EQ(body, id == 1 ? "one" : "two");
  }
  EXPECT_EQ(preparedCopies(sql), 1);
  EXPECT_EQ(db_->connectionsOpened(), 1);
  // Each call still logs its own statement line, with its own arguments.
  EXPECT_THAT(cap.text(), HasSubstr("\"args\":[2]"));
  EXPECT_EQ(occurrences(cap.text(), "\"query\":\"SELECT body FROM notes WHERE id = $1\""), 3u);
}

TEST_F(StatementCacheTest, ATableChangeRepreparesOutsideATransactionAndFailsOnlyTheOneInside) {
  ASSERT_EQ(allNotes().valueOr({}), (std::vector<std::string>{"1:one", "2:two"}));
  dbfix_.exec("ALTER TABLE notes ADD COLUMN extra text DEFAULT 'x'");

  // Outside a transaction nothing is lost by the stale plan: prepared anew, run once more.
  auto fresh = allNotes();
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  EXPECT_EQ(*fresh, (std::vector<std::string>{"1:one:x", "2:two:x"}));

  dbfix_.exec("ALTER TABLE notes DROP COLUMN extra");
  {
    // Inside one the server has already aborted the transaction: the caller sees the failure.
    auto tx = db_->begin();
    ASSERT_TRUE(tx.ok());
    auto stale = allNotes(&*tx);
    ASSERT_FALSE(stale.ok());
    EXPECT_THAT(stale.error().text(), HasSubstr("cached plan must not change result type"));
    EXPECT_TRUE(tx->rollback().ok());
  }
  // The same connection goes on, with the statement prepared for the table as it is now.
  auto after = allNotes();
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(*after, (std::vector<std::string>{"1:one", "2:two"}));
  EXPECT_EQ(preparedCopies(kAll), 1);
  EXPECT_EQ(db_->connectionsOpened(), 1);
}

TEST_F(StatementCacheTest, StreamedReadsUseTheSamePreparedStatementAndItsRecovery) {
  ASSERT_EQ(allNotes().valueOr({}), (std::vector<std::string>{"1:one", "2:two"}));
  ASSERT_EQ(streamedNotes().valueOr({}), (std::vector<std::string>{"1:one", "2:two"}));
  dbfix_.exec("ALTER TABLE notes ADD COLUMN extra text DEFAULT 'x'");
  auto fresh = streamedNotes();
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  EXPECT_EQ(*fresh, (std::vector<std::string>{"1:one:x", "2:two:x"}));

  dbfix_.exec("ALTER TABLE notes DROP COLUMN extra");
  {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.ok());
    auto stale = streamedNotes(&*tx);
    ASSERT_FALSE(stale.ok());
    EXPECT_THAT(stale.error().text(), HasSubstr("cached plan must not change result type"));
    EXPECT_TRUE(tx->rollback().ok());
  }
  EXPECT_EQ(allNotes().valueOr({}), (std::vector<std::string>{"1:one", "2:two"}));
  EXPECT_EQ(preparedCopies(kAll), 1);
  EXPECT_EQ(db_->connectionsOpened(), 1);
}

// The server forgets every name the connection prepared (DEALLOCATE ALL, as a pooler between
// them would): outside a transaction a call prepares its statement again and succeeds; inside one
// only the statement that met a lost name fails, and the transaction still ends, with the
// connection kept.
TEST_F(StatementCacheTest, LostPreparedNamesArePreparedAgainAndATransactionStillEnds) {
  const std::string insert = "INSERT INTO notes VALUES ($1, $2)";
  ASSERT_EQ(allNotes().valueOr({}), (std::vector<std::string>{"1:one", "2:two"}));
  for (bool commit : {true, false}) {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(allNotes(&*tx).ok());
    ASSERT_TRUE((commit ? tx->commit() : tx->rollback()).ok());
  }
  auto forgetAll = [&] {
    auto s = db_->session();
    ASSERT_TRUE(s.ok());
    PGresult* r = PQexec(s->raw(), "DEALLOCATE ALL");
    const ExecStatusType st = PQresultStatus(r);
    PQclear(r);
    ASSERT_EQ(st, PGRES_COMMAND_OK);
  };

  forgetAll();
  auto fresh = allNotes();
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  EXPECT_EQ(*fresh, (std::vector<std::string>{"1:one", "2:two"}));
  forgetAll();
  auto streamed = streamedNotes();
  ASSERT_TRUE(streamed.ok()) << streamed.error().text();
  EXPECT_EQ(*streamed, (std::vector<std::string>{"1:one", "2:two"}));

  forgetAll();
  {
    // Its statements prepared anew, a transaction commits: its end needs no prepared name.
    auto tx = db_->begin();
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    ASSERT_TRUE(execInTransaction(*tx, insert, {3, "three"}).ok());
    Status committed = tx->commit();
    EXPECT_TRUE(committed.ok()) << committed.error().text();
  }
  forgetAll();
  {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    auto lost = allNotes(&*tx);
    ASSERT_FALSE(lost.ok());
    EXPECT_THAT(lost.error().text(), HasSubstr("does not exist"));
    Status ended = tx->rollback();
    EXPECT_TRUE(ended.ok()) << ended.error().text();
  }
  EXPECT_EQ(allNotes().valueOr({}), (std::vector<std::string>{"1:one", "2:two", "3:three"}));
  EXPECT_EQ(db_->connectionsOpened(), 1);
}

// A caller that goes on reading after its transaction ended, the transaction object still in
// scope, reads on the same connection: it never holds two, so a pool as large as its callers
// opens no more.
TEST_F(StatementCacheTest, AnEndedTransactionGivesItsConnectionBackAtOnce) {
  for (bool commit : {true, false}) {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(allNotes(&*tx).ok());
    ASSERT_TRUE((commit ? tx->commit() : tx->rollback()).ok());
    EXPECT_EQ(allNotes().valueOr({}).size(), 2u);
    // Nothing runs on it any more, not even unnoticed outside a transaction.
    EXPECT_FALSE(tx->run("SELECT 1", {}).ok());
    EXPECT_FALSE(streamedNotes(&*tx).ok());
  }
  EXPECT_EQ(db_->connectionsOpened(), 1);
}

TEST_F(StatementCacheTest, ReadsInATransactionShareItsSessionAndSnapshot) {
  auto tx = db_->begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(execInTransaction(*tx, "INSERT INTO notes VALUES ($1, $2)", {3, "three"}).ok());
  std::vector<std::string> inside;
  ASSERT_TRUE(select(*tx, inside, "SELECT body FROM notes ORDER BY id", {}).ok());
  EXPECT_EQ(inside, (std::vector<std::string>{"one", "two", "three"}));
  std::string missing;
  Status none = get(*tx, missing, "SELECT body FROM notes WHERE id = $1", {9});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(isNoRows(none.error()));
  // The shared handle, on another connection, does not see the uncommitted row.
  std::vector<std::string> outside;
  ASSERT_TRUE(select(*db_, outside, "SELECT body FROM notes ORDER BY id", {}).ok());
  EXPECT_EQ(outside.size(), 2u);
  ASSERT_TRUE(tx->commit().ok());
}

TEST_F(StatementCacheTest, AFailedPrepareFailsTheStatementOnlyAndTheConnectionIsKept) {
  {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.ok());
    auto bad = tx->run("SELECT nothing FROM nowhere", {});
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error().text(), HasSubstr("nowhere"));
    EXPECT_TRUE(tx->rollback().ok());
  }
  std::string body;
  ASSERT_TRUE(get(*db_, body, "SELECT body FROM notes WHERE id = $1", {2}).ok());
  EXPECT_EQ(body, "two");
  EXPECT_EQ(db_->connectionsOpened(), 1);
}

}  // namespace
}  // namespace corvik::db
