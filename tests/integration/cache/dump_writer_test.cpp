// The Redis dump against a redis-server of the test's own: the file replayed into an emptied server
// recreates every key, value and expiry; sections, progress reports and per-batch failures.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "internal/cache/dump_writer.h"
#include "internal/cache/resp.h"
#include "tests/support/own_redis.h"

namespace corvik::cache::dump {
namespace {

using namespace std::string_literals;
using testing::OwnRedis;
using testing::redisSnapshot;
using testing::sameRedis;

std::vector<std::vector<std::string>> records(const std::string& dump) {
  resp::Parser parser;
  parser.feed(dump);
  std::vector<std::vector<std::string>> out;
  for (;;) {
    auto r = parser.next();
    EXPECT_TRUE(r.ok());
    if (!r.ok() || !*r) break;
    std::vector<std::string> cmd;
    for (const auto& e : (*r)->elements) cmd.push_back(e.str);
    out.push_back(cmd);
  }
  EXPECT_EQ(parser.buffered(), 0u) << "dump ends inside a record";
  return out;
}

void replay(RedisConnection& conn, const std::string& dump) {
  for (const auto& cmd : records(dump)) {
    auto r = conn.command(cmd);
    ASSERT_TRUE(r.ok()) << cmd[0] << ": " << r.error().text();
  }
}

struct Dumped {
  Status status;
  std::string dump;
  std::vector<ProgressNotification> progress;
  std::vector<std::string> batchErrors;
};

Dumped dumpAll(const OwnRedis& redis, const std::string& password) {
  Dumped d;
  BufferSink sink;
  DumpCallbacks cb;
  cb.progress = [&](const ProgressNotification& p) { d.progress.push_back(p); };
  cb.batchError = [&](const Error& e) { d.batchErrors.push_back(e.text()); };
  d.status =
      dumpServer("127.0.0.1", redis.port(), password, DumpOptions{}, sink, respSerializer, cb);
  d.dump = sink.take();
  return d;
}

class DumpWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.running()) << "own redis-server did not start";
    conn_ = redis_.connect();
  }
  void run(std::vector<std::string> cmd) {
    auto r = conn_->command(cmd);
    ASSERT_TRUE(r.ok()) << cmd[0] << ": " << r.error().text();
  }

  OwnRedis redis_{"p@ss:w/rd%"};
  std::unique_ptr<RedisConnection> conn_;
};

TEST_F(DumpWriterTest, ReplayedDumpRecreatesEveryTypeValueAndExpiry) {
  const auto started = std::chrono::steady_clock::now();
  const std::string odd = "k\r\n\0%s"s;
  run({"SELECT", "3"});
  run({"SET", odd, "v\0\r\n"s});
  run({"RPUSH", "list", "a", "b", "a", ""});
  run({"SADD", "set", "x", "y", "z"});
  run({"HSET", "hash", "f1", "v1", "f2", "v2"});
  run({"ZADD", "zset", "1.5", "m1", "-3", "m2", "inf", "m3"});
  run({"EXPIRE", "list", "3600"});
  run({"SELECT", "0"});
  run({"SET", "plain", "1"});
  run({"SET", "expiring", "x", "EX", "7200"});
  // The clock starts before the first snapshot and is read after the second, so that the slack
  // covers both snapshots' own time as well (on a busy machine, seconds).
  const auto snapshotAt = std::chrono::steady_clock::now();
  auto before = redisSnapshot(*conn_);
  ASSERT_EQ(before.values.size(), 7u);

  Dumped d = dumpAll(redis_, redis_.password());
  ASSERT_TRUE(d.status.ok()) << d.status.error().text();
  EXPECT_TRUE(d.batchErrors.empty());

  auto recs = records(d.dump);
  // Sections in keyspace order, each opened by its SELECT; EXPIREAT right after its key's record.
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.front(), (std::vector<std::string>{"SELECT", "0"}));
  size_t select3 = 0, expireats = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i][0] == "SELECT" && recs[i][1] == "3") select3 = i;
    if (recs[i][0] == "EXPIREAT") {
      ++expireats;
      ASSERT_GT(i, 0u);
      EXPECT_EQ(recs[i - 1][1], recs[i][1]);
      int64_t at = std::stoll(recs[i][2]);
      int64_t want = std::time(nullptr) + (recs[i][1] == "list" ? 3600 : 7200);
      // The expiry was set when the test began; the clock has moved on by the test's time since.
      // Never later than that (a second of rounding aside).
      EXPECT_LE(at, want + 1) << recs[i][1];
      EXPECT_GE(at, want - testing::secondsSince(started).count() - 1) << recs[i][1];
    }
    if (recs[i][0] == "ZADD") {
      EXPECT_EQ(recs[i],
                (std::vector<std::string>{"ZADD", "zset", "-3", "m2", "1.5", "m1", "inf", "m3"}));
    }
  }
  EXPECT_GT(select3, 0u);
  EXPECT_EQ(expireats, 2u);

  run({"FLUSHALL"});
  replay(*conn_, d.dump);
  auto after = redisSnapshot(*conn_);
  EXPECT_TRUE(sameRedis(after, before, testing::secondsSince(snapshotAt)));
}

TEST_F(DumpWriterTest, EmptyServerGivesEmptyDumpAndNoProgress) {
  Dumped d = dumpAll(redis_, redis_.password());
  ASSERT_TRUE(d.status.ok()) << d.status.error().text();
  EXPECT_EQ(d.dump, "");
  EXPECT_TRUE(d.progress.empty());
}

TEST_F(DumpWriterTest, ReportsProgressPerBatchOfHundred) {
  std::vector<std::string> mset = {"MSET"};
  for (int i = 0; i < 200; ++i) {
    mset.push_back("key:" + std::to_string(i));
    mset.push_back(std::to_string(i));
  }
  run(mset);
  Dumped d = dumpAll(redis_, redis_.password());
  ASSERT_TRUE(d.status.ok());
  ASSERT_EQ(d.progress.size(), 3u);
  EXPECT_EQ(d.progress[0].done, 100);
  EXPECT_EQ(d.progress[1].done, 200);
  EXPECT_EQ(d.progress[2].done, 200);
  for (const auto& p : d.progress) EXPECT_EQ(p.total, 200);
  EXPECT_EQ(records(d.dump).size(), 201u);
}

TEST_F(DumpWriterTest, UnknownTypeSkipsRestOfItsBatchOnly) {
  std::vector<std::string> mset = {"MSET"};
  for (int i = 0; i < 250; ++i) {
    mset.push_back("key:" + std::to_string(i));
    mset.push_back("v");
  }
  run(mset);
  run({"XADD", "stream", "*", "f", "v"});
  Dumped d = dumpAll(redis_, redis_.password());
  ASSERT_TRUE(d.status.ok()) << d.status.error().text();
  ASSERT_EQ(d.batchErrors.size(), 1u);
  EXPECT_EQ(d.batchErrors[0], "key stream is of unreconized type stream");
  // The stream's batch holds at most 100 keys; every other batch is dumped whole.
  size_t sets = records(d.dump).size() - 1;
  EXPECT_GE(sets, 251u - 100u);
  EXPECT_LT(sets, 251u);
}

TEST_F(DumpWriterTest, ConnectionFailuresFailTheDump) {
  Dumped wrongPassword = dumpAll(redis_, "wrong");
  EXPECT_FALSE(wrongPassword.status.ok());
  redis_.stop();
  Dumped down = dumpAll(redis_, redis_.password());
  EXPECT_FALSE(down.status.ok());
}

}  // namespace
}  // namespace corvik::cache::dump
