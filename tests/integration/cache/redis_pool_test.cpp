// The pool's lending rules against the real Redis, and the Redis health check.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/cache/redis.h"
#include "internal/healthchecks/redis_health_check.h"
#include "tests/support/test_env.h"

namespace corvik::cache {
namespace {

// Only the address is set; every other option keeps its default.
RedisOptions testOptions() {
  RedisOptions o;
  o.address = testing::redisAddress();
  return o;
}

// Returns -1 when CLIENT ID fails, so id comparisons fail instead of reading a field of an error
// reply.
int64_t clientId(PooledConnection& conn) {
  auto id = conn->command({"CLIENT", "ID"});
  EXPECT_TRUE(id.ok());
  return id.ok() ? id->integer : -1;
}

// The kill goes through a separately dialed connection so the pool under test keeps its own state.
void killClient(int64_t id) {
  auto killer = dial(testOptions());
  ASSERT_TRUE(killer.ok());
  auto r = (*killer)->command({"CLIENT", "KILL", "ID", std::to_string(id)});
  ASSERT_TRUE(r.ok()) << r.error().text();
}

// Whether a client with this id is still connected to the server.
bool serverHasClient(int64_t id) {
  // An unknown id yields an empty listing, which counts as gone.
  auto conn = dial(testOptions());
  EXPECT_TRUE(conn.ok());
  auto list = (*conn)->command({"CLIENT", "LIST", "ID", std::to_string(id)});
  return list.ok() && !list->str.empty();
}

// c2 is declared last and destroyed first, so c1 reaches the pool last. The most recently returned
// connection is lent first, then the one before it.
TEST(RedisPoolTest, ReturnedConnectionIsLentAgainMostRecentFirst) {
  RedisPool pool(testOptions());
  int64_t a, b;
  {
    auto c1 = pool.get();
    auto c2 = pool.get();
    a = clientId(c1);
    b = clientId(c2);
    EXPECT_NE(a, b);
  }  // c2 returned first, then c1: c1 is the most recent
  auto again = pool.get();
  EXPECT_EQ(clientId(again), a);
  auto next = pool.get();
  EXPECT_EQ(clientId(next), b);
}

// Five connections are lent, and all come back when the vector is destroyed. Only three may stay
// idle, and the two returned earliest are closed on the server; the three kept are lent again.
TEST(RedisPoolTest, KeepsAtMostMaxIdleAndClosesTheOldest) {
  RedisPool pool(testOptions());  // maxIdle 3
  std::vector<int64_t> ids;
  {
    std::vector<PooledConnection> lent;
    for (int i = 0; i < 5; ++i) {
      lent.push_back(pool.get());
      ids.push_back(clientId(lent.back()));
    }
  }  // returned in order 0..4: 0 and 1 are pushed out
  EXPECT_FALSE(serverHasClient(ids[0]));
  EXPECT_FALSE(serverHasClient(ids[1]));
  std::set<int64_t> kept;
  std::vector<PooledConnection> lent;
  for (int i = 0; i < 3; ++i) {
    lent.push_back(pool.get());
    kept.insert(clientId(lent.back()));
  }
  EXPECT_EQ(kept, (std::set<int64_t>{ids[2], ids[3], ids[4]}));
}

TEST(RedisPoolTest, IdleConnectionKilledByServerIsReplacedSilently) {
  RedisPool pool(testOptions());
  int64_t first;
  {
    auto conn = pool.get();
    first = clientId(conn);
  }
  killClient(first);
  // A different client id proves a new dial rather than a revived socket.
  auto conn = pool.get();  // the PING on lending finds it dead and dials anew
  auto pong = conn->command({"PING"});
  ASSERT_TRUE(pong.ok()) << pong.error().text();
  EXPECT_EQ(pong->str, "PONG");
  EXPECT_NE(clientId(conn), first);
}

TEST(RedisPoolTest, IdleConnectionPastItsLifetimeIsClosedNotLent) {
  RedisOptions o = testOptions();
  // With a 1 s idle lifetime, the 1.1 s sleep puts the returned connection past it, so get() must
  // dial anew and close the stale one on the server.
  o.idleTimeout = std::chrono::seconds(1);
  RedisPool pool(o);
  int64_t first;
  {
    auto conn = pool.get();
    first = clientId(conn);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto conn = pool.get();
  EXPECT_NE(clientId(conn), first);
  EXPECT_FALSE(serverHasClient(first));
}

TEST(RedisPoolTest, BrokenOrStatefulConnectionsAreClosedOnReturn) {
  RedisPool pool(testOptions());
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> cmds;
    bool kept;
  };
  // A connection is lent again only if it comes back in default state: database 0, no open MULTI,
  // no WATCH, not broken. A plain server error keeps it. After QUIT the server closes the socket,
  // so the PING breaks it.
  const Case cases[] = {
      {"server error only", {{"NOSUCHCOMMAND"}}, true},
      {"select 0", {{"SELECT", "0"}}, true},
      {"select 1", {{"SELECT", "1"}}, false},
      {"select back to 0", {{"SELECT", "1"}, {"SELECT", "0"}}, true},
      {"open multi", {{"MULTI"}}, false},
      {"discarded multi", {{"MULTI"}, {"DISCARD"}}, true},
      {"watch", {{"WATCH", "k"}}, false},
      {"unwatch", {{"WATCH", "k"}, {"UNWATCH"}}, true},
      {"quit", {{"QUIT"}, {"PING"}}, false},
  };
  for (const auto& c : cases) {
    int64_t id;
    {
      auto conn = pool.get();
      id = clientId(conn);
      for (const auto& cmd : c.cmds) (void)conn->command(cmd);
    }
    auto next = pool.get();
    // The cases share one pool, so each starts from whatever the previous case left idle.
    EXPECT_EQ(clientId(next) == id, c.kept) << c.name;
  }
}

TEST(RedisPoolTest, DialFailureGivesAConnectionThatFailsEveryCommand) {
  RedisOptions o;
  o.address = "127.0.0.1:1";
  RedisPool pool(o);
  testing::LogCapture logs;
  // A failed dial still yields a connection object; every kind of call on it fails, and the error
  // names the address.
  auto conn = pool.get();
  auto r = conn->command({"PING"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("127.0.0.1:1"), std::string::npos) << r.error().text();
  EXPECT_FALSE(conn->pipeline({{"PING"}}).ok());
  EXPECT_FALSE(conn->transaction({{"PING"}}).ok());
  // The borrower reports the failure; the pool adds no line of its own per failed dial (during an
  // outage that doubled the lines of every retrying caller).
  EXPECT_EQ(logs.text(), "");
}

TEST(RedisPoolTest, CloseReleasesIdleAndClosesLaterReturns) {
  RedisPool pool(testOptions());
  int64_t idle, lent;
  auto held = pool.get();
  lent = clientId(held);
  {
    auto c = pool.get();
    idle = clientId(c);
  }
  // close() ends idle connections at once, and a connection lent before the close is ended when it
  // comes back. Moving held into a block-scoped variable returns it at the block's end. The pool
  // still lends new connections afterwards.
  pool.close();
  EXPECT_FALSE(serverHasClient(idle));
  { auto moved = std::move(held); }
  EXPECT_FALSE(serverHasClient(lent));
  auto after = pool.get();  // still usable
  EXPECT_TRUE(after->command({"PING"}).ok());
}

TEST(RedisPoolTest, ManyThreadsShareThePool) {
  RedisPool pool(testOptions());
  const std::string key = testing::uniqueRedisNamespace() + ":count";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // 8 threads × 200 INCRs must give exactly 1600. An ASSERT inside the lambda only returns from
    // that thread's function.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto conn = pool.get();
        ASSERT_TRUE(conn->command({"INCR", key}).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto conn = pool.get();
  EXPECT_EQ(conn->command({"GET", key})->str, "1600");
  (void)conn->command({"DEL", key});
}

TEST(RedisPoolTest, AuthIsSentOnlyWithAPassword) {
  // The shared server has no password: AUTH against it fails, so a dial that succeeds sent none.
  RedisOptions o = testOptions();
  EXPECT_TRUE(dial(o).ok());
  o.password = "secret-value";
  auto withPassword = dial(o);
  ASSERT_FALSE(withPassword.ok());
  EXPECT_TRUE(withPassword.error().text().find("authentication failed") != std::string::npos)
      << withPassword.error().text();
  // The failure text must not echo the password.
  EXPECT_EQ(withPassword.error().text().find("secret-value"), std::string::npos);
}

TEST(InitRedisTest, KeepsTheOptionsAndOpensNothing) {
  RedisOptions options;
  options.address = "127.0.0.1:1";
  testing::LogCapture logs;
  auto pool = initRedis(options);
  EXPECT_TRUE(logs.contains("Connecting to redis at 'tcp://127.0.0.1:1'")) << logs.text();
  EXPECT_EQ(pool->options().address, "127.0.0.1:1");
  EXPECT_FALSE(pool->options().tls);
  EXPECT_EQ(pool->options().maxIdle, 3);
  EXPECT_EQ(pool->options().idleTimeout, std::chrono::seconds(240));
}

TEST(RedisHealthCheckTest, PassesAndFailsWithItsMessage) {
  // A passing check logs nothing and hands its connection back, so the id lent before the check is
  // lent again after it. A pool that cannot dial fails with the dial error and logs it at error
  // level.
  RedisPool up(testOptions());
  {
    testing::LogCapture logs;
    EXPECT_TRUE(healthchecks::redisHealthCheck(up).ok());
    EXPECT_FALSE(logs.contains("Redis health check failed"));
  }
  // Its connection went back to the pool.
  int64_t id;
  {
    auto c = up.get();
    id = clientId(c);
  }
  EXPECT_TRUE(healthchecks::redisHealthCheck(up).ok());
  auto c = up.get();
  EXPECT_EQ(clientId(c), id);

  RedisOptions o;
  o.address = "127.0.0.1:1";
  RedisPool down(o);
  testing::LogCapture logs;
  auto st = healthchecks::redisHealthCheck(down);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("dial tcp 127.0.0.1:1"), std::string::npos) << st.error().text();
  EXPECT_TRUE(logs.contains("Redis health check failed"));
  EXPECT_TRUE(logs.contains("\"level\":\"error\""));
}

}  // namespace
}  // namespace corvik::cache
