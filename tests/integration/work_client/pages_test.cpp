// Pages of the scheduled, retry and dead sets.
#include "tests/integration/work_client/client_fixture.h"
#include "work/client.h"

namespace corvik::work {
namespace {

using testing::ClientTest;

// (time, id) of every member of one page, and the total, through the set's own method.
struct Listed {
  // Stays false when the page call failed; members and count are then empty and 0.
  bool ok = false;
  std::vector<std::pair<int64_t, std::string>> members;
  int64_t count = 0;
};

// One set's name and a call to that set's paging method, so a test can loop over all three sets.
struct SetCase {
  const char* set;
  std::function<Listed(const Client&, unsigned)> list;
};

// time picks the set's own score field (runAt, retryAt or diedAt), letting one template serve
// every page type.
template <typename T, typename Time>
Listed listed(const Result<JobPage<T>>& page, Time time) {
  Listed out;
  if (!page) return out;
  out.ok = true;
  out.count = page->count;
  for (const auto& m : page->jobs) out.members.emplace_back(time(m), m.job.id);
  return out;
}

const std::vector<SetCase>& setCases() {
  static const std::vector<SetCase> cases = {
      {"scheduled",
       [](const Client& c, unsigned p) {
         return listed(c.scheduledJobs(p), [](const ScheduledJob& j) { return j.runAt; });
       }},
      {"retry",
       [](const Client& c, unsigned p) {
         return listed(c.retryJobs(p), [](const RetryJob& j) { return j.retryAt; });
       }},
      {"dead",
       [](const Client& c, unsigned p) {
         return listed(c.deadJobs(p), [](const DeadJob& j) { return j.diedAt; });
       }},
  };
  return cases;
}

// Members with index from to to - 1 as stored by the first test: index i scores 5000 + i with id
// job(100 + i), so (0, 20) covers scores 5000 to 5019.
std::vector<std::pair<int64_t, std::string>> expectedMembers(int from, int to) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (int i = from; i < to; ++i) out.emplace_back(5000 + i, "job" + std::to_string(100 + i));
  return out;
}

TEST_F(ClientTest, PagesHoldTwentyMembersLowestScoreFirst) {
  Client client(ns_, *redis_);
  for (const auto& c : setCases()) {
    SCOPED_TRACE(c.set);
    // 45 members added in reverse so that only the score orders them.
    std::vector<std::vector<std::string>> adds;
    // Written highest index first, so any order on read comes from the score.
    for (int i = 44; i >= 0; --i) {
      adds.push_back({"ZADD", key(c.set), std::to_string(5000 + i),
                      text(makeJob("a", "job" + std::to_string(100 + i), 10))});
    }
    pipeline(adds);

    // Page 1 holds indexes 0 to 19 while count covers the whole set of 45.
    auto first = c.list(client, 1);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.count, 45);
    EXPECT_EQ(first.members, expectedMembers(0, 20));
    // Page 0 gives the same members as page 1.
    EXPECT_EQ(c.list(client, 0).members, first.members);
    EXPECT_EQ(c.list(client, 2).members, expectedMembers(20, 40));
    // Page 3 holds the last five, 40 to 44; page 4 is past the end yet still ok with the full
    // count.
    auto last = c.list(client, 3);
    EXPECT_EQ(last.members, expectedMembers(40, 45));
    EXPECT_EQ(last.count, 45);
    auto beyond = c.list(client, 4);
    ASSERT_TRUE(beyond.ok);
    EXPECT_TRUE(beyond.members.empty());
    EXPECT_EQ(beyond.count, 45);
  }
  // An empty set.
  cmd({"DEL", key("dead")});
  auto empty = client.deadJobs(1);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->jobs.empty());
  EXPECT_EQ(empty->count, 0);
  EXPECT_TRUE(hooked().empty());
}

TEST_F(ClientTest, PageMembersCarryTheWholeRecordAndItsJsonForm) {
  Job j = deadJob("mail", "d1", 7000);
  j.unique = true;
  j.uniqueKey = key("unique:mail:{}\n");
  zadd(key("dead"), 7000, j);
  Client client(ns_, *redis_);
  auto page = client.deadJobs(1);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->jobs.size(), 1u);
  const auto& d = page->jobs[0];
  EXPECT_EQ(d.job.name, "mail");
  EXPECT_EQ(d.job.fails, 4);
  EXPECT_EQ(d.job.lastErr, "boom");
  EXPECT_EQ(d.job.failedAt, 7000);
  EXPECT_EQ(d.job.args, j.args);
  // t is 6900 because deadJob sets enqueuedAt 100 before the death time; the key's newline shows
  // as a \n escape.
  auto json = toJson(d);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(
      *json,
      R"({"died_at":7000,"name":"mail","id":"d1","t":6900,"args":{"systemId":"s-d1"},"unique":true,)"
      R"("unique_key":")" +
          ns_ + R"(:unique:mail:{}\n","fails":4,"err":"boom","failed_at":7000})");
}

TEST_F(ClientTest, UnreadableMembersFailThePage) {
  Client client(ns_, *redis_);
  struct Case {
    const char* set;
    std::string score;
    std::string member;
    const char* stepKey;
    const char* listKey;
  };
  // Each case fails in a different way: text that does not parse, a fractional score on a valid
  // record, and a record whose id is a number.
  const std::vector<Case> cases = {
      {"dead", "10", "{broken", "client.get_zset_page.new_job", "client.dead_jobs.get_zset_page"},
      {"retry", "10.5", text(makeJob("a", "r", 1)), "client.get_zset_page.scan_slice",
       "client.retry_jobs.get_zset_page"},
      {"scheduled", "10", R"({"id":7})", "client.get_zset_page.new_job",
       "client.scheduled_jobs.get_zset_page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    // Cleared per case so the hook checks see only this case's errors.
    hooked_.clear();
    // A readable member sits ahead of the bad one, which must still fail the whole page.
    zadd(key(c.set), 5, makeJob("a", "fine", 1));
    cmd({"ZADD", key(c.set), c.score, c.member});
    for (const auto& sc : setCases()) {
      // Only the paging method of the set under test is called.
      if (std::string(sc.set) == c.set) {
        EXPECT_FALSE(sc.list(client, 1).ok);
      }
    }
    EXPECT_TRUE(hookedKey(c.stepKey));
    EXPECT_TRUE(hookedKey(c.listKey));
  }
}

}  // namespace
}  // namespace corvik::work
