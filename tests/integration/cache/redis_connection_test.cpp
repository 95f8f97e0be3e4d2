// The client against the real Redis of the test run: commands, pipelines, transactions, scripts.

#include <gtest/gtest.h>

#include "internal/cache/redis.h"
#include "tests/support/test_env.h"

namespace corvik::cache {
namespace {

class RedisConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.address = testing::redisAddress();
    ASSERT_FALSE(options_.address.empty()) << "CORVIK_TEST_REDIS_ADDRESS is not set";
    ns_ = testing::uniqueRedisNamespace() + ":";
    auto c = dial(options_);
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn_ = std::move(*c);
  }
  void TearDown() override {
    // conn_ is null when the dial in SetUp failed, and a broken connection would only fail again,
    // so such a test leaves its keys behind.
    if (!conn_ || conn_->broken()) return;
    // ns_ ends in ':', so the pattern "prefix:*" cannot match another run's namespace that merely
    // starts with the same text. DEL failures are ignored because cleanup must not fail the test.
    auto keys = conn_->command({"KEYS", ns_ + "*"});
    if (keys.ok()) {
      for (const auto& k : keys->elements) (void)conn_->command({"DEL", k.str});
    }
  }
  std::string key(std::string_view name) const { return ns_ + std::string(name); }

  RedisOptions options_;
  std::string ns_;
  std::unique_ptr<RedisConnection> conn_;
};

// Each fixture test gets a fresh connection dialed from the address in the test environment, and
// every key it touches goes through key(), so cleanup can find it. If the address is empty, the
// fatal failure in SetUp stops the test before its body runs.
TEST_F(RedisConnectionTest, CommandRepliesOfEveryType) {
  // The value is built with an explicit length of 6 because the NUL would end a plain C-string
  // constructor early. CR LF inside it also checks that values are sent length-prefixed rather
  // than line-delimited.
  auto set = conn_->command({"SET", key("s"), std::string("a\r\nb\0c", 6)});
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(set->type, Reply::Type::kStatus);
  EXPECT_EQ(set->str, "OK");

  auto get = conn_->command({"GET", key("s")});
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->type, Reply::Type::kBulk);
  EXPECT_EQ(get->str, std::string("a\r\nb\0c", 6));  // binary-safe both ways

  auto missing = conn_->command({"GET", key("none")});
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->isNil());

  // INCRBY on a missing key starts from 0, so the reply is the increment itself, -5.
  auto n = conn_->command({"INCRBY", key("n"), "-5"});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->type, Reply::Type::kInteger);
  EXPECT_EQ(n->integer, -5);

  // The empty middle element checks that an empty bulk string comes back as "" and is neither
  // dropped nor read as nil.
  ASSERT_TRUE(conn_->command({"RPUSH", key("l"), "x", "", "z"}).ok());
  auto range = conn_->command({"LRANGE", key("l"), "0", "-1"});
  ASSERT_TRUE(range.ok());
  ASSERT_EQ(range->type, Reply::Type::kArray);
  ASSERT_EQ(range->elements.size(), 3u);
  EXPECT_EQ(range->elements[1].str, "");
  EXPECT_EQ(range->elements[2].str, "z");

  // A missing list gives an empty array, not nil.
  auto empty = conn_->command({"LRANGE", key("nolist"), "0", "-1"});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->type, Reply::Type::kArray);
  EXPECT_TRUE(empty->elements.empty());
}

TEST_F(RedisConnectionTest, ServerErrorIsAFailureButKeepsTheConnection) {
  ASSERT_TRUE(conn_->command({"SET", key("str"), "v"}).ok());
  // WRONGTYPE comes back as an error reply that is read in full, so the connection stays in step
  // and the following PING succeeds.
  auto wrong = conn_->command({"LPUSH", key("str"), "x"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().text().starts_with("WRONGTYPE")) << wrong.error().text();
  EXPECT_FALSE(conn_->broken());
  EXPECT_TRUE(conn_->command({"PING"}).ok());
}

TEST_F(RedisConnectionTest, LargeValuesCrossManyReads) {
  // 3 MiB + 7 bytes forces many socket reads. The '\r' at offset 12345 checks that the bulk
  // length, not a scan for CRLF, ends the value.
  std::string big(3 * 1024 * 1024 + 7, 'q');
  big[12345] = '\r';
  ASSERT_TRUE(conn_->command({"SET", key("big"), big}).ok());
  auto got = conn_->command({"GET", key("big")});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->str, big);
}

TEST_F(RedisConnectionTest, PipelineKeepsOrderAndErrorReplies) {
  std::vector<std::vector<std::string>> cmds;
  // The counter is 1..500 after the INCRs. HSET on what is now a string fails at index 500, and
  // GET at 501 still sees "500", so one error does not shift or stop the later replies.
  for (int i = 0; i < 500; ++i) cmds.push_back({"INCR", key("counter")});
  cmds.push_back({"HSET", key("counter"), "f", "v"});  // wrong type: stays in the list
  cmds.push_back({"GET", key("counter")});
  auto replies = conn_->pipeline(cmds);
  ASSERT_TRUE(replies.ok()) << replies.error().text();
  ASSERT_EQ(replies->size(), 502u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ((*replies)[i].integer, i + 1);
  EXPECT_TRUE((*replies)[500].isError());
  EXPECT_EQ((*replies)[501].str, "500");
  EXPECT_FALSE(conn_->broken());
}

TEST_F(RedisConnectionTest, TransactionRunsAtomicallyAndReportsQueueingErrors) {
  // SET gives 1, INCR gives 2, and GET reads "2" as a bulk string.
  auto exec = conn_->transaction({{"SET", key("a"), "1"}, {"INCR", key("a")}, {"GET", key("a")}});
  ASSERT_TRUE(exec.ok()) << exec.error().text();
  ASSERT_EQ(exec->type, Reply::Type::kArray);
  ASSERT_EQ(exec->elements.size(), 3u);
  EXPECT_EQ(exec->elements[1].integer, 2);
  EXPECT_EQ(exec->elements[2].str, "2");

  // A runtime error inside EXEC is one element; the others still ran.
  auto mixed = conn_->transaction({{"LPUSH", key("a"), "x"}, {"INCR", key("a")}});
  // a holds "2": LPUSH on a string fails inside EXEC, and INCR still runs, giving 3.
  ASSERT_TRUE(mixed.ok());
  EXPECT_TRUE(mixed->elements[0].isError());
  EXPECT_EQ(mixed->elements[1].integer, 3);

  // A command refused while queueing aborts the whole transaction.
  auto aborted = conn_->transaction({{"INCR", key("a")}, {"NOSUCHCOMMAND"}});
  // The INCR queued before the refused command never runs, which is why a still reads "3" below.
  ASSERT_FALSE(aborted.ok());
  EXPECT_NE(aborted.error().text().find("EXECABORT"), std::string::npos);
  EXPECT_NE(aborted.error().text().find("unknown command"), std::string::npos)
      << aborted.error().text();
  EXPECT_EQ(conn_->command({"GET", key("a")})->str, "3");
  // After the abort the connection is reusable, so no open MULTI is left behind.
  EXPECT_TRUE(conn_->reusable());
}

TEST_F(RedisConnectionTest, TransactionAbortedByWatchGivesNil) {
  // A second connection changes the watched key before EXEC, so EXEC returns nil and SET "mine"
  // never applies. EXEC clears the WATCH, which makes the connection reusable again.
  ASSERT_TRUE(conn_->command({"WATCH", key("w")}).ok());
  EXPECT_FALSE(conn_->reusable());  // a WATCH must not leak to the next borrower
  auto other = dial(options_);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->command({"SET", key("w"), "changed"}).ok());
  auto exec = conn_->transaction({{"SET", key("w"), "mine"}});
  ASSERT_TRUE(exec.ok());
  EXPECT_TRUE(exec->isNil());
  EXPECT_EQ(conn_->command({"GET", key("w")})->str, "changed");
  EXPECT_TRUE(conn_->reusable());
}

TEST_F(RedisConnectionTest, ScriptFallsBackToEvalAfterScriptFlush) {
  // One key, and the rest are arguments; the SHA-1 is 40 hex digits.
  Script script(1, "return redis.call('INCRBY', KEYS[1], ARGV[1])");
  EXPECT_EQ(script.sha1().size(), 40u);

  ASSERT_TRUE(conn_->command({"SCRIPT", "FLUSH"}).ok());
  // k is missing, so INCRBY 2 gives 2.
  auto first = script.run(*conn_, {key("k"), "2"});  // NOSCRIPT, then EVAL
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->integer, 2);

  auto cached = conn_->command({"SCRIPT", "EXISTS", script.sha1()});
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->elements.at(0).integer, 1);  // EVAL cached it: the next run is an EVALSHA

  ASSERT_TRUE(conn_->command({"SCRIPT", "FLUSH"}).ok());
  ASSERT_TRUE(script.load(*conn_).ok());
  // After an explicit load, the EVALSHA command runs directly: 2 + 3 = 5.
  auto viaSha = conn_->command(script.evalShaCommand({key("k"), "3"}));
  ASSERT_TRUE(viaSha.ok()) << viaSha.error().text();
  EXPECT_EQ(viaSha->integer, 5);

  ASSERT_TRUE(conn_->command({"SCRIPT", "FLUSH"}).ok());
  // With the cache flushed again, run() must fall back once more: 5 + 1 = 6.
  auto again = script.run(*conn_, {key("k"), "1"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->integer, 6);
}

TEST_F(RedisConnectionTest, ScriptErrorsAreNotRetried) {
  // The script's own error reply must surface as the result, not be treated as a reason to rerun
  // it.
  Script bad(0, "return redis.error_reply('MYERR nope')");
  auto r = bad.run(*conn_, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("MYERR nope")) << r.error().text();
  EXPECT_FALSE(conn_->broken());
}

TEST_F(RedisConnectionTest, ConnectionClosedByServerIsBroken) {
  // The connection's server-side id is killed from a second connection, so the next read on conn_
  // hits a closed socket.
  auto id = conn_->command({"CLIENT", "ID"});
  ASSERT_TRUE(id.ok());
  auto killer = dial(options_);
  ASSERT_TRUE(killer.ok());
  ASSERT_TRUE((*killer)->command({"CLIENT", "KILL", "ID", std::to_string(id->integer)}).ok());
  auto r = conn_->command({"PING"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(conn_->broken());
  EXPECT_FALSE(conn_->reusable());
  // Later commands keep failing instead of reading stray bytes.
  EXPECT_FALSE(conn_->command({"PING"}).ok());
}

// A reply that comes late: without an I/O deadline the read simply blocks until it arrives; with
// one, it arrives within the deadline or the connection fails and is broken.
TEST_F(RedisConnectionTest, LateRepliesWithAndWithoutAnIoDeadline) {
  // A zero ioTimeout means no deadline. BLPOP on a key that never exists blocks for blockSeconds
  // and then replies nil. Only the 50 ms deadline against a 2 s block ends before the reply.
  struct Case {
    std::chrono::milliseconds ioTimeout;
    std::string blockSeconds;
    bool answered;
  } cases[] = {
      {std::chrono::milliseconds(0), "0.3", true},
      {std::chrono::milliseconds(5000), "0.1", true},
      {std::chrono::milliseconds(50), "2", false},
  };
  for (const auto& c : cases) {
    RedisOptions o = options_;
    o.ioTimeout = c.ioTimeout;
    auto conn = dial(o);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto r = (*conn)->command({"BLPOP", key("never"), c.blockSeconds});
    SCOPED_TRACE(c.ioTimeout.count());
    ASSERT_EQ(r.ok(), c.answered) << (r.ok() ? "" : r.error().text());
    if (c.answered) {
      EXPECT_TRUE(r->isNil());
      EXPECT_TRUE((*conn)->command({"PING"}).ok());
    } else {
      EXPECT_TRUE((*conn)->broken());
    }
  }
}

// Each case fails at a different stage: a refused connection on port 1, an address with no port,
// an unsupported network, and a missing unix socket path. Each error must carry the network and
// address, or the reason.
TEST(RedisDialTest, FailuresNameTheAddress) {
  struct Case {
    std::string network, address, want;
  };
  const Case cases[] = {
      {"tcp", "127.0.0.1:1", "dial tcp 127.0.0.1:1: "},
      {"tcp", "127.0.0.1", "missing port"},
      {"udp", "127.0.0.1:6379", "unknown network"},
      {"unix", "/nonexistent/redis.sock", "dial unix /nonexistent/redis.sock: "},
  };
  for (const auto& c : cases) {
    RedisOptions o;
    o.network = c.network;
    o.address = c.address;
    auto conn = dial(o);
    ASSERT_FALSE(conn.ok()) << c.address;
    EXPECT_NE(conn.error().text().find(c.want), std::string::npos) << conn.error().text();
  }
}

}  // namespace
}  // namespace corvik::cache
