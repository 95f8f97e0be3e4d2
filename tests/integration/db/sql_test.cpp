#include "internal/db/sql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>

#include "tests/support/test_env.h"

// libpq's single-row mode, refused on demand: no server refuses it, yet a read must not take the
// rows that then arrive as one result for none. Every other call goes to libpq's own.
namespace {
std::atomic<bool> refuseSingleRowMode{false};
}  // namespace
extern "C" int PQsetSingleRowMode(PGconn* conn) {
  if (refuseSingleRowMode) return 0;
  static const auto real =
      reinterpret_cast<int (*)(PGconn*)>(dlsym(RTLD_NEXT, "PQsetSingleRowMode"));
  return real(conn);
}

namespace corvik::db {
namespace {

using ::testing::HasSubstr;

struct Item {
  std::string id;
  std::string name;
  int32_t status = 0;
  std::optional<std::string> note;
  Timestamp createdAt;
  std::vector<std::string> labels;

  static const RowMapper<Item>& mapper() {
    static const auto m = RowMapper<Item>()
                              .field("id", &Item::id)
                              .field("name", &Item::name)
                              .field("status", &Item::status)
                              .field("note", &Item::note)
                              .field("created_at", &Item::createdAt)
                              .field("labels", &Item::labels);
    return m;
  }
};

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbfix_.exec(
        "CREATE TABLE items (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), name text UNIQUE NOT "
        "NULL, status int NOT NULL DEFAULT 100, note text, secret text, created_at timestamp NOT "
        "NULL DEFAULT (now() at time zone 'utc'), labels text[] NOT NULL DEFAULT '{}')");
    db_ = std::make_unique<Database>(dbfix_.params());
  }

  // The debug line of the statement whose query contains `needle`.
  std::string statementLine(const testing::LogCapture& cap, std::string_view needle) {
    for (const auto& l : cap.lines())
      if (l.find(needle) != std::string::npos && l.find("\"level\":\"debug\"") != std::string::npos)
        return l;
    return {};
  }

  corvik::testing::TestDatabase dbfix_;
  std::unique_ptr<Database> db_;
};

TEST_F(SqlTest, MaskedArgumentsAreFilteredInTheLogButStoredForReal) {
  corvik::testing::LogCapture cap;
  // Mask value equal to the second argument; an argument marked sensitive; and the text "5" as a
  // mask does not hide the number 5.
  ASSERT_TRUE(execWithTransaction(*db_,
                                  "INSERT INTO items (name, secret, status, note) VALUES ($1, $2, "
                                  "$3, $4)",
                                  {"alpha", "s3cr3t-key", 5, sensitive("private-note")},
                                  {Value("s3cr3t-key"), Value("5")})
                  .ok());
  std::string line = statementLine(cap, "INSERT INTO items");
  EXPECT_THAT(line, HasSubstr("\"args\":[\"alpha\",\"[FILTERED]\",5,\"[FILTERED]\"]"));
  EXPECT_THAT(line, HasSubstr("\"message\":\"Query\""));
  // The statement text keeps its placeholders.
  EXPECT_THAT(line, HasSubstr("VALUES ($1, $2, $3, $4)"));
  EXPECT_EQ(cap.text().find("s3cr3t-key"), std::string::npos);
  EXPECT_EQ(cap.text().find("private-note"), std::string::npos);

  std::vector<std::string> secrets;
  ASSERT_TRUE(select(*db_, secrets, "SELECT secret FROM items WHERE name = $1", {"alpha"}).ok());
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0], "s3cr3t-key");
}

TEST_F(SqlTest, ReadHelpersMaskToo) {
  corvik::testing::LogCapture cap;
  std::vector<std::string> out;
  ASSERT_TRUE(
      select(*db_, out, "SELECT name FROM items WHERE secret = $1", {sensitive("pw")}).ok());
  std::string line = statementLine(cap, "WHERE secret");
  EXPECT_THAT(line, HasSubstr("\"message\":\"SQL\""));
  EXPECT_THAT(line, HasSubstr("\"args\":[\"[FILTERED]\"]"));
}

TEST_F(SqlTest, ConstraintViolationRollsBackAndIsLogged) {
  ASSERT_TRUE(execWithTransaction(*db_, "INSERT INTO items (name) VALUES ($1)", {"dup"}).ok());
  corvik::testing::LogCapture cap;
  Status st = execWithTransaction(*db_, "INSERT INTO items (name) VALUES ($1)", {"dup"});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrorCode::kAlreadyExists));
  EXPECT_THAT(st.error().text(), HasSubstr("duplicate key"));
  EXPECT_TRUE(cap.contains("\"message\":\"Query Error\""));

  // A caller-owned transaction: the failing statement poisons it; rollback leaves nothing.
  auto tx = db_->begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(execInTransaction(*tx, "INSERT INTO items (name) VALUES ($1)", {"beta"}).ok());
  EXPECT_FALSE(execInTransaction(*tx, "INSERT INTO items (name) VALUES ($1)", {"dup"}).ok());
  ASSERT_TRUE(tx->rollback().ok());
  std::vector<std::string> names;
  ASSERT_TRUE(select(*db_, names, "SELECT name FROM items ORDER BY name", {}).ok());
  EXPECT_EQ(names, std::vector<std::string>{"dup"});
}

TEST_F(SqlTest, SelectWithoutRowsIsEmptyButGetFailsWithNoRows) {
  std::vector<Item> items;
  ASSERT_TRUE(select(*db_, items,
                     "SELECT id, name, status, note, created_at, labels FROM items WHERE name = $1",
                     {"none"})
                  .ok());
  EXPECT_TRUE(items.empty());

  corvik::testing::LogCapture cap;
  Item item;
  Status st =
      get(*db_, item,
          "SELECT id, name, status, note, created_at, labels FROM items WHERE name = $1", {"none"});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(isNoRows(st.error()));
  EXPECT_TRUE(cap.contains("\"message\":\"Query Error\""));
}

TEST_F(SqlTest, RowsMapByColumnNameIncludingNullsTimesAndArrays) {
  std::vector<std::string> ids;
  ASSERT_TRUE(insertWithTransaction(
                  *db_, ids,
                  "INSERT INTO items (name, labels, created_at) VALUES ($1, $2, "
                  "$3) RETURNING id",
                  {"gamma", Value::textArray({"a b", "c\"d", "e,f"}),
                   Timestamp(std::chrono::seconds(1700000000)) + std::chrono::microseconds(250)})
                  .ok());
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].size(), 36u);

  Item item;
  ASSERT_TRUE(get(*db_, item,
                  "SELECT id, name, status, note, created_at, labels FROM items WHERE id = $1",
                  {ids[0]})
                  .ok());
  EXPECT_EQ(item.name, "gamma");
  EXPECT_EQ(item.status, 100);
  EXPECT_FALSE(item.note.has_value());
  EXPECT_EQ(item.labels, (std::vector<std::string>{"a b", "c\"d", "e,f"}));
  EXPECT_EQ(item.createdAt,
            Timestamp(std::chrono::seconds(1700000000)) + std::chrono::microseconds(250));

  // A column the record has no field for is a failure.
  Item other;
  Status st = get(*db_, other, "SELECT id, 1 AS unknown_column FROM items", {});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), HasSubstr("unknown_column"));
}

TEST_F(SqlTest, SelectEachHandsEveryRowInOrderAndStopsWhereToldTo) {
  for (const char* name : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(
        execWithTransaction(*db_, "INSERT INTO items (name, note) VALUES ($1, $1)", {name}).ok());
  }
  const std::string all = "SELECT id, name, status, note, created_at, labels FROM items";
  std::vector<std::string> seen;
  ASSERT_TRUE(selectEach<Item>(*db_, all + " ORDER BY name DESC", {}, [&](Item& item) {
                seen.push_back(item.name + "/" + item.note.value_or("-"));
                return Status();
              }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"d/d", "c/c", "b/b", "a/a"}));

  // A plain destination takes the first column; no rows is no failure.
  std::vector<std::string> names;
  auto collect = [&](std::string& name) {
    names.push_back(name);
    return Status();
  };
  ASSERT_TRUE(selectEach<std::string>(*db_, "SELECT name FROM items WHERE name > $1 ORDER BY name",
                                      {"b"}, collect)
                  .ok());
  EXPECT_EQ(names, (std::vector<std::string>{"c", "d"}));
  ASSERT_TRUE(
      selectEach<std::string>(*db_, "SELECT name FROM items WHERE false", {}, collect).ok());

  struct Case {
    const char* name;
    std::string sql;
    bool plain;           // read into text rather than into Item
    bool sinkStops;       // the sink fails on the second row
    size_t handed;        // rows handed before the read ended
    const char* failure;  // in the returned failure
    bool logged;          // as "Query Error"
    bool oneResult = false;  // libpq refuses to hand the rows one at a time
  } cases[] = {
      // The sink's own failure is returned as it is; the rows after it are dropped.
      {"sink", all + " ORDER BY name", false, true, 2, "enough", false},
      {"unmapped column", "SELECT id, 1 AS unknown_column FROM items", false, false, 0,
       "unknown_column", true},
      {"server, midway", "SELECT (1 / (3 - n))::text FROM generate_series(1, 5) AS n", true, false,
       2, "division by zero", true},
      // The rows would come whole and reach no sink: a failure, not an empty success.
      {"single-row mode refused", all + " ORDER BY name", false, false, 0, "row by row", true,
       true},
  };
  for (const auto& c : cases) {
    corvik::testing::LogCapture cap;
    size_t handed = 0;
    auto sink = [&](auto&) -> Status {
      if (++handed == 2 && c.sinkStops) return fail("enough");
      return {};
    };
    refuseSingleRowMode = c.oneResult;
    Status st = c.plain ? selectEach<std::string>(*db_, c.sql, {}, sink)
                        : selectEach<Item>(*db_, c.sql, {}, sink);
    refuseSingleRowMode = false;
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_THAT(st.error().text(), HasSubstr(c.failure)) << c.name;
    EXPECT_EQ(handed, c.handed) << c.name;
    EXPECT_EQ(cap.contains("\"message\":\"Query Error\""), c.logged) << c.name;
    EXPECT_TRUE(cap.contains("\"message\":\"SQL\"")) << c.name;
  }

  // Each session was left ready: the pool lends it again and it runs the next statement.
  names.clear();
  auto tx = db_->beginReadOnly();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(
      selectEach<std::string>(*tx, "SELECT name FROM items ORDER BY name LIMIT 1", {}, collect)
          .ok());
  EXPECT_TRUE(tx->commit().ok());
  EXPECT_EQ(names, std::vector<std::string>{"a"});
}

TEST_F(SqlTest, SessionsRunInUtc) {
  std::vector<std::string> zone;
  ASSERT_TRUE(select(*db_, zone, "SHOW TimeZone", {}).ok());
  ASSERT_EQ(zone.size(), 1u);
  EXPECT_EQ(zone[0], "UTC");
}

TEST(SqlUnreachable, FailuresAreReturnedAndLogged) {
  // A port nothing listens on.
  Database db(corvik::testing::adminParams().with("port", "1").with("connect_timeout", "2"));
  corvik::testing::LogCapture cap;
  Status st = execWithTransaction(db, "SELECT 1", {});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrorCode::kUnavailable));
  std::vector<std::string> rows;
  EXPECT_FALSE(insertWithTransaction(db, rows, "SELECT 'x'", {}).ok());
  EXPECT_FALSE(select(db, rows, "SELECT 'x'", {}).ok());
  EXPECT_TRUE(cap.contains("\"message\":\"Query Error\""));
}

}  // namespace
}  // namespace corvik::db
