#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "services/v_internal/user_service.h"
#include "tests/integration/v_internal/service_fixture.h"
#include "work/queue.h"
#include "work/redis_enqueuer.h"

namespace corvik::testing {
namespace {

namespace in = rpc::v_internal;
namespace svc = services::v_internal;

class UserServiceTest : public InternalServiceTest {
 protected:
  ~UserServiceTest() override {
    auto conn = redis_->get();
    (void)conn->command({"DEL", jobsKey(), ns_ + ":known_jobs"});
  }
  std::string jobsKey() const {
    return work::redisKeyJobs(ns_, dao::kJobCheckDestroyTransitioningSystems);
  }
  // The queued deletion jobs, as their stored texts.
  std::vector<std::string> queuedJobs() {
    auto conn = redis_->get();
    auto r = conn->command({"LRANGE", jobsKey(), "0", "-1"});
    EXPECT_TRUE(r.ok());
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& e : r->elements) out.push_back(e.str);
    }
    return out;
  }
  std::string status(const std::string& id) {
    return one("SELECT status FROM users WHERE id = $1", {id});
  }
  template <typename Req>
  static Req withId(const std::string& id) {
    Req r;
    r.set_id(id);
    return r;
  }

  std::string ns_ = uniqueRedisNamespace();
  work::RedisEnqueuer enqueuer_{ns_, *redis_};
  svc::UserService service_{users_, enqueuer_};
};

TEST_F(UserServiceTest, LockUnlockAndDeleteFollowTheStatusRules) {
  enum Op { kLock, kUnlock, kDelete };
  struct Case {
    const char* name;
    int before;
    Op op;
    int after;
    bool queued;
  } cases[] = {
      {"lock an active user", 100, kLock, -100, false},
      {"lock whatever the status", -1000, kLock, -100, false},
      {"unlock a locked user", -100, kUnlock, 100, false},
      // Deliberate: unlocking a user whose deletion is under way makes him active again.
      {"unlock a deleting user", -999, kUnlock, 100, false},
      {"delete a locked user", -100, kDelete, -999, true},
      {"delete an active user", 100, kDelete, 100, false},
      {"delete a deleting user", -999, kDelete, -999, false},
      {"delete a deleted user", -1000, kDelete, -1000, false},
  };
  for (const auto& c : cases) {
    std::string id = user(std::string("u-") + c.name, c.before);
    size_t jobsBefore = queuedJobs().size();
    std::string answer;
    switch (c.op) {
      case kLock: answer = failure(service_.Lock(admin(), withId<in::UserLockRequest>(id))); break;
      case kUnlock:
        answer = failure(service_.Unlock(admin(), withId<in::UserUnlockRequest>(id)));
        break;
      case kDelete:
        answer = failure(service_.Delete(admin(), withId<in::UserDestroyRequest>(id)));
        break;
    }
    EXPECT_EQ(answer, "") << c.name;
    EXPECT_EQ(status(id), std::to_string(c.after)) << c.name;
    auto jobs = queuedJobs();
    ASSERT_EQ(jobs.size(), jobsBefore + (c.queued ? 1 : 0)) << c.name;
    if (c.queued) {
      EXPECT_NE(jobs.front().find("\"userId\":\"" + id + "\""), std::string::npos) << jobs.front();
    }
  }
}

TEST_F(UserServiceTest, AnAdministratorMayLockHimselfOut) {
  ASSERT_TRUE(service_.Lock(admin(), withId<in::UserLockRequest>(adminId_)).ok());
  EXPECT_EQ(status(adminId_), "-100");
}

TEST_F(UserServiceTest, UnknownAndMalformedIds) {
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  EXPECT_TRUE(service_.Lock(admin(), withId<in::UserLockRequest>(unknown)).ok());
  EXPECT_TRUE(service_.Unlock(admin(), withId<in::UserUnlockRequest>(unknown)).ok());
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"delete unknown",
       failure(service_.Delete(admin(), withId<in::UserDestroyRequest>(unknown)))},
      {"get unknown", failure(service_.Get(admin(), withId<in::UserDetailsRequest>(unknown)))},
      {"update unknown", failure(service_.Update(admin(), withId<in::UserUpdateRequest>(unknown)))},
      {"lock malformed", failure(service_.Lock(admin(), withId<in::UserLockRequest>("x")))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.answer.rfind("internal: ", 0), 0u) << c.name << ": " << c.answer;
  EXPECT_TRUE(queuedJobs().empty());
}

TEST_F(UserServiceTest, GetAndUpdateTheInstanceTypeLimits) {
  std::string small = instanceType("small", 0.1, 1);
  std::string large = instanceType("large", 1.0, 4);
  exec("UPDATE instance_types SET default_limit = 3 WHERE id IN ($1, $2)", {small, large});
  exec(
      "INSERT INTO user_instance_type_limits(\"user\", instance_type, \"limit\") VALUES ($1, $2, "
      "7)",
      {userId_, small});

  in::UserUpdateRequest update;
  update.set_id(userId_);
  auto* toDefault = update.add_instance_type_limits();
  toDefault->set_instance_type_id(small);
  toDefault->set_using_default_limit(true);
  toDefault->set_limit(99);  // ignored with the default
  auto* own = update.add_instance_type_limits();
  own->set_instance_type_id(large);
  own->set_limit(5);
  ASSERT_EQ(failure(service_.Update(admin(), update)), "");

  auto got = service_.Get(admin(), withId<in::UserDetailsRequest>(userId_));
  ASSERT_TRUE(got.ok()) << failure(got);
  const auto& r = *got.response();
  EXPECT_EQ(r.user().id(), userId_);
  EXPECT_EQ(r.user().name(), "alice");
  ASSERT_EQ(r.instance_type_limits_size(), 2);
  for (const auto& l : r.instance_type_limits()) {
    if (l.instance_type_id() == small) {
      EXPECT_TRUE(l.using_default_limit());
      EXPECT_EQ(l.limit(), 3);
    } else {
      EXPECT_FALSE(l.using_default_limit());
      EXPECT_EQ(l.limit(), 5);
      EXPECT_EQ(l.default_limit(), 3);
    }
  }
}

// An instance type is named by its id, however it is written: the entries for one type are one
// entry, the last one holding. A text that is no id names no instance type.
TEST_F(UserServiceTest, OneInstanceTypeWrittenInSeveralFormsIsOneEntry) {
  const std::string type = instanceType("small", 0.1, 1);
  std::string upper = type, bare;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::copy_if(type.begin(), type.end(), std::back_inserter(bare), [](char c) { return c != '-'; });
  const int kDefault = -1;
  struct Entry {
    std::string id;
    int limit;  // kDefault: back to the type's default
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string answer;  // "" for success
    int limitAfter;      // kDefault: no own limit
  } cases[] = {
      {"upper, then lower case", {{upper, 4}, {type, 6}}, "", 6},
      {"with, then without hyphens", {{type, 2}, {bare, 8}}, "", 8},
      {"a limit, then the default in upper case", {{type, 5}, {upper, kDefault}}, "", kDefault},
      {"the default, then a limit in braces", {{upper, kDefault}, {"{" + type + "}", 3}}, "", 3},
      {"a limit for no id", {{type, 9}, {"small", 1}}, "internal: unknown instance type \"small\"",
       3},
      {"the default for no id", {{"small", kDefault}}, "", 3},
  };
  for (const auto& c : cases) {
    in::UserUpdateRequest update;
    update.set_id(userId_);
    for (const auto& e : c.entries) {
      auto* l = update.add_instance_type_limits();
      l->set_instance_type_id(e.id);
      l->set_limit(e.limit == kDefault ? 0 : e.limit);
      l->set_using_default_limit(e.limit == kDefault);
    }
    EXPECT_EQ(failure(service_.Update(admin(), update)), c.answer) << c.name;
    auto got = service_.Get(admin(), withId<in::UserDetailsRequest>(userId_));
    ASSERT_TRUE(got.ok()) << failure(got);
    ASSERT_EQ(got.response()->instance_type_limits_size(), 1);
    const auto& l = got.response()->instance_type_limits(0);
    EXPECT_EQ(l.using_default_limit(), c.limitAfter == kDefault) << c.name;
    if (c.limitAfter != kDefault) EXPECT_EQ(l.limit(), c.limitAfter) << c.name;
  }
  EXPECT_EQ(one("SELECT count(*) FROM user_instance_type_limits"), "1");
}

TEST_F(UserServiceTest, ListAllLeavesOutDeletedUsersAndComputesCostsOnlyThere) {
  user("gone", dao::UserStatusDeleted);
  user("locked", dao::UserStatusLocked);
  std::string type = instanceType("small", 2.0, 1);
  std::string sys =
      system({.owner = userId_, .instanceType = type, .image = image("zul"), .name = "s"});
  exec(
      "INSERT INTO sessions(system, start, stop, cost, status, instance_type, price_per_hour, "
      "instance_type_cloud_identifier, compute_units, gpu) VALUES ($1, now_utc() - interval "
      "'3 hours', now_utc() - interval '1 hour', 4.5, 200, $2, 2.0, 'small-id', 1, false)",
      {sys, type});

  auto list = service_.ListAll(admin(), {});
  ASSERT_TRUE(list.ok()) << failure(list);
  std::vector<std::string> names;
  for (const auto& u : list.response()->users()) {
    names.push_back(u.name());
    if (u.id() == userId_) {
      EXPECT_FLOAT_EQ(u.previous_sessions_cost(), 4.5f);
    }
  }
  EXPECT_EQ(names.back(), "locked");  // status descending
  EXPECT_EQ(std::count(names.begin(), names.end(), "gone"), 0);
  EXPECT_EQ(names.size(), 3u);

  auto got = service_.Get(admin(), withId<in::UserDetailsRequest>(userId_));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.response()->user().previous_sessions_cost(), 0);
}

TEST_F(UserServiceTest, ApiKeysAreTheCallersOwn) {
  exec(
      "UPDATE users SET api_key_id = '11111111-1111-4111-8111-111111111111', "
      "api_secret_key = 'alice-secret' WHERE id = $1",
      {userId_});
  auto mine = service_.ApiKeys(plainUser(), {});
  ASSERT_TRUE(mine.ok()) << failure(mine);
  EXPECT_EQ(mine.response()->api_key_id(), "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(mine.response()->api_secret_key(), "alice-secret");

  auto adminKeys = service_.ApiKeys(admin(), {});
  ASSERT_TRUE(adminKeys.ok());
  EXPECT_EQ(adminKeys.response()->api_key_id(),
            one("SELECT api_key_id FROM users WHERE id = $1", {adminId_}));
  EXPECT_NE(adminKeys.response()->api_secret_key(), "alice-secret");
}

}  // namespace
}  // namespace corvik::testing
