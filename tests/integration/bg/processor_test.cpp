#include "internal/bg/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/cache/redis.h"
#include "internal/db/database.h"
#include "tests/support/test_env.h"
#include "work/client.h"
#include "work/redis_enqueuer.h"

namespace corvik::bg {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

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
  auto beats = client.workerPoolHeartbeats();
  for (int i = 0; i < 250 && beats.ok() && (beats->empty() || beats->front().jobNames.empty()); ++i) {
    std::this_thread::sleep_for(20ms);
    beats = client.workerPoolHeartbeats();
  }
  ASSERT_TRUE(beats.ok());
  ASSERT_EQ(beats->size(), 1u);
  std::vector<std::string> names(std::begin(kJobNames), std::end(kJobNames));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(beats->front().jobNames, names);
  EXPECT_EQ(beats->front().concurrency, kNumWorkers);

  auto queued = enqueuer_.enqueueUnique("start_system", work::Q{{"systemId", "s-1"}});
  ASSERT_TRUE(queued.ok() && queued.job);
  for (int i = 0; i < 500 && !cap.contains("completed successfully"); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  pool->stop();
  std::string log = cap.text();
  EXPECT_THAT(log, HasSubstr("Starting job " + queued.job->id + ": start_system, args {\\\"systemId\\\":\\\"s-1\\\"}"));
  EXPECT_THAT(log, HasSubstr("\"message\":\"Job " + queued.job->id + " completed successfully\""));
  EXPECT_THAT(log, HasSubstr("\"bgMiddleware\":true"));
  EXPECT_THAT(log, HasSubstr("/10 workers are busy "));
}

}  // namespace
}  // namespace corvik::bg
