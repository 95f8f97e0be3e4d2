#include "internal/bg/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/cache/redis.h"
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

TEST(DurationText, GoStyleTexts) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {15ns, "15ns"},
      {1500ns, "1.5µs"},
      {2500000ns, "2.5ms"},
      {1s, "1s"},
      {62500ms, "1m2.5s"},
      {3723s, "1h2m3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want);
}

TEST(TimeText, DateTimeFractionOffsetAndZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + 1500us;
  EXPECT_EQ(timeText(t), "2023-11-14 22:13:20.0015 +0000 UTC");
}

class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest()
      : ns_(corvik::testing::uniqueRedisNamespace()),
        redis_(cache::RedisOptions{.address = corvik::testing::redisAddress()}),
        db_(dbfix_.params()),
        enqueuer_(ns_, redis_) {}

  corvik::testing::TestDatabase dbfix_;
  std::string ns_;
  cache::RedisPool redis_;
  db::Database db_;
  work::RedisEnqueuer enqueuer_;
};

TEST_F(ProcessorTest, RegistersTheFourteenJobsAndLogsEveryJob) {
  corvik::testing::LogCapture cap;
  work::WorkerPoolOptions options;
  options.timings.beatPeriod = 100ms;
  auto pool = initWorkProcessor(db_, redis_, enqueuer_, options, ns_);
  EXPECT_TRUE(cap.contains("Background Job Processor started"));

  // The first heartbeat is written by the pool's own task: wait for it.
  work::Client client(ns_, redis_);
  auto beats = corvik::testing::firstHeartbeats(client);
  ASSERT_TRUE(beats.ok());
  ASSERT_EQ(beats->size(), 1u);
  std::vector<std::string> names(std::begin(kJobNames), std::end(kJobNames));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(beats->front().jobNames, names);
  EXPECT_EQ(beats->front().concurrency, kNumWorkers);

  auto queued = enqueuer_.enqueueUnique("start_system", work::Q{{"systemId", "s-1"}});
  ASSERT_TRUE(queued.ok() && queued.job);
  corvik::testing::eventually([&] { return cap.contains("completed successfully"); }, 10s);
  pool->stop();
  std::string log = cap.text();
  EXPECT_THAT(log, HasSubstr("Starting job " + queued.job->id + ": start_system, args {\\\"systemId\\\":\\\"s-1\\\"}"));
  EXPECT_THAT(log, HasSubstr("\"message\":\"Job " + queued.job->id + " completed successfully\""));
  EXPECT_THAT(log, HasSubstr("\"bgMiddleware\":true"));
  EXPECT_THAT(log, HasSubstr("/10 workers are busy "));
}

}  // namespace
}  // namespace corvik::bg
