// Retrying dead jobs keeps the arguments' stored text byte for byte: numbers beyond what the
// scripts' JSON encoder keeps, member order and escapes all come back as they were written.
#include <algorithm>

#include "tests/integration/work_client/client_fixture.h"
#include "work/client.h"

namespace corvik::work {
namespace {

using testing::ClientTest;

constexpr int64_t kNow = 1'700'000'000;

// Nested "t" and "err" members, and strings holding quotes, commas and brackets, must not be taken
// for the record's own members.
constexpr std::string_view kArgs =
    R"({"big":12345678901234567,"f":0.1234567890123456,"s":"a\/b \u00e9 \"q\" {,}[",)"
    R"("z":[1e300,-0.0,{"t":1,"err":"inner"}],"a":null})";

std::string deadText(std::string_view name, std::string_view id) {
  return "{\"name\":\"" + std::string(name) + "\",\"id\":\"" + std::string(id) +
         "\",\"t\":400,\"args\":" + std::string(kArgs) +
         R"(,"fails":4,"err":"boom, \"bad\" }","failed_at":500})";
}

class RequeueTextTest : public ClientTest {
 protected:
  Client client() { return Client(ns_, *redis_, std::make_shared<timing::ManualClock>(kNow)); }
};

TEST_F(RequeueTextTest, RetriedDeadJobsKeepTheirArgumentsByteForByte) {
  struct Case {
    const char* name;
    bool all;
  };
  for (const Case cs : {Case{"single", false}, Case{"all", true}}) {
    SCOPED_TRACE(cs.name);
    cmd({"SADD", key("known_jobs"), "a"});
    cmd({"ZADD", key("dead"), "500", deadText("a", "x")});
    cmd({"ZADD", key("dead"), "500", deadText("gone", "g")});
    Client c = client();
    if (cs.all) {
      ASSERT_TRUE(c.retryAllDeadJobs().ok());
    } else {
      ASSERT_TRUE(c.retryDeadJob(500, "x").ok());
      auto unknown = c.retryDeadJob(500, "g");
      ASSERT_FALSE(unknown.ok());
      EXPECT_TRUE(isErrNotRetried(unknown.error()));
    }

    // Requeued: "t" now, the failure members gone, everything else as stored.
    auto list = lrange(key("jobs:a"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], R"({"name":"a","id":"x","args":)" + std::string(kArgs) +
                           ",\"t\":" + std::to_string(kNow) + "}");
    auto job = Job::parse(list[0]);
    ASSERT_TRUE(job.ok()) << job.error().text();
    EXPECT_EQ(job->enqueuedAt, kNow);
    EXPECT_EQ(job->fails, 0);
    EXPECT_EQ(job->lastErr, "");
    EXPECT_EQ(job->failedAt, 0);

    // Unknown name: back in the dead set 5 s ahead with the new failure, arguments untouched.
    auto dead = zrange(key("dead"));
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].second, kNow + 5);
    EXPECT_EQ(dead[0].first, R"({"name":"gone","id":"g","t":400,"args":)" + std::string(kArgs) +
                                 R"(,"fails":4,"err":"unknown job when requeueing","failed_at":)" +
                                 std::to_string(kNow) + "}");
    auto g = Job::parse(dead[0].first);
    ASSERT_TRUE(g.ok()) << g.error().text();
    EXPECT_EQ(g->lastErr, "unknown job when requeueing");
    EXPECT_EQ(g->failedAt, kNow);
    cmd({"DEL", key("dead"), key("jobs:a")});
  }
  EXPECT_TRUE(hooked().empty());
}

TEST_F(RequeueTextTest, RetryAllMovesMembersThatAreNoObjectAheadUnchanged) {
  cmd({"SADD", key("known_jobs"), "a"});
  // Each decodes to a script table, but only an object can be edited in place.
  const std::vector<std::string> odd = {R"(["a","b"])", "[]", "12345678901234567", R"("text")"};
  for (size_t i = 0; i < odd.size(); ++i)
    cmd({"ZADD", key("dead"), std::to_string(100 + i), odd[i]});
  ASSERT_TRUE(client().retryAllDeadJobs().ok());
  auto dead = zrange(key("dead"));
  ASSERT_EQ(dead.size(), odd.size());
  for (const auto& [member, score] : dead) {
    EXPECT_EQ(score, kNow + 5) << member;
    EXPECT_NE(std::find(odd.begin(), odd.end(), member), odd.end()) << member;
  }
  EXPECT_EQ(llen(key("jobs:a")), 0);
}

}  // namespace
}  // namespace corvik::work
