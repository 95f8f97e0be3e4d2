/*
 * Each test gets its own namespace and its own Redis pool. Teardown walks SCAN until the cursor
 * returns to "0", deleting every `<ns>:*` key, then closes the pool. `cmd` checks each reply with
 * a non-fatal expectation and returns an empty reply on failure, so a failed command shows as a
 * test failure while the caller goes on reading zero or empty values. The error hook stores (key,
 * text) pairs under `hookMu_`, because pool workers report from their own threads.
 */
#pragma once
// Shared fixture of the queue's integration tests: a Redis pool on the test server, a fresh
// namespace per test (its keys deleted afterwards) and the error hook recorded.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cache/redis.h"
#include "tests/support/test_env.h"
#include "tests/support/wait.h"
#include "work/queue.h"

namespace corvik::work::testing {

class WorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = corvik::testing::uniqueRedisNamespace();
    cache::RedisOptions opts;
    opts.address = corvik::testing::redisAddress();
    opts.maxIdle = 32;
    redis_ = std::make_unique<cache::RedisPool>(opts);
    // The hook captures `this`, so `TearDown` clears it before the fixture goes away.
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
      // Leaves the loop if the reply is not the pair [cursor, keys].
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
  int64_t llen(const std::string& key) { return cmd({"LLEN", key}).integer; }
  int64_t zcard(const std::string& key) { return cmd({"ZCARD", key}).integer; }
  std::string get(const std::string& key) { return cmd({"GET", key}).str; }
  // Members with scores, lowest first.
  std::vector<std::pair<std::string, int64_t>> zrange(const std::string& key) {
    auto r = cmd({"ZRANGE", key, "0", "-1", "WITHSCORES"});
    std::vector<std::pair<std::string, int64_t>> out;
    // The reply alternates member and score, and `i + 1` keeps an odd-length reply from reading
    // past the end. The score is read as an integer, which fits the whole-second scores these
    // tests use.
    for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
      out.emplace_back(r.elements[i].str, std::stoll(r.elements[i + 1].str));
    }
    return out;
  }

  std::vector<std::pair<std::string, std::string>> hooked() {
    std::lock_guard lock(hookMu_);
    return hooked_;
  }
  bool hookedKey(std::string_view key) {
    // Searches a copy taken under the lock, so the hook can keep appending while the search runs.
    for (const auto& [k, text] : hooked()) {
      if (k == key) return true;
    }
    return false;
  }

  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return corvik::testing::eventually(done, limit);
  }

  // Short waits so that tests do not sleep through the defined periods.
  static timing::QueueTimings fastTimings() {
    timing::QueueTimings t;
    t.beatPeriod = std::chrono::milliseconds(100);
    t.moverTick = std::chrono::milliseconds(20);
    t.observerWritePeriod = std::chrono::milliseconds(20);
    // No jitter, so the reaper's passes come at predictable times.
    t.reapJitterSecs = 0;
    return t;
  }

  std::string ns_;
  std::unique_ptr<cache::RedisPool> redis_;
  std::mutex hookMu_;
  std::vector<std::pair<std::string, std::string>> hooked_;
};

}  // namespace corvik::work::testing
