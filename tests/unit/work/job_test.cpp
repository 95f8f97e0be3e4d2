#include "work/job.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "work/queue.h"

namespace corvik::work {
namespace {

TEST(JobText, MembersInOrderAndEmptyOnesLeftOut) {
  Job j;
  j.id = "abc";
  j.enqueuedAt = 1700000000;
  EXPECT_EQ(*j.serialize(), R"({"id":"abc","t":1700000000,"args":null})");

  j.name = "start_system";
  j.args = Q{{"systemId", "s1"}};
  j.unique = true;
  j.uniqueKey = "ns:unique:start_system:{\"systemId\":\"s1\"}\n";
  j.fails = 2;
  j.lastErr = "boom <x>";
  j.failedAt = 1700000100;
  EXPECT_EQ(
      *j.serialize(),
      R"({"name":"start_system","id":"abc","t":1700000000,"args":{"systemId":"s1"},"unique":true,)"
      R"("unique_key":"ns:unique:start_system:{\"systemId\":\"s1\"}\n","fails":2,"err":"boom \u003cx\u003e",)"
      R"("failed_at":1700000100})");

  j.args = Q{};
  j.unique = false;
  j.uniqueKey.clear();
  j.fails = 0;
  j.lastErr.clear();
  j.failedAt = 0;
  EXPECT_EQ(*j.serialize(), R"({"name":"start_system","id":"abc","t":1700000000,"args":{}})");
}

TEST(JobText, ReadsAnyMemberOrderAndIgnoresUnknownMembers) {
  // As the server-side scripts re-encode it: other order, escaped slash, extra member.
  auto j =
      Job::parse(R"({"failed_at":1700000100,"err":"x\/y","t":1700000050,"extra":[1],)"
                 R"("args":{"n":3},"fails":1,"id":"i","name":"n","unique":true,"unique_key":"k"})");
  ASSERT_TRUE(j.ok()) << j.error().text();
  EXPECT_EQ(j->name, "n");
  EXPECT_EQ(j->id, "i");
  EXPECT_EQ(j->enqueuedAt, 1700000050);
  EXPECT_EQ(j->fails, 1);
  EXPECT_EQ(j->lastErr, "x/y");
  EXPECT_EQ(j->failedAt, 1700000100);
  EXPECT_TRUE(j->unique);
  EXPECT_EQ(j->uniqueKey, "k");
  ASSERT_TRUE(j->args.has_value());
  EXPECT_EQ(j->args->at("n").kind(), Value::Kind::kDouble);

  auto nullArgs = Job::parse(R"({"id":"i","t":1,"args":null})");
  ASSERT_TRUE(nullArgs.ok());
  EXPECT_FALSE(nullArgs->args.has_value());
  // An empty map comes back from the scripts as an empty list or object.
  EXPECT_TRUE(Job::parse(R"({"id":"i","t":1,"args":[]})")->args.has_value());
}

TEST(JobText, RejectsTextsThatAreNoJob) {
  for (const char* bad : {"not json", "[]", R"({"id":5})", R"({"t":"x"})", R"({"t":1.5})",
                          R"({"args":[1]})", R"({"fails":"2"})", R"({"unique":"yes"})"}) {
    EXPECT_FALSE(Job::parse(bad).ok()) << bad;
  }
}

TEST(JobArgs, AccessorsAndTheirFailureTexts) {
  Job j;
  j.args = Q{{"s", "text"},
             {"seven", "7"},
             {"i", 3.0},
             {"half", 1.5},
             {"max", 9007199254740892.0},
             {"over", 9007199254740893.0 + 1},
             {"neg", -9007199254740892.0},
             {"b", true},
             {"n", nullptr},
             {"native", int64_t{42}},
             {"u", uint64_t{7}},
             {"hugeU", uint64_t{1} << 63}};
  EXPECT_EQ(j.argString("s"), "text");
  EXPECT_EQ(j.argInt64("i"), 3);
  EXPECT_EQ(j.argInt64("max"), 9007199254740892);
  EXPECT_EQ(j.argInt64("neg"), -9007199254740892);
  EXPECT_EQ(j.argInt64("native"), 42);
  EXPECT_EQ(j.argInt64("u"), 7);
  EXPECT_EQ(j.argFloat64("half"), 1.5);
  EXPECT_EQ(j.argFloat64("native"), 42.0);
  EXPECT_TRUE(j.argBool("b"));
  EXPECT_FALSE(j.argError().has_value());

  struct Case {
    std::function<void(Job&)> call;
    std::string text;
  };
  const Case cases[] = {
      {[](Job& x) { EXPECT_EQ(x.argString("missing"), ""); },
       "looking for a string in job.Arg[missing] but key wasn't found"},
      {[](Job& x) { EXPECT_EQ(x.argString("i"), ""); },
       "looking for a string in job.Arg[i] but value wasn't right type: float64(3)"},
      {[](Job& x) { EXPECT_EQ(x.argInt64("half"), 0); },
       "looking for a int64 in job.Arg[half] but value wasn't right type: float64(1.5)"},
      {[](Job& x) { EXPECT_EQ(x.argInt64("seven"), 0); },
       "looking for a int64 in job.Arg[seven] but value wasn't right type: string(7)"},
      {[](Job& x) { EXPECT_EQ(x.argInt64("over"), 0); },
       "looking for a int64 in job.Arg[over] but value wasn't right type: "
       "float64(9007199254740894)"},
      {[](Job& x) { EXPECT_EQ(x.argInt64("hugeU"), 0); },
       "looking for a int64 in job.Arg[hugeU] but value wasn't right type: "
       "uint64(9223372036854775808)"},
      {[](Job& x) { EXPECT_EQ(x.argFloat64("s"), 0.0); },
       "looking for a float64 in job.Arg[s] but value wasn't right type: string(text)"},
      {[](Job& x) { EXPECT_FALSE(x.argBool("n")); },
       "looking for a bool in job.Arg[n] but value wasn't right type: nil(nil)"},
  };
  for (const auto& c : cases) {
    c.call(j);
    ASSERT_TRUE(j.argError().has_value());
    EXPECT_EQ(j.argError()->text(), c.text);
  }
  // A later success leaves the recorded failure alone.
  EXPECT_EQ(j.argString("s"), "text");
  EXPECT_EQ(j.argError()->text(), cases[std::size(cases) - 1].text);
}

TEST(JobArgs, NoArgumentMapIsAMissingKey) {
  Job j;
  EXPECT_EQ(j.argString("systemId"), "");
  EXPECT_EQ(j.argError()->text(), "looking for a string in job.Arg[systemId] but key wasn't found");
  j.checkin("no worker holds this job: nothing happens");
}

TEST(JobArgs, LatestFailureWins) {
  Job j;
  j.args = Q{{"x", 1.5}};
  (void)j.argString("a");
  (void)j.argInt64("x");
  EXPECT_EQ(j.argError()->text(),
            "looking for a int64 in job.Arg[x] but value wasn't right type: float64(1.5)");
}

TEST(Keys, PrefixRules) {
  EXPECT_EQ(redisKeyKnownJobs(""), "known_jobs");
  EXPECT_EQ(redisKeyJobs("", "a"), "jobs:a");
  EXPECT_EQ(redisKeyJobs("ns:", "a"), "ns:jobs:a");
  EXPECT_EQ(redisKeyJobs("ai_brisel_corvik", "start_system"), "ai_brisel_corvik:jobs:start_system");
  EXPECT_EQ(redisKeyJobsInProgress("ns", "pool1", "a"), "ns:jobs:a:pool1:inprogress");
  EXPECT_EQ(redisKeyJobsPaused("ns", "a"), "ns:jobs:a:paused");
  EXPECT_EQ(redisKeyJobsLock("ns", "a"), "ns:jobs:a:lock");
  EXPECT_EQ(redisKeyJobsLockInfo("ns", "a"), "ns:jobs:a:lock_info");
  EXPECT_EQ(redisKeyJobsConcurrency("ns", "a"), "ns:jobs:a:max_concurrency");
  EXPECT_EQ(redisKeyHeartbeat("ns", "p"), "ns:worker_pools:p");
  EXPECT_EQ(redisKeyWorkerPools("ns"), "ns:worker_pools");
  EXPECT_EQ(redisKeyWorkerObservation("ns", "w"), "ns:worker:w");
  EXPECT_EQ(redisKeyLastPeriodicEnqueue("ns"), "ns:last_periodic_enqueue");
  EXPECT_EQ(redisKeyScheduled("ns"), "ns:scheduled");
  EXPECT_EQ(redisKeyRetry("ns"), "ns:retry");
  EXPECT_EQ(redisKeyDead("ns"), "ns:dead");
}

TEST(Keys, UniqueKeyIgnoresInsertionOrder) {
  Q a;
  a["userId"] = "u";
  a["systemId"] = "s";
  Q b;
  b["systemId"] = "s";
  b["userId"] = "u";
  EXPECT_EQ(*redisKeyUniqueJob("ns", "j", a), *redisKeyUniqueJob("ns", "j", b));
  EXPECT_EQ(*redisKeyUniqueJob("ns", "j", a),
            "ns:unique:j:{\"systemId\":\"s\",\"userId\":\"u\"}\n");
  EXPECT_EQ(*redisKeyUniqueJob("ns", "j", std::nullopt), "ns:unique:j:");
  EXPECT_EQ(*redisKeyUniqueJob("ns", "j", Q{}), "ns:unique:j:{}\n");
  EXPECT_FALSE(redisKeyUniqueJob("ns", "j", Q{{"x", std::nan("")}}).ok());
}

TEST(Identifiers, TwentyFourLowerCaseHexDigits) {
  auto a = makeIdentifier();
  auto b = makeIdentifier();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace corvik::work
