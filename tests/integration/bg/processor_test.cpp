/*
 * Runs the background job processor end to end against a migrated test database and a fresh Redis
 * namespace from uniqueRedisNamespace. Each test starts a pool through initWorkProcessor and
 * enqueues jobs through the fixture's enqueuer. It then polls the captured log until the expected
 * line appears and stops the pool before reading the whole log or Redis. The first test checks the
 * heartbeat the pool publishes and the log lines of one job. The second checks that a handler
 * error puts the job in the retry sorted set.
 */
#include "internal/bg/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/cache/redis.h"
#include "internal/db/dao/daos.h"
#include "internal/db/database.h"
#include "tests/support/heartbeat.h"
#include "tests/support/test_env.h"
#include "tests/support/wait.h"
#include "work/client.h"
#include "work/redis_enqueuer.h"

namespace corvik::bg {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class ProcessorTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, not in this list's order. dbfix_ must therefore
  // stay declared before db_, which reads its params(), and redis_ before enqueuer_.
  ProcessorTest()
      : dbfix_(corvik::testing::TestDatabase::migrated()),
        ns_(corvik::testing::uniqueRedisNamespace()),
        redis_(cache::RedisOptions{.address = corvik::testing::redisAddress()}),
        db_(dbfix_->params()),
        daos_(db_, dao::SystemSettings{}),
        enqueuer_(ns_, redis_) {}

  std::unique_ptr<corvik::testing::TestDatabase> dbfix_;
  std::string ns_;
  cache::RedisPool redis_;
  db::Database db_;
  dao::Daos daos_;
  work::RedisEnqueuer enqueuer_;
};

TEST_F(ProcessorTest, RegistersTheFourteenJobsAndLogsEveryJob) {
  corvik::testing::LogCapture cap;
  work::WorkerPoolOptions options;
  // A short beat period makes the first heartbeat appear soon after the pool starts.
  options.timings.beatPeriod = 100ms;
  auto pool = initWorkProcessor(db_, redis_, enqueuer_, daos_, options, ns_, {}, {});
  EXPECT_TRUE(cap.contains("Background Job Processor started"));

  // The first heartbeat is written by the pool's own task: wait for it.
  work::Client client(ns_, redis_);
  auto beats = corvik::testing::firstHeartbeats(client);
  ASSERT_TRUE(beats.ok());
  // The namespace is new to this fixture, so the only heartbeat is this pool's.
  ASSERT_EQ(beats->size(), 1u);
  std::vector<std::string> names(std::begin(kJobNames), std::end(kJobNames));
  // The expected names are sorted, so the order of kJobNames does not affect the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(beats->front().jobNames, names);
  EXPECT_EQ(beats->front().concurrency, kNumWorkers);

  // A system that does not exist ends its job as done, after the lookup's error line.
  const std::string missing = "00000000-0000-0000-0000-0000000000a1";
  // The id has no row in the migrated database, so the lookup fails and the job still ends as
  // done.
  auto queued = enqueuer_.enqueueUnique("start_system", work::Q{{"systemId", missing}});
  ASSERT_TRUE(queued.ok() && queued.job);
  corvik::testing::eventually([&] { return cap.contains("completed successfully"); }, 10s);
  // Stopping first means no worker writes further lines while the log text is read.
  pool->stop();
  std::string log = cap.text();
  // The args are JSON inside a JSON log message, so their quotes appear backslash-escaped.
  EXPECT_THAT(log, HasSubstr("Starting job " + queued.job->id +
                             ": start_system, args {\\\"systemId\\\":\\\"" + missing + "\\\"}"));
  EXPECT_THAT(log, HasSubstr("\"message\":\"Cannot find system\""));
  EXPECT_THAT(log, HasSubstr("system with id " + missing + " cannot be found"));
  EXPECT_THAT(log, HasSubstr("\"message\":\"Job " + queued.job->id + " completed successfully\""));
  EXPECT_THAT(log, HasSubstr("\"bgMiddleware\":true"));
  EXPECT_THAT(log, HasSubstr("/10 workers are busy "));
}

// A job without its id argument fails as a value (the worker keeps running) and goes to the
// retry set with its failure text.
TEST_F(ProcessorTest, JobWithoutItsArgumentFailsAndIsRetried) {
  corvik::testing::LogCapture cap;
  work::WorkerPoolOptions options;
  options.timings.beatPeriod = 100ms;
  auto pool = initWorkProcessor(db_, redis_, enqueuer_, daos_, options, ns_, {}, {});
  // systemId is given as an integer, so the handler's text check rejects it.
  auto bad = enqueuer_.enqueue("stop_system", work::Q{{"systemId", int64_t{7}}});
  auto good = enqueuer_.enqueue("destroy_system",
                                work::Q{{"systemId", "00000000-0000-0000-0000-0000000000b2"}});
  ASSERT_TRUE(bad.ok() && good.ok());
  corvik::testing::eventually(
      [&] {
        return cap.contains("Job " + bad.job->id + " failed") &&
               cap.contains("Job " + good.job->id + " completed");
      },
      10s, 20ms);
  pool->stop();
  std::string log = cap.text();
  EXPECT_THAT(log, HasSubstr("Job " + bad.job->id + " failed"));
  EXPECT_THAT(log, HasSubstr("argument systemId is missing or not text"));
  EXPECT_THAT(log, HasSubstr("Job " + good.job->id + " completed successfully"));

  auto conn = redis_.get();
  // ZRANGE 0 -1 lists every member of the retry sorted set; only the bad job should be there,
  // because the good one completed.
  auto retry = conn->command({"ZRANGE", ns_ + ":retry", "0", "-1"});
  ASSERT_TRUE(retry.ok());
  ASSERT_EQ(retry->elements.size(), 1u);
  EXPECT_THAT(retry->elements[0].str, HasSubstr("\"err\":\"job " + bad.job->id));
}

}  // namespace
}  // namespace corvik::bg
