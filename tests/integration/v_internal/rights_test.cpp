#include <gtest/gtest.h>

#include <functional>

#include "services/v_internal/alert_service.h"
#include "services/v_internal/build_info_service.h"
#include "services/v_internal/update_service.h"
#include "services/v_internal/user_service.h"
#include "tests/integration/v_internal/service_fixture.h"
#include "work/recording_enqueuer.h"

namespace corvik::testing {
namespace {

namespace in = rpc::v_internal;
namespace svc = services::v_internal;

const build_info::BuildInfo& fixedInfo() {
  static const build_info::BuildInfo info{"abc123", "2026-01-02", "builder", "host", "42", "1.2.3"};
  return info;
}

class RightsTest : public InternalServiceTest {
 protected:
  // One call per administrator-only operation, each one that would write if it were let through.
  struct Call {
    const char* name;
    std::function<std::string(const request::Context&)> run;
  };
  std::vector<Call> adminOnlyCalls() {
    auto f = [](const auto& r) { return failure(r); };
    return {
        {"BuildInfo", [=, this](auto& c) { return f(buildInfo_.BuildInfo(c, {})); }},
        {"users.ListAll", [=, this](auto& c) { return f(users_svc_.ListAll(c, {})); }},
        {"users.Get", [=, this](auto& c) { in::UserDetailsRequest r; r.set_id(userId_); return f(users_svc_.Get(c, r)); }},
        {"users.Update", [=, this](auto& c) { in::UserUpdateRequest r; r.set_id(userId_); return f(users_svc_.Update(c, r)); }},
        {"users.Lock", [=, this](auto& c) { in::UserLockRequest r; r.set_id(victim_); return f(users_svc_.Lock(c, r)); }},
        {"users.Unlock", [=, this](auto& c) { in::UserUnlockRequest r; r.set_id(locked_); return f(users_svc_.Unlock(c, r)); }},
        {"users.Delete", [=, this](auto& c) { in::UserDestroyRequest r; r.set_id(locked_); return f(users_svc_.Delete(c, r)); }},
        {"updates.Create", [=, this](auto& c) { in::CreateUpdatePlanRequest r; r.set_updatejson(R"({"schemaVersion": 1})"); return f(updates_.Create(c, r)); }},
        {"updates.Get", [=, this](auto& c) { in::UpdatePlanDetailsRequest r; r.set_id(plan_); return f(updates_.Get(c, r)); }},
        {"updates.Cancel", [=, this](auto& c) { in::UpdatePlanCancelRequest r; r.set_id(plan_); return f(updates_.Cancel(c, r)); }},
        {"updates.Apply", [=, this](auto& c) { in::UpdatePlanApplyRequest r; r.set_id(plan_); return f(updates_.Apply(c, r)); }},
    };
  }
  // Nothing the refused calls could have changed has changed.
  void expectUntouched() {
    EXPECT_EQ(one("SELECT status FROM users WHERE id = $1", {victim_}), "100");
    EXPECT_EQ(one("SELECT status FROM users WHERE id = $1", {locked_}), "-100");
    EXPECT_EQ(count("SELECT count(*) FROM update_plans"), 1);
    EXPECT_EQ(one("SELECT status FROM update_plans WHERE id = $1", {plan_}), "100");
    EXPECT_TRUE(enqueuer_.calls().empty());
  }

  void SetUp() override {
    victim_ = user("victim");
    locked_ = user("locked", dao::UserStatusLocked);
    auto plan = plans_.Create(dao::UpdatePlanJSON{.SchemaVersion = 1});
    ASSERT_TRUE(plan.ok());
    plan_ = *plan;
  }

  work::RecordingEnqueuer enqueuer_;
  svc::BuildInfoService buildInfo_{&fixedInfo};
  svc::UserService users_svc_{users_, enqueuer_};
  svc::UpdateService updates_{plans_, images_, types_, {.azureEnabled = true, .awsEnabled = true}};
  std::string victim_, locked_, plan_;
};

TEST_F(RightsTest, NonAdministratorsAreRefusedEveryAdministratorOnlyOperation) {
  request::Context noCaller;
  struct Refused {
    const char* who;
    request::Context ctx;
    std::string loggedId;
  } refused[] = {
      {"user", plainUser(), userId_},
      {"invalid role", as(userId_, dao::UserRoleInvalid), userId_},
      {"role 999", as(userId_, 999), userId_},
      {"no caller", noCaller, ""},
  };
  for (const auto& r : refused) {
    for (const auto& call : adminOnlyCalls()) {
      LogCapture logs;
      EXPECT_EQ(call.run(r.ctx), "failed_precondition: Unauthorized") << r.who << " " << call.name;
      EXPECT_TRUE(logs.contains("\"message\":\"Forbidden\"")) << call.name;
      EXPECT_TRUE(logs.contains("\"operation\":\"admin\"")) << call.name;
      EXPECT_TRUE(logs.contains("\"userId\":\"" + r.loggedId + "\"")) << call.name;
    }
  }
  expectUntouched();
}

TEST_F(RightsTest, AdministratorsPassEveryAdministratorOnlyOperation) {
  for (const auto& call : adminOnlyCalls()) {
    std::string answer = call.run(admin());
    // Cancel removes the plan, so Apply after it fails, but past the rights check.
    EXPECT_EQ(answer.find("Unauthorized"), std::string::npos) << call.name << ": " << answer;
  }
  EXPECT_EQ(one("SELECT status FROM users WHERE id = $1", {victim_}), "-100");
  EXPECT_EQ(one("SELECT status FROM users WHERE id = $1", {locked_}), "100");  // unlocked first
  EXPECT_EQ(count("SELECT count(*) FROM update_plans WHERE id = $1", {plan_}), 0);
}

TEST_F(RightsTest, OpenOperationsServeAPlainUser) {
  svc::AlertService alerts(db_, *redis_, alerts_);
  EXPECT_TRUE(alerts.List(plainUser(), {}).ok());
  EXPECT_TRUE(users_svc_.ApiKeys(plainUser(), {}).ok());
  request::Context noCaller;
  EXPECT_EQ(failure(alerts.List(noCaller, {})), "failed_precondition: Unauthorized");
  EXPECT_EQ(failure(users_svc_.ApiKeys(noCaller, {})), "failed_precondition: Unauthorized");
}

TEST_F(RightsTest, BuildInfoAnswersTheBuildValuesUnchanged) {
  auto r = buildInfo_.BuildInfo(admin(), {});
  ASSERT_TRUE(r.ok()) << failure(r);
  const auto& b = *r.response();
  EXPECT_EQ(b.git_commit(), "abc123");
  EXPECT_EQ(b.build_time(), "2026-01-02");
  EXPECT_EQ(b.built_by(), "builder");
  EXPECT_EQ(b.built_on(), "host");
  EXPECT_EQ(b.build_number(), "42");
  EXPECT_EQ(b.version(), "1.2.3");
}

}  // namespace
}  // namespace corvik::testing
