/*
 * Exercises the user data access object against a real database, together with the instance-type
 * and per-user limit objects it uses. Tests create users, images, instance types and systems
 * through DaoTest helpers, then read the user back with limits attached. They check which instance
 * types are available or offered for scaling, how limit overrides are written, how deletion
 * starts, how session costs are summed for the user list, and how API keys, login messages and
 * Azure AD ids are looked up. Several tests change state step by step and recheck it, so the order
 * of calls within a test matters.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/db/dao/instance_type.h"
#include "internal/db/dao/user.h"
#include "tests/integration/dao/dao_fixture.h"
#include "work/recording_enqueuer.h"

namespace corvik::testing {
namespace {

using namespace corvik::dao;

// Reduces a list of types to their Text labels in order, so results can be compared with plain
// string lists.
std::vector<std::string> texts(const std::vector<InstanceTypeDO>& types) {
  std::vector<std::string> out;
  for (const auto& t : types) out.push_back(t.Text);
  return out;
}

class UserTest : public DaoTest {
 protected:
  // Each test starts with user "alice" and one "zul" image, whose ids are kept for systems and
  // lookups.
  void SetUp() override {
    alice_ = user("alice");
    img_ = image("zul");
  }
  // Loads a user with limits attached; on failure it records the error and returns a default
  // UserDO, so later checks fail instead of dereferencing an error.
  UserDO withLimits(const std::string& id) {
    auto u = users_.FindByIdWithInstanceLimits(id);
    EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().text());
    return u.ok() ? *u : UserDO{};
  }
  InstanceTypeLimitDao limits_{db_};
  InstanceTypeDao types_{db_};
  // users_ is declared after limits_, so limits_ is already constructed when passed in here.
  UserDao users_{db_, limits_};
  std::string alice_, img_;
};

TEST_F(UserTest, LimitsCountLiveSystemsAgainstDefaultsAndOverrides) {
  std::string two = instanceType("two", 1.0, 2);
  exec("UPDATE instance_types SET default_limit = 2 WHERE id = $1", {two});
  std::string zero = instanceType("zero", 1.0, 1);
  std::string roomy = instanceType("roomy", 2.0, 1);
  std::string off = instanceType("off", 1.0, 1);
  // Locking "off" through LockById removes it from the limits list and makes it unavailable.
  ASSERT_TRUE(types_.LockById(off).ok());
  system({.owner = alice_,
          .instanceType = two,
          .image = img_,
          .name = "a",
          .status = SystemStatusFailed});
  system({.owner = alice_, .instanceType = two, .image = img_, .name = "b"});
  system({.owner = alice_,
          .instanceType = roomy,
          .image = img_,
          .name = "c",
          .status = SystemStatusTerminated});

  // Before any override, every limit uses the default and carries no override id.
  UserDO fresh = withLimits(alice_);
  ASSERT_EQ(fresh.InstanceTypeLimits.size(), 3u);  // the disabled type is missing
  for (const auto& l : fresh.InstanceTypeLimits) {
    EXPECT_TRUE(l.UsingDefaultLimit) << l.Text;
    EXPECT_FALSE(l.UserInstanceTypeLimitId.has_value()) << l.Text;
  }
  const auto* twoLimit = fresh.findCurrentInstanceTypeLimit(two);
  ASSERT_NE(twoLimit, nullptr);
  EXPECT_EQ(twoLimit->SystemCount, 2);  // failed and stopped count
  EXPECT_EQ(twoLimit->Limit, 2);
  EXPECT_EQ(fresh.findCurrentInstanceTypeLimit(roomy)->SystemCount, 0);  // terminated does not

  // An override of 0 for "zero" makes it unavailable even though no system uses it.
  exec(
      "INSERT INTO user_instance_type_limits(\"user\", instance_type, \"limit\") "
      "VALUES ($1, $2, 0)",
      {alice_, zero});
  UserDO u = withLimits(alice_);
  struct Case {
    std::string id;
    bool available;
  } cases[] = {{two, false}, {zero, false}, {roomy, true}, {off, false}};
  for (const auto& c : cases) EXPECT_EQ(u.InstanceTypeAvailable(c.id), c.available) << c.id;
  // A UserDO with no limits loaded reports every type unavailable.
  EXPECT_FALSE(UserDO{}.InstanceTypeAvailable(roomy));  // no limits loaded
  // An empty filter lists every available type, which here is only roomy.
  EXPECT_EQ(texts(*u.GetAvailableInstanceTypes(types_, "")), (std::vector<std::string>{"roomy"}));

  auto messages = InstanceTypeLimitDao::ListToProto(u.InstanceTypeLimits);
  ASSERT_EQ(messages.size(), 3u);
  // Only the overridden type is checked: its message carries the override 0 beside the default 1.
  for (const auto& m : messages) {
    if (m.instance_type_id() == zero) {
      EXPECT_EQ(m.limit(), 0);
      EXPECT_EQ(m.default_limit(), 1);
      EXPECT_FALSE(m.using_default_limit());
    }
  }
}

TEST_F(UserTest, OverridesAreStoredTogetherOrNotAtAll) {
  std::string a = instanceType("a", 1.0, 1);
  std::string b = instanceType("b", 1.0, 2);
  // Builds an update request for alice with one limit entry per tuple of type id, limit and
  // using-default flag.
  auto request = [&](std::vector<std::tuple<std::string, int, bool>> entries) {
    UserUpdateRequest r;
    r.set_id(alice_);
    for (const auto& [id, limit, useDefault] : entries) {
      auto* e = r.add_instance_type_limits();
      e->set_instance_type_id(id);
      e->set_limit(limit);
      e->set_using_default_limit(useDefault);
    }
    return r;
  };
  auto overrides = [&] { return one("SELECT count(*) FROM user_instance_type_limits"); };

  ASSERT_TRUE(users_.Update(request({{a, 5, true}})).ok());  // no override: nothing to do
  EXPECT_EQ(overrides(), "0");
  // Two overrides are written: a at 5 and b at 3.
  ASSERT_TRUE(users_.Update(request({{a, 5, false}, {b, 3, false}})).ok());
  EXPECT_EQ(withLimits(alice_).findCurrentInstanceTypeLimit(a)->Limit, 5);
  ASSERT_TRUE(users_.Update(request({{a, 7, false}})).ok());  // replaces
  EXPECT_EQ(withLimits(alice_).findCurrentInstanceTypeLimit(a)->Limit, 7);
  // b was not named in the last request, so it keeps its row and the count stays 2.
  EXPECT_EQ(overrides(), "2");

  // The second entry names no instance type: the first one is not kept either.
  auto failed =
      users_.Update(request({{b, 9, false}, {"00000000-0000-0000-0000-000000000000", 1, false}}));
  EXPECT_FALSE(failed.ok());
  // b still reads 3, so the first entry of the failed request was rolled back.
  EXPECT_EQ(withLimits(alice_).findCurrentInstanceTypeLimit(b)->Limit, 3);

  ASSERT_TRUE(users_.Update(request({{b, 0, true}})).ok());  // back to the default
  EXPECT_TRUE(withLimits(alice_).findCurrentInstanceTypeLimit(b)->UsingDefaultLimit);
  // Returning to the default removes b's row, leaving only a's.
  EXPECT_EQ(overrides(), "1");

  auto nobody = request({});
  nobody.set_id("00000000-0000-0000-0000-000000000000");
  auto st = users_.Update(nobody);
  ASSERT_FALSE(st.ok());
  // An unknown user id is named in the error text.
  EXPECT_EQ(st.error().text(), "user with id 00000000-0000-0000-0000-000000000000 cannot be found");
}

// A list of tens of thousands of entries is written set-wise: the outcome of every entry, and one
// statement line per statement rather than per entry.
TEST_F(UserTest, ALargeLimitListIsWrittenByOneStatementPerKind) {
  constexpr int kTypes = 50000;
  // Inserts 50000 AWS types in one statement, labelled t0 to t49999 with entity ids e0 to e49999.
  exec(fmt::format(
      "INSERT INTO instance_types(cloud_identifier, text, price_per_hour, compute_units, "
      "update_version, entity_id, cloud) SELECT 't' || n, 't' || n, 1.0, 1, 1, 'e' || n, 'aws' "
      "FROM generate_series(0, {}) AS n",
      kTypes - 1));
  std::vector<std::string> ids;
  // Ordered by the numeric suffix, so ids[i] is the type labelled t<i>.
  auto rows = db_.run(
      "SELECT id FROM instance_types WHERE cloud_identifier LIKE 't%' ORDER BY "
      "substr(cloud_identifier, 2)::int",
      {});
  ASSERT_TRUE(rows.ok());
  for (int r = 0; r < rows->size(); ++r) ids.emplace_back(rows->text(r, 0));
  ASSERT_EQ(ids.size(), static_cast<size_t>(kTypes));

  UserUpdateRequest first;
  first.set_id(alice_);
  // Overrides of 2 for the first 25000 types; using_default_limit stays false, so each entry
  // becomes a stored override.
  for (int i = 0; i < kTypes / 2; ++i) {
    auto* e = first.add_instance_type_limits();
    e->set_instance_type_id(ids[i]);
    e->set_limit(2);
  }
  ASSERT_TRUE(users_.Update(first).ok());
  ASSERT_EQ(one("SELECT count(*) FROM user_instance_type_limits"), std::to_string(kTypes / 2));

  // The first 10,000 go back to their default, every other one gets 3, and the first type is
  // named once more at the end: its last entry holds.
  UserUpdateRequest second;
  second.set_id(alice_);
  for (int i = 0; i < kTypes; ++i) {
    auto* e = second.add_instance_type_limits();
    e->set_instance_type_id(ids[i]);
    e->set_limit(3);
    e->set_using_default_limit(i < 10000);
  }
  auto* last = second.add_instance_type_limits();
  last->set_instance_type_id(ids[0]);
  last->set_limit(9);
  LogCapture capture;
  ASSERT_TRUE(users_.Update(second).ok());
  // The first 10000 drop their rows and the other 40000 hold 3. The trailing entry sets ids[0] to
  // 9 without the default flag, so it is stored too: 40001 rows with a sum of 40000 * 3 + 9 =
  // 120009.
  EXPECT_EQ(one("SELECT count(*) || '/' || sum(\"limit\") FROM user_instance_type_limits "
                "WHERE \"user\" = $1",
                {alice_}),
            fmt::format("{}/{}", kTypes - 10000 + 1, (kTypes - 10000) * 3 + 9));
  EXPECT_EQ(withLimits(alice_).findCurrentInstanceTypeLimit(ids[0])->Limit, 9);
  EXPECT_TRUE(withLimits(alice_).findCurrentInstanceTypeLimit(ids[1])->UsingDefaultLimit);
  // Only Query lines naming the override table are counted, so statements on other tables do not
  // count.
  size_t statements = 0;
  for (const auto& line : capture.lines())
    if (line.find("user_instance_type_limits") != std::string::npos &&
        line.find("\"message\":\"Query\"") != std::string::npos)
      ++statements;
  EXPECT_EQ(statements, 2u);  // the overrides dropped, then those written
}

TEST_F(UserTest, DeletionStartsOnlyFromLocked) {
  // Each case gives the user's starting status, the status expected after Deleting and the number
  // of jobs recorded. Only Locked moves to Deleting and enqueues a unique
  // check_destroy_transitioning_systems job with the userId argument.
  struct Case {
    int status, want;
    size_t jobs;
  } cases[] = {
      {UserStatusOk, UserStatusOk, 0},
      {UserStatusDeleting, UserStatusDeleting, 0},
      {UserStatusDeleted, UserStatusDeleted, 0},
      {UserStatusLocked, UserStatusDeleting, 1},
  };
  for (const auto& c : cases) {
    // Each case gets its own user, named after its status so the names do not clash.
    std::string id = user("u" + std::to_string(c.status), c.status);
    work::RecordingEnqueuer enqueuer;
    ASSERT_TRUE(users_.Deleting(enqueuer, id).ok());
    EXPECT_EQ((*users_.FindById(id))->Status, c.want) << c.status;
    auto calls = enqueuer.calls();
    ASSERT_EQ(calls.size(), c.jobs) << c.status;
    if (c.jobs) {
      EXPECT_EQ(calls[0].jobName, "check_destroy_transitioning_systems");
      EXPECT_TRUE(calls[0].unique);
      EXPECT_EQ(calls[0].args, (work::Q{{"userId", id}}));
    }
  }
  // Twice before the job runs: still one job waiting.
  std::string twice = user("twice", UserStatusLocked);
  work::RecordingEnqueuer enqueuer;
  ASSERT_TRUE(users_.Deleting(enqueuer, twice).ok());
  // The status is written straight into the row between the two calls; in total only one job may
  // be recorded.
  exec("UPDATE users SET status = -100 WHERE id = $1", {twice});
  ASSERT_TRUE(users_.Deleting(enqueuer, twice).ok());
  EXPECT_EQ(enqueuer.takeAll().size(), 1u);
}

TEST_F(UserTest, UsersListCarriesSessionCostsAndOrder) {
  std::string it = instanceType("t", 2.0, 1);
  std::string bob = user("bob", UserStatusLocked);
  std::string gone = user("gone", UserStatusDeleted);
  std::string sys = system({.owner = alice_, .instanceType = it, .image = img_, .name = "s"});
  std::string dead = system({.owner = alice_,
                             .instanceType = it,
                             .image = img_,
                             .name = "d",
                             .status = SystemStatusTerminated});
  // Inserts a session with a start time given as SQL, a status and a cost; its snapshot price is
  // always 1.0, whatever the type's current price.
  auto session = [&](const std::string& s, const std::string& start, int status, double cost) {
    exec(
        "INSERT INTO sessions(system, start, status, cost, instance_type, price_per_hour, "
        "instance_type_cloud_identifier, compute_units, gpu) VALUES ($1, " +
            start + ", $2, $3, $4, 1.0, 'x', 1, false)",
        {s, status, cost, it});
  };
  // The status-100 session started 90 minutes ago: 1.5 hours at the type's current 2.0 gives the
  // 3.0 expected below, where the snapshot price 1.0 would give 1.5. The two status-200 sessions
  // give 1.5 + 2.0 = 3.5.
  session(sys, "now_utc() - interval '90 minutes'", 100, 0);
  session(sys, "now_utc() - interval '5 hours'", 200, 1.5);
  session(dead, "now_utc() - interval '9 hours'", 200, 2.0);  // terminated systems count

  // Without the flag the deleted user is left out, giving 2 users; with it, 3.
  auto list = users_.ListAll(false);
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Id, alice_);  // active before locked
  EXPECT_EQ((*list)[1].Id, bob);
  EXPECT_FLOAT_EQ((*list)[0].PreviousSessionsCost, 3.5f);
  EXPECT_NEAR((*list)[0].CurrentSessionsCost, 3.0, 0.01);  // today's price, not the snapshot
  EXPECT_EQ((*list)[1].PreviousSessionsCost, 0.0f);
  EXPECT_EQ((*list)[1].CurrentSessionsCost, 0.0f);
  EXPECT_EQ(users_.ListAll(true)->size(), 3u);
  (void)gone;

  // FindById leaves the cost totals at zero and loads no limits.
  auto plain = users_.FindById(alice_);
  ASSERT_TRUE(plain.ok() && plain->has_value());
  EXPECT_EQ((*plain)->PreviousSessionsCost, 0.0f);
  EXPECT_TRUE((*plain)->InstanceTypeLimits.empty());
  auto msg = UserDao::ListToProto(*list);
  EXPECT_NEAR(msg[0].current_sessions_cost(), 3.0, 0.01);
}

TEST_F(UserTest, ApiKeysMatchOnlyWithTheRightSecretWhichIsNeverLogged) {
  auto u = users_.FindById(alice_);
  ASSERT_TRUE(u.ok() && u->has_value());
  // The fixture user already carries an API key id and secret.
  std::string keyId = *(*u)->ApiKeyId, secret = *(*u)->ApiSecretKey;
  LogCapture capture;
  auto found = users_.FindByApiKeys(keyId, secret);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Id, alice_);
  std::string wrong = secret;
  // Changes the first character, giving a secret of the same length that differs.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // A wrong, empty, longer and shorter secret each find no user while the lookup itself succeeds.
  for (const std::string& s : {wrong, std::string(""), secret + "0", secret.substr(0, 31)}) {
    auto none = users_.FindByApiKeys(keyId, s);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << s;
  }
  // A key id that is not a UUID is an error, not an empty result.
  EXPECT_FALSE(users_.FindByApiKeys("not-a-uuid", secret).ok());
  // The secret must not appear in any line logged during the lookups.
  EXPECT_FALSE(capture.contains(secret));
}

TEST_F(UserTest, ScalingOffersOtherTypesWithinTheGpuClassOfARunningAzureMachine) {
  std::string cpuA = instanceType("cpu-a", 1.0, 1, "azure");
  std::string cpuB = instanceType("cpu-b", 1.0, 2, "azure");
  std::string gpuA = instanceType("gpu-a", 1.0, 1, "azure", true);
  std::string gpuB = instanceType("gpu-b", 1.0, 2, "azure", true);
  std::string awsA = instanceType("aws-a", 1.0, 1, "aws", true);
  std::string awsB = instanceType("aws-b", 1.0, 2, "aws");
  UserDO u = withLimits(alice_);
  struct Case {
    std::string cloud, type;
    bool gpu;
    int status;
    std::vector<std::string> want;
  } cases[] = {
      {"azure", gpuA, true, SystemStatusStarted, {"gpu-b"}},
      {"azure", cpuA, false, SystemStatusStarted, {"cpu-b"}},
      {"azure", gpuA, true, SystemStatusStopped, {"cpu-a", "cpu-b", "gpu-b"}},
      {"aws", awsA, true, SystemStatusStarted, {"aws-b"}},
  };
  for (const auto& c : cases) {
    SystemDO s;
    s.Cloud = c.cloud;
    s.InstanceType = c.type;
    s.GPU = c.gpu;
    s.Status = c.status;
    auto got = u.GetAvailableInstanceTypesForScaling(types_, s);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(texts(*got), c.want) << c.cloud << " " << c.status;
  }
  // With an empty filter, all six types across both clouds are available.
  EXPECT_EQ(u.GetAvailableInstanceTypes(types_, "")->size(), 6u);
  // Filters on both cloud and exact text.
  EXPECT_EQ(texts(*u.GetAvailableInstanceTypesWithText(types_, "aws", "aws-b")),
            (std::vector<std::string>{"aws-b"}));
}

TEST_F(UserTest, LoginMessagesCarryTimesAsText) {
  // Stores a created time with milliseconds and an offset, and an updated time without one, to pin
  // the text format of each.
  exec(
      "UPDATE users SET created_at = '2021-03-04 05:06:07.891+00', "
      "updated_at = '2021-03-04 05:06:07' WHERE id = $1",
      {alice_});
  auto u = users_.FindById(alice_);
  ASSERT_TRUE(u.ok() && u->has_value());
  auto m = UserDao::OneToLoginProto(**u);
  // The two fields come out in different forms: created ends in "+0000 UTC", updated in "+0000
  // +0000".
  EXPECT_EQ(m.created(), "2021-03-04 05:06:07.891 +0000 UTC");
  EXPECT_EQ(m.updated(), "2021-03-04 05:06:07 +0000 +0000");
  EXPECT_EQ(m.registration_source(), "ldap");
  // The V2 message gives the same created text.
  EXPECT_EQ(UserDao::OneToLoginProtoV2(**u).created(), m.created());

  // The admin role set by SetRole is seen by isAdmin after reloading.
  ASSERT_TRUE(users_.SetRole(alice_, UserRoleAdmin).ok());
  EXPECT_TRUE((*users_.FindById(alice_))->isAdmin());

  // Links alice to Azure AD id az-1. FindByAzureADId finds her by it, while an unknown id gives an
  // empty result, not an error.
  exec(
      "INSERT INTO azure_ad_user_data(owner, display_name, user_principal_name, azure_id) "
      "VALUES ($1, 'Alice', 'alice@example.com', 'az-1')",
      {alice_});
  auto byAzure = users_.FindByAzureADId("az-1");
  ASSERT_TRUE(byAzure.ok() && byAzure->has_value());
  EXPECT_EQ((*byAzure)->Id, alice_);
  EXPECT_FALSE(users_.FindByAzureADId("az-2")->has_value());
}

}  // namespace
}  // namespace corvik::testing
