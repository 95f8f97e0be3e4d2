#pragma once
// A redis-server of the test's own on a free loopback port, for tests that flush or walk every key
// of a server and so must never touch the shared test Redis. Stopped on destruction.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/cache/redis.h"
#include "tests/support/sockets.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace corvik::testing {

class OwnRedis {
 public:
  explicit OwnRedis(std::string password = "") : password_(std::move(password)) {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start();
  }
  ~OwnRedis() { stop(); }
  OwnRedis(const OwnRedis&) = delete;
  OwnRedis& operator=(const OwnRedis&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  const std::string& password() const { return password_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  cache::RedisOptions options() const {
    cache::RedisOptions o;
    o.address = address();
    o.password = password_;
    return o;
  }
  // A fresh connection; fails the calling test when the server cannot be reached.
  std::unique_ptr<cache::RedisConnection> connect() const {
    auto c = cache::dial(options());
    if (!c) ADD_FAILURE() << "own redis: " << c.error().text();
    return c ? std::move(*c) : cache::failedConnection(Error("not connected"));
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void start() {
    port_ = freePort();
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_.path().string(),
                                     "--logfile",
                                     (dir_.path() / "redis.log").string()};
    if (!password_.empty()) {
      args.push_back("--requirepass");
      args.push_back(password_);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {  // died: most likely the port was taken
        pid_ = -1;
        return;
      }
      if (auto c = cache::dial(options()); c.ok() && (*c)->command({"PING"}).ok()) return;
    }
    stop();
  }

  TempDir dir_;
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A server's contents: every key of databases 0 to 15 as "<db>/<key>" -> "<type> [<item>]...",
// sets and hashes sorted so that two servers with the same contents give equal maps, and each key's
// time to live in seconds (-1: none). Times to live fall while a test runs, so two snapshots are
// compared with sameRedis() and a slack of the time between them.
struct RedisSnapshot {
  std::map<std::string, std::string> values;
  std::map<std::string, int64_t> ttls;
};

inline void PrintTo(const RedisSnapshot& s, std::ostream* os) {
  for (const auto& [key, value] : s.values) {
    auto ttl = s.ttls.find(key);
    *os << "\n    " << key << " = " << value
        << " ttl=" << (ttl == s.ttls.end() ? std::string("?") : std::to_string(ttl->second));
  }
}

inline RedisSnapshot redisSnapshot(cache::RedisConnection& conn) {
  RedisSnapshot out;
  for (int db = 0; db < 16; ++db) {
    if (!conn.command({"SELECT", std::to_string(db)}).ok()) break;
    auto keys = conn.command({"KEYS", "*"});
    if (!keys) continue;
    for (const auto& k : keys->elements) {
      std::string type = conn.command({"TYPE", k.str})->str;
      std::vector<std::string> items;
      if (type == "string") {
        items.push_back(conn.command({"GET", k.str})->str);
      } else {
        std::vector<std::string> cmd;
        if (type == "list") cmd = {"LRANGE", k.str, "0", "-1"};
        if (type == "set") cmd = {"SMEMBERS", k.str};
        if (type == "hash") cmd = {"HGETALL", k.str};
        if (type == "zset") cmd = {"ZRANGE", k.str, "0", "-1", "WITHSCORES"};
        if (cmd.empty()) {
          items.push_back("?");
        } else {
          auto r = conn.command(cmd);
          for (const auto& e : r->elements) items.push_back(e.str);
        }
        if (type == "set") std::sort(items.begin(), items.end());
        if (type == "hash") {
          std::vector<std::string> pairs;
          for (size_t i = 0; i + 1 < items.size(); i += 2)
            pairs.push_back(items[i] + "=" + items[i + 1]);
          std::sort(pairs.begin(), pairs.end());
          items = pairs;
        }
      }
      std::string value = type;
      for (const auto& i : items) value += " [" + i + "]";
      const std::string key = std::to_string(db) + "/" + k.str;
      out.values[key] = value;
      out.ttls[key] = conn.command({"TTL", k.str})->integer;
    }
  }
  (void)conn.command({"SELECT", "0"});
  return out;
}

// The same keys and values, and each of `actual`'s times to live lower than `expected`'s by at most
// `slack`, never higher: a key with an expiry keeps an absolute one, so a snapshot taken later sees
// it lower by the time in between, and one that comes back with more time to live was given a new
// expiry. Either both have an expiry or neither has.
inline ::testing::AssertionResult sameRedis(const RedisSnapshot& actual,
                                            const RedisSnapshot& expected,
                                            std::chrono::seconds slack) {
  if (actual.values != expected.values) {
    auto out = ::testing::AssertionFailure() << "values differ\n  actual:";
    for (const auto& [key, value] : actual.values) out << "\n    " << key << " = " << value;
    out << "\n  expected:";
    for (const auto& [key, value] : expected.values) out << "\n    " << key << " = " << value;
    return out;
  }
  // Times to live are read, and an expiry is kept by a dump, in whole seconds, each rounded: one
  // second more either way.
  const int64_t below = slack.count() + 1, above = 1;
  for (const auto& [key, want] : expected.ttls) {
    auto it = actual.ttls.find(key);
    const int64_t got = it == actual.ttls.end() ? -2 : it->second;
    const bool bothExpire = got >= 0 && want >= 0;
    if (bothExpire ? got < want - below || got > want + above : got != want) {
      return ::testing::AssertionFailure() << key << ": time to live " << got << " s, expected "
                                           << want - below << " to " << want + above << " s";
    }
  }
  return ::testing::AssertionSuccess();
}

// The whole seconds since `since`, rounded up: the slack for comparing a snapshot taken then.
inline std::chrono::seconds secondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
}

}  // namespace corvik::testing
