#pragma once
// Fixture of the monitoring client's tests: a Redis pool on the test server, a fresh namespace per
// test (its keys deleted afterwards), the queue's error hook recorded, and helpers that write queue
// state directly.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cache/redis.h"
#include "tests/support/test_env.h"
#include "work/job.h"
#include "work/queue.h"

namespace corvik::work::testing {

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = corvik::testing::uniqueRedisNamespace();
    cache::RedisOptions opts;
    opts.address = corvik::testing::redisAddress();
    opts.maxIdle = 16;
    redis_ = std::make_unique<cache::RedisPool>(opts);
    setCustomLogErrorFunc([this](std::string_view key, const Error& e) {
      std::lock_guard lock(hookMu_);
      hooked_.emplace_back(std::string(key), e.text());
    });
  }

  void TearDown() override {
    setCustomLogErrorFunc(nullptr);
    std::string cursor = "0";
    do {
      auto r = cmd({"SCAN", cursor, "MATCH", ns_ + ":*", "COUNT", "1000"});
      if (r.elements.size() != 2) break;
      cursor = r.elements[0].str;
      for (const auto& k : r.elements[1].elements) cmd({"DEL", k.str});
    } while (cursor != "0");
    redis_->close();
  }

  cache::Reply cmd(const std::vector<std::string>& args) {
    auto conn = redis_->get();
    auto r = conn->command(args);
    EXPECT_TRUE(r.ok()) << args[0] << ": " << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : cache::Reply{};
  }
  // Many commands in one exchange (bulk set-up).
  void pipeline(const std::vector<std::vector<std::string>>& cmds) {
    auto conn = redis_->get();
    auto r = conn->pipeline(cmds);
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (const auto& reply : *r) ASSERT_FALSE(reply.isError()) << reply.str;
  }
  int64_t llen(const std::string& key) { return cmd({"LLEN", key}).integer; }
  int64_t zcard(const std::string& key) { return cmd({"ZCARD", key}).integer; }
  // Members with scores, lowest first.
  std::vector<std::pair<std::string, int64_t>> zrange(const std::string& key) {
    auto r = cmd({"ZRANGE", key, "0", "-1", "WITHSCORES"});
    std::vector<std::pair<std::string, int64_t>> out;
    for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
      out.emplace_back(r.elements[i].str, std::stoll(r.elements[i + 1].str));
    }
    return out;
  }
  std::vector<std::string> lrange(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& e : cmd({"LRANGE", key, "0", "-1"}).elements) out.push_back(e.str);
    return out;
  }

  static Job makeJob(std::string name, std::string id, int64_t t) {
    Job j;
    j.name = std::move(name);
    j.id = std::move(id);
    j.enqueuedAt = t;
    return j;
  }
  static std::string text(const Job& j) {
    auto s = j.serialize();
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : std::string();
  }
  // A job that failed for good, as a worker files it.
  static Job deadJob(std::string name, std::string id, int64_t diedAt) {
    Job j = makeJob(std::move(name), std::move(id), diedAt - 100);
    j.args = Q{{"systemId", "s-" + j.id}};
    j.fails = 4;
    j.lastErr = "boom";
    j.failedAt = diedAt;
    return j;
  }
  void zadd(const std::string& key, int64_t score, const Job& j) {
    cmd({"ZADD", key, std::to_string(score), text(j)});
  }

  std::vector<std::pair<std::string, std::string>> hooked() {
    std::lock_guard lock(hookMu_);
    return hooked_;
  }
  bool hookedKey(std::string_view key) {
    for (const auto& [k, t] : hooked()) {
      if (k == key) return true;
    }
    return false;
  }

  // Polls `pred` every 5 ms for up to `timeout`.
  static bool eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

  std::string key(std::string_view suffix) const { return ns_ + ":" + std::string(suffix); }

  std::string ns_;
  std::unique_ptr<cache::RedisPool> redis_;
  std::mutex hookMu_;
  std::vector<std::pair<std::string, std::string>> hooked_;
};

}  // namespace corvik::work::testing
