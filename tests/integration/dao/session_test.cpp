#include <gtest/gtest.h>

#include "internal/db/dao/session.h"
#include "tests/integration/dao/dao_fixture.h"

namespace corvik::testing {
namespace {

using namespace corvik::dao;

class SessionTest : public DaoTest {
 protected:
  SessionTest() : systems_(db_, {}), types_(db_), sessions_(systems_, types_) {}
  void SetUp() override {
    owner_ = user("owner");
    type_ = instanceType("priced", 2.0, 4, "aws", true);
    id_ = system({.owner = owner_, .instanceType = type_, .image = image("zul"), .name = "s"});
    sys_.Id = id_;
  }
  std::string open() {
    auto tx = db_.begin();
    EXPECT_TRUE(tx.ok());
    auto sid = StartSession(sys_, *tx, sessions_);
    EXPECT_TRUE(sid.ok()) << sid.error().text();
    EXPECT_TRUE(tx->commit().ok());
    return sid.valueOr("");
  }
  // Closes in a transaction whose sessions began `ago` before it (set inside that transaction,
  // so the elapsed time is exact).
  void closeAfter(const std::string& ago, const std::string& sessionId) {
    auto tx = db_.begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->run("UPDATE sessions SET start = now_utc() - $1::interval WHERE id = $2",
                        {ago, sessionId})
                    .ok());
    ASSERT_TRUE(StopSession(sys_, *tx, sessions_).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  Result<std::optional<SessionDO>> current() {
    auto tx = db_.begin();
    if (!tx.ok()) return tx.error();
    return sessions_.findCurrentSession(*tx, id_);
  }
  std::vector<std::string> row(const std::string& sessionId) {
    auto rows = db_.run(
        "SELECT status, cost, duration::text, stop - start, price_per_hour, "
        "instance_type_cloud_identifier, compute_units, gpu "
        "FROM sessions WHERE id = $1",
        {sessionId});
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    std::vector<std::string> out;
    for (int c = 0; c < rows->columns(); ++c)
      out.emplace_back(rows->isNull(0, c) ? "<null>" : rows->text(0, c));
    return out;
  }

  SystemDao systems_;
  InstanceTypeDao types_;
  SessionDao sessions_;
  std::string owner_, type_, id_;
  SystemDO sys_;
};

TEST_F(SessionTest, ClosedSessionIsPricedFromItsSnapshot) {
  std::string sid = open();
  auto r = row(sid);
  EXPECT_EQ(r[0], "100");
  EXPECT_EQ(r[1], "<null>");
  EXPECT_EQ(r[4], "2");
  EXPECT_EQ(r[5], "priced-id");
  EXPECT_EQ(r[6], "4");
  EXPECT_EQ(r[7], "t");
  // A later price change does not reach the stored cost.
  exec("UPDATE instance_types SET price_per_hour = 5.0 WHERE id = $1", {type_});
  closeAfter("90 minutes", sid);
  r = row(sid);
  EXPECT_EQ(r[0], "200");
  EXPECT_EQ(r[1], "3");
  EXPECT_EQ(r[2], "01:30:00");
  EXPECT_EQ(r[3], "01:30:00");  // stop is the closing transaction's time

  auto reader = db_.begin();
  ASSERT_TRUE(reader.ok());
  auto none = FindCurrentSession(sys_, *reader, sessions_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(SessionTest, DurationKeepsWholeSecondsAndCostTheFraction) {
  std::string sid = open();
  closeAfter("90.4 seconds", sid);
  auto r = row(sid);
  EXPECT_EQ(r[2], "00:01:30");
  EXPECT_NEAR(std::stod(r[1]), 90.4 / 3600 * 2.0, 1e-12);
}

TEST_F(SessionTest, SnapshotPriceIsTheWidenedSinglePrecisionValue) {
  exec("UPDATE instance_types SET price_per_hour = 0.1 WHERE id = $1", {type_});
  std::string sid = open();
  EXPECT_EQ(row(sid)[4], "0.10000000149011612");
  auto s = current();
  ASSERT_TRUE(s.ok() && s->has_value());
  EXPECT_FLOAT_EQ((*s)->PricePerHour, 0.1f);
}

TEST_F(SessionTest, ClosingCompletesOnlyTheNewestOpenSession) {
  std::string older = open();
  exec("UPDATE sessions SET created_at = now_utc() - interval '1 hour' WHERE id = $1", {older});
  std::string newer = open();
  auto found = current();
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->Id, newer);
  closeAfter("1 minute", newer);
  EXPECT_EQ(row(newer)[0], "200");
  EXPECT_EQ(row(older)[0], "100");
}

TEST_F(SessionTest, ClosingWithoutAnOpenSessionWritesNothing) {
  auto tx = db_.begin();
  ASSERT_TRUE(tx.ok());
  EXPECT_TRUE(StopSession(sys_, *tx, sessions_).ok());
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(one("SELECT count(*) FROM sessions"), "0");
}

TEST_F(SessionTest, ReadsRunInTheCallersTransactionAndOpeningFailsForUnknownSystems) {
  auto tx = db_.begin();
  ASSERT_TRUE(tx.ok());
  auto sid = sessions_.create(*tx, id_);
  ASSERT_TRUE(sid.ok());
  // The transaction sees the session it opened; the shared handle does not until the commit.
  auto inside = FindCurrentSession(sys_, *tx, sessions_);
  ASSERT_TRUE(inside.ok());
  ASSERT_TRUE(inside->has_value());
  EXPECT_EQ((*inside)->Id, *sid);
  EXPECT_EQ(one("SELECT count(*) FROM sessions"), "0");
  // Closing in the same transaction finds it too.
  ASSERT_TRUE(StopSession(sys_, *tx, sessions_).ok());
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(row(*sid)[0], "200");

  auto tx2 = db_.begin();
  ASSERT_TRUE(tx2.ok());
  auto missing = sessions_.create(*tx2, "00000000-0000-0000-0000-000000000000");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "system with id 00000000-0000-0000-0000-000000000000 cannot be found");
}

}  // namespace
}  // namespace corvik::testing
