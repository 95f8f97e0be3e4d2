#pragma once
// Fixture of the monitoring client's tests: the queue's fixture (a fresh namespace per test, the
// error hook recorded) and helpers that write queue state directly.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cache/redis.h"
#include "tests/integration/work/work_fixture.h"
#include "tests/support/test_env.h"
#include "work/job.h"
#include "work/queue.h"

namespace corvik::work::testing {

// The queue's fixture plus helpers that write queue state directly.
class ClientTest : public WorkTest {
 protected:
  // Many commands in one exchange (bulk set-up).
  void pipeline(const std::vector<std::vector<std::string>>& cmds) {
    auto conn = redis_->get();
    auto r = conn->pipeline(cmds);
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (const auto& reply : *r) ASSERT_FALSE(reply.isError()) << reply.str;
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

  std::string key(std::string_view suffix) const { return ns_ + ":" + std::string(suffix); }
};

}  // namespace corvik::work::testing
