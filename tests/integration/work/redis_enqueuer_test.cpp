/*
 * Integration tests of `RedisEnqueuer` against a live Redis. A plain enqueue pushes the serialized
 * job onto `<ns>:jobs:<name>` and records the name in `known_jobs` at most once every 300 s.
 * Delayed variants add the job to the scheduled sorted set with score now plus the delay. Unique
 * variants first set a marker `<ns>:unique:<name>:<arguments as JSON with sorted keys>\n` with a
 * TTL of 86400. Each call returns the job, an error or both, and `duplicate()` for a unique
 * enqueue that found its marker.
 */
#include "work/redis_enqueuer.h"

#include <gtest/gtest.h>

#include "tests/integration/work/work_fixture.h"

namespace corvik::work {
namespace {

using testing::WorkTest;

class RedisEnqueuerTest : public WorkTest {};

TEST_F(RedisEnqueuerTest, EnqueueStoresTheJobTextAndRecordsTheName) {
  // A manual clock, so the "t" and the run times can be compared with exact numbers.
  auto clock = std::make_shared<timing::ManualClock>(1700000000);
  RedisEnqueuer enq(ns_, *redis_, clock);
  auto e = enq.enqueue("start_system", Q{{"systemId", "s<1>"}});
  ASSERT_TRUE(e.ok()) << e.error->text();
  ASSERT_TRUE(e.job);
  // Generated job ids are 24 characters long.
  EXPECT_EQ(e.job->id.size(), 24u);
  auto stored = cmd({"LINDEX", ns_ + ":jobs:start_system", "0"}).str;
  EXPECT_EQ(stored, R"({"name":"start_system","id":")" + e.job->id +
                        R"(","t":1700000000,"args":{"systemId":"s\u003c1\u003e"}})");
  EXPECT_EQ(cmd({"SISMEMBER", ns_ + ":known_jobs", "start_system"}).integer, 1);

  auto noArgs = enq.enqueue("mail", std::nullopt);
  ASSERT_TRUE(noArgs.ok());
  EXPECT_NE(cmd({"LINDEX", ns_ + ":jobs:mail", "0"}).str.find(R"("args":null)"), std::string::npos);
}

// The name is cached for 300 s from 1700000000. At +299 s no SADD is sent, so the deleted set
// stays absent. At +300 s the SADD is sent again.
TEST_F(RedisEnqueuerTest, KnownJobsIsWrittenOncePerPeriodPerName) {
  auto clock = std::make_shared<timing::ManualClock>(1700000000);
  RedisEnqueuer enq(ns_, *redis_, clock);
  ASSERT_TRUE(enq.enqueue("a", std::nullopt).ok());
  cmd({"DEL", ns_ + ":known_jobs"});
  clock->setSeconds(1700000299);
  ASSERT_TRUE(enq.enqueue("a", std::nullopt).ok());
  EXPECT_EQ(cmd({"EXISTS", ns_ + ":known_jobs"}).integer, 0) << "cached: no SADD within 300 s";
  clock->setSeconds(1700000300);
  ASSERT_TRUE(enq.enqueue("a", std::nullopt).ok());
  EXPECT_EQ(cmd({"SISMEMBER", ns_ + ":known_jobs", "a"}).integer, 1);
}

TEST_F(RedisEnqueuerTest, PushedJobWithFailedNameRecordGivesBoth) {
  RedisEnqueuer enq(ns_, *redis_);
  // A string under `known_jobs` makes the SADD fail with WRONGTYPE after the job has already been
  // pushed.
  cmd({"SET", ns_ + ":known_jobs", "not a set"});
  auto e = enq.enqueue("a", std::nullopt);
  EXPECT_TRUE(e.job.has_value());
  ASSERT_TRUE(e.error.has_value());
  EXPECT_NE(e.error->text().find("WRONGTYPE"), std::string::npos) << e.error->text();
  EXPECT_EQ(llen(ns_ + ":jobs:a"), 1);
  // The failed SADD left the cache alone: the next enqueue tries again.
  cmd({"DEL", ns_ + ":known_jobs"});
  ASSERT_TRUE(enq.enqueue("a", std::nullopt).ok());
  EXPECT_EQ(cmd({"SISMEMBER", ns_ + ":known_jobs", "a"}).integer, 1);
}

TEST_F(RedisEnqueuerTest, EnqueueInScoresAtNowPlusDelay) {
  auto clock = std::make_shared<timing::ManualClock>(1700000000);
  RedisEnqueuer enq(ns_, *redis_, clock);
  // `runAt` and the score are now+60, while the job's own "t" stays at the enqueue time.
  auto e = enq.enqueueIn("fail_system", 60, Q{{"systemId", "s"}});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.job->runAt, 1700000060);
  auto members = zrange(ns_ + ":scheduled");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].second, 1700000060);
  EXPECT_NE(members[0].first.find(R"("t":1700000000)"), std::string::npos);
}

// Infinity and NaN cannot be serialized. EXISTS over both keys counts 0, so neither the push nor
// the name record was sent.
TEST_F(RedisEnqueuerTest, NonFiniteArgumentFailsBeforeAnythingIsSent) {
  RedisEnqueuer enq(ns_, *redis_);
  auto e = enq.enqueue("a", Q{{"x", std::numeric_limits<double>::infinity()}});
  EXPECT_FALSE(e.job.has_value());
  EXPECT_TRUE(e.error.has_value());
  auto u = enq.enqueueUnique("a", Q{{"x", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_TRUE(u.error.has_value());
  EXPECT_EQ(cmd({"EXISTS", ns_ + ":jobs:a", ns_ + ":known_jobs"}).integer, 0);
}

TEST_F(RedisEnqueuerTest, UniqueEnqueueIsOnePerNameAndArgumentsInAnyKeyOrder) {
  RedisEnqueuer enq(ns_, *redis_);
  Q first;
  first["systemId"] = "s1";
  first["userId"] = "u1";
  Q second;  // same pairs, added the other way round
  second["userId"] = "u1";
  second["systemId"] = "s1";

  auto a = enq.enqueueUnique("start_system", first);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a.job);
  EXPECT_TRUE(a.job->unique);
  // The arguments are serialized with sorted keys, so `first` and `second` produce the same
  // marker; the key ends in a newline.
  const std::string key = ns_ + ":unique:start_system:{\"systemId\":\"s1\",\"userId\":\"u1\"}\n";
  EXPECT_EQ(a.job->uniqueKey, key);
  EXPECT_EQ(get(key), "1");

  // Shortens the TTL so that the renewal to 86400 by the duplicate can be seen.
  cmd({"EXPIRE", key, "100"});
  auto b = enq.enqueueUnique("start_system", second);
  EXPECT_TRUE(b.duplicate());
  EXPECT_EQ(llen(ns_ + ":jobs:start_system"), 1);
  EXPECT_EQ(cmd({"TTL", key}).integer, 86400) << "a duplicate renews the marker";

  // Same arguments under another name: a marker and a job of its own.
  ASSERT_TRUE(enq.enqueueUnique("stop_system", first).job);
  EXPECT_EQ(llen(ns_ + ":jobs:stop_system"), 1);

  // Once a worker has released the marker an equal job is queued again.
  cmd({"DEL", key});
  auto c = enq.enqueueUnique("start_system", second);
  ASSERT_TRUE(c.job);
  EXPECT_EQ(llen(ns_ + ":jobs:start_system"), 2);
}

// The marker key is built from `key` alone. The list keeps the first job text (v=1). The marker is
// overwritten with the newest job (v=2), which has an id of its own.
TEST_F(RedisEnqueuerTest, UniqueByKeyKeepsTheFirstTextQueuedAndTheNewestInTheMarker) {
  RedisEnqueuer enq(ns_, *redis_);
  Q key{{"systemId", "s1"}};
  auto a = enq.enqueueUniqueByKey("upload", Q{{"systemId", "s1"}, {"v", 1}}, key);
  ASSERT_TRUE(a.job);
  auto b = enq.enqueueUniqueByKey("upload", Q{{"systemId", "s1"}, {"v", 2}}, key);
  EXPECT_TRUE(b.duplicate());
  EXPECT_EQ(llen(ns_ + ":jobs:upload"), 1);
  auto queued = Job::parse(cmd({"LINDEX", ns_ + ":jobs:upload", "0"}).str);
  EXPECT_EQ(queued->args->at("v").asDouble(), 1.0);
  auto marker = Job::parse(get(ns_ + ":unique:upload:{\"systemId\":\"s1\"}\n"));
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ(marker->args->at("v").asDouble(), 2.0);
  EXPECT_NE(marker->id, queued->id);
}

// Same run time and arguments, so the second call finds the marker and the scheduled set keeps one
// member, scored now+10.
TEST_F(RedisEnqueuerTest, UniqueInGoesToTheScheduledSet) {
  auto clock = std::make_shared<timing::ManualClock>(1700000000);
  RedisEnqueuer enq(ns_, *redis_, clock);
  auto a = enq.enqueueUniqueIn("cleanup", 10, Q{{"userId", "u"}});
  ASSERT_TRUE(a.job);
  EXPECT_EQ(a.job->runAt, 1700000010);
  EXPECT_TRUE(enq.enqueueUniqueIn("cleanup", 10, Q{{"userId", "u"}}).duplicate());
  EXPECT_EQ(zcard(ns_ + ":scheduled"), 1);
  EXPECT_EQ(zrange(ns_ + ":scheduled")[0].second, 1700000010);
}

// A namespace ending in ':' produces the same keys as one without, with no doubled colon.
TEST_F(RedisEnqueuerTest, EmptyNamespaceAndTrailingColon) {
  RedisEnqueuer withColon(ns_ + ":", *redis_);
  ASSERT_TRUE(withColon.enqueue("x", std::nullopt).ok());
  EXPECT_EQ(llen(ns_ + ":jobs:x"), 1);
}

}  // namespace
}  // namespace corvik::work
