/*
 * Checks dbHealthCheck against a live test database and against one on port 1, where nothing
 * listens; the unreachable one must fail and log its failure.
 */
#include "internal/healthchecks/db_health_check.h"

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace corvik::healthchecks {
namespace {

TEST(DbHealthCheck, PassesOnALiveDatabaseAndReportsAnUnreachableOneEveryTime) {
  corvik::testing::TestDatabase fixture;
  db::Database live(fixture.params());
  EXPECT_TRUE(dbHealthCheck(live).ok());

  db::Database dead(corvik::testing::adminParams().with("port", "1"));
  // Each pass has its own capture, so the failure must be logged on every call, not only the
  // first.
  for (int i = 0; i < 2; ++i) {
    corvik::testing::LogCapture cap;
    EXPECT_FALSE(dbHealthCheck(dead).ok());
    EXPECT_TRUE(cap.contains("\"message\":\"DB health check failed\""));
  }
}

}  // namespace
}  // namespace corvik::healthchecks
