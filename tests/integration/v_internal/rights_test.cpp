/*
 * Checks the rights rule of the internal services. Every administrator-only operation refuses a
 * plain user, other non-administrator roles and a missing caller, logs a Forbidden line and
 * changes nothing. An administrator gets past the check on each. The fixture builds each service
 * over the shared DAOs and seeds one target per operation: users, an update plan, two images, an
 * instance type, a tag, a failed system and a config template path that must not exist yet.
 * adminOnlyCalls wraps each operation in a closure returning failure()'s text, so one list runs
 * under every context.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "services/v_internal/alert_service.h"
#include "services/v_internal/build_info_service.h"
#include "services/v_internal/image_service.h"
#include "services/v_internal/instance_type_service.h"
#include "services/v_internal/system_service.h"
#include "services/v_internal/tags_service.h"
#include "services/v_internal/update_service.h"
#include "services/v_internal/user_service.h"
#include "tests/integration/v_internal/service_fixture.h"
#include "work/recording_enqueuer.h"

namespace corvik::testing {
namespace {

namespace in = rpc::v_internal;
namespace svc = services::v_internal;

// Fixed values, so the build-info answer can be compared field by field.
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
    // failure() renders a result as "code: message", or empty on success. The generic lambda lets
    // every call pass its own result type.
    auto f = [](const auto& r) { return failure(r); };
    return {
        {"BuildInfo", [=, this](auto& c) { return f(buildInfo_.BuildInfo(c, {})); }},
        {"users.ListAll", [=, this](auto& c) { return f(users_svc_.ListAll(c, {})); }},
        {"users.Get",
         [=, this](auto& c) {
           in::UserDetailsRequest r;
           r.set_id(userId_);
           return f(users_svc_.Get(c, r));
         }},
        {"users.Update",
         [=, this](auto& c) {
           in::UserUpdateRequest r;
           r.set_id(userId_);
           return f(users_svc_.Update(c, r));
         }},
        {"users.Lock",
         [=, this](auto& c) {
           in::UserLockRequest r;
           r.set_id(victim_);
           return f(users_svc_.Lock(c, r));
         }},
        {"users.Unlock",
         [=, this](auto& c) {
           in::UserUnlockRequest r;
           r.set_id(locked_);
           return f(users_svc_.Unlock(c, r));
         }},
        {"users.Delete",
         [=, this](auto& c) {
           in::UserDestroyRequest r;
           r.set_id(locked_);
           return f(users_svc_.Delete(c, r));
         }},
        {"updates.Create",
         [=, this](auto& c) {
           in::CreateUpdatePlanRequest r;
           // A minimal plan body holding only the schema version.
           r.set_updatejson(R"({"schemaVersion": 1})");
           return f(updates_.Create(c, r));
         }},
        {"updates.Get",
         [=, this](auto& c) {
           in::UpdatePlanDetailsRequest r;
           r.set_id(plan_);
           return f(updates_.Get(c, r));
         }},
        {"updates.Cancel",
         [=, this](auto& c) {
           in::UpdatePlanCancelRequest r;
           r.set_id(plan_);
           return f(updates_.Cancel(c, r));
         }},
        {"updates.Apply",
         [=, this](auto& c) {
           in::UpdatePlanApplyRequest r;
           r.set_id(plan_);
           return f(updates_.Apply(c, r));
         }},
        {"images.ListAll",
         [=, this](auto& c) {
           in::ImageListRequest r;
           r.set_cloud("aws");
           return f(images_svc_.ListAll(c, r));
         }},
        {"images.Lock",
         [=, this](auto& c) {
           in::ImageLockRequest r;
           r.set_id(buildImage_);
           return f(images_svc_.Lock(c, r));
         }},
        {"images.Unlock",
         [=, this](auto& c) {
           in::ImageUnlockRequest r;
           r.set_id(buildImage_);
           return f(images_svc_.Unlock(c, r));
         }},
        {"images.Build",
         [=, this](auto& c) {
           in::BuildImageRequest r;
           r.set_id(buildImage_);
           return f(images_svc_.Build(c, r));
         }},
        {"images.Delete",
         [=, this](auto& c) {
           in::ImageDeleteRequest r;
           r.set_id(deleteImage_);
           return f(images_svc_.Delete(c, r));
         }},
        {"types.Get",
         [=, this](auto& c) {
           in::GetInstanceTypeRequest r;
           r.set_id(type_);
           return f(types_svc_.Get(c, r));
         }},
        {"types.ListAll",
         [=, this](auto& c) {
           in::InstanceTypesListRequest r;
           r.set_cloud("aws");
           return f(types_svc_.ListAll(c, r));
         }},
        {"types.Lock",
         [=, this](auto& c) {
           in::LockInstanceTypeRequest r;
           r.set_id(type_);
           return f(types_svc_.Lock(c, r));
         }},
        {"types.Unlock",
         [=, this](auto& c) {
           in::UnlockInstanceTypeRequest r;
           r.set_id(type_);
           return f(types_svc_.Unlock(c, r));
         }},
        {"types.Update",
         [=, this](auto& c) {
           in::UpdateInstanceTypeRequest r;
           r.set_id(type_);
           r.set_text("renamed");
           r.set_default_limit(3);
           return f(types_svc_.Update(c, r));
         }},
        {"tags.Create",
         [=, this](auto& c) {
           in::CreateTagRequest r;
           r.set_label("new");
           return f(tags_svc_.Create(c, r));
         }},
        {"tags.GetTag",
         [=, this](auto& c) {
           in::GetTagRequest r;
           r.set_id(tag_);
           return f(tags_svc_.GetTag(c, r));
         }},
        {"tags.Update",
         [=, this](auto& c) {
           in::UpdateTagRequest r;
           r.set_id(tag_);
           r.set_input_type("select");
           return f(tags_svc_.Update(c, r));
         }},
        {"tags.Delete",
         [=, this](auto& c) {
           in::DeleteTagRequest r;
           r.set_id(tag_);
           return f(tags_svc_.Delete(c, r));
         }},
        {"systems.ForceDestroy",
         [=, this](auto& c) {
           in::ForceDestroySystemRequest r;
           r.set_id(failedSystem_);
           return f(systems_svc_.ForceDestroy(c, r));
         }},
        {"systems.ListAll", [=, this](auto& c) { return f(systems_svc_.ListAll(c, {})); }},
        {"systems.ListAllModels",
         [=, this](auto& c) { return f(systems_svc_.ListAllModels(c, {})); }},
        {"systems.GetDefaultConfigToml",
         [=, this](auto& c) { return f(systems_svc_.GetDefaultConfigToml(c, {})); }},
        {"systems.UpdateDefaultConfigToml",
         [=, this](auto& c) {
           in::UpdateDefaultConfigTomlRequest r;
           r.set_config_toml("a = 1");
           return f(systems_svc_.UpdateDefaultConfigToml(c, r));
         }},
    };
  }
  // Nothing the refused calls could have changed has changed.
  void expectUntouched() {
    EXPECT_EQ(one("SELECT status FROM users WHERE id = $1", {victim_}), "100");
    EXPECT_EQ(one("SELECT status FROM users WHERE id = $1", {locked_}), "-100");
    // Exactly the seeded plan, so a refused Create added none.
    EXPECT_EQ(count("SELECT count(*) FROM update_plans"), 1);
    EXPECT_EQ(one("SELECT status FROM update_plans WHERE id = $1", {plan_}), "100");
    // No build, delete or user job reached the enqueuer.
    EXPECT_TRUE(enqueuer_.calls().empty());
    EXPECT_EQ(one("SELECT status || ' ' || locked FROM images WHERE id = $1", {buildImage_}),
              "-1000 false");
    EXPECT_EQ(one("SELECT status FROM images WHERE id = $1", {deleteImage_}), "100");
    EXPECT_EQ(one("SELECT status || ' ' || text || ' ' || default_limit FROM instance_types "
                  "WHERE id = $1",
                  {type_}),
              "100 small 1");
    EXPECT_EQ(one("SELECT status || ' ' || input_type FROM tags WHERE id = $1", {tag_}),
              "100 text");
    EXPECT_EQ(count("SELECT count(*) FROM tags"), 1);
    EXPECT_EQ(one("SELECT status FROM systems WHERE id = $1", {failedSystem_}), "-1000");
    EXPECT_FALSE(std::filesystem::exists(templatePath_));
  }

  // Seeds one target per operation. The states set here are exactly the ones expectUntouched reads
  // back.
  void SetUp() override {
    victim_ = user("victim");
    locked_ = user("locked", dao::UserStatusLocked);
    auto plan = plans_.Create(dao::UpdatePlanJSON{.SchemaVersion = 1});
    ASSERT_TRUE(plan.ok());
    plan_ = *plan;
    buildImage_ = image("zul");
    exec("UPDATE images SET status = -1000, locked = false WHERE id = $1", {buildImage_});
    deleteImage_ = image("zul", "aws", "without cloud id");
    exec("UPDATE images SET status = 100, locked = true, cloud_identifier = NULL WHERE id = $1",
         {deleteImage_});
    type_ = instanceType("small", 1.0, 2);
    tag_ =
        one("INSERT INTO tags(label, input_type, required) VALUES ('team', 'text', true) "
            "RETURNING id");
    failedSystem_ = system({.owner = userId_,
                            .instanceType = type_,
                            .image = buildImage_,
                            .name = "failed",
                            .status = dao::SystemStatusFailed});
  }

  work::RecordingEnqueuer enqueuer_;
  // Takes the function's address, so every call reads the same static info.
  svc::BuildInfoService buildInfo_{&fixedInfo};
  svc::UserService users_svc_{users_, enqueuer_};
  svc::UpdateService updates_{plans_, images_, types_, {.azureEnabled = true, .awsEnabled = true}};
  // Daos with default SystemSettings back the tag and system services.
  dao::Daos daos_{db_, dao::SystemSettings{}};
  svc::ImageService images_svc_{images_, enqueuer_};
  svc::InstanceTypeService types_svc_{types_};
  svc::TagsService tags_svc_{db_, daos_.tag};
  TempDir dir_;
  // Declared after dir_ and before systems_svc_, because members initialise in declaration order.
  // The temporary directory must exist before the path is formed, and the path before the service
  // uses it.
  std::string templatePath_ = (dir_.path() / "config.toml").string();
  svc::SystemService systems_svc_{daos_, svc::ConfigTomlTemplate(templatePath_)};
  std::string victim_, locked_, plan_, buildImage_, deleteImage_, type_, tag_, failedSystem_;
};

TEST_F(RightsTest, NonAdministratorsAreRefusedEveryAdministratorOnlyOperation) {
  // A default Context has no caller, and its log line carries an empty userId.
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
      // A fresh capture per call ties each log check to that single call.
      LogCapture logs;
      EXPECT_EQ(call.run(r.ctx), "failed_precondition: Unauthorized") << r.who << " " << call.name;
      EXPECT_TRUE(logs.contains("\"message\":\"Forbidden\"")) << call.name;
      EXPECT_TRUE(logs.contains("\"operation\":\"admin\"")) << call.name;
      EXPECT_TRUE(logs.contains("\"userId\":\"" + r.loggedId + "\"")) << call.name;
    }
  }
  // Checked once after all refused runs, since any write by one call would still show here.
  expectUntouched();
}

// Run as administrator, a call may still fail for other reasons. Only the absence of
// "Unauthorized" is required, then the writes the calls made are checked.
TEST_F(RightsTest, AdministratorsPassEveryAdministratorOnlyOperation) {
  for (const auto& call : adminOnlyCalls()) {
    std::string answer = call.run(admin());
    // Cancel removes the plan, so Apply after it fails, but past the rights check.
    EXPECT_EQ(answer.find("Unauthorized"), std::string::npos) << call.name << ": " << answer;
  }
  EXPECT_EQ(one("SELECT status FROM users WHERE id = $1", {victim_}), "-100");
  EXPECT_EQ(one("SELECT status FROM users WHERE id = $1", {locked_}), "100");  // unlocked first
  EXPECT_EQ(count("SELECT count(*) FROM update_plans WHERE id = $1", {plan_}), 0);
  // The build image moved from -1000 to 200, and the delete image went to -199.
  EXPECT_EQ(one("SELECT status FROM images WHERE id = $1", {buildImage_}), "200");
  EXPECT_EQ(one("SELECT status FROM images WHERE id = $1", {deleteImage_}), "-199");
  EXPECT_EQ(one("SELECT status || ' ' || text || ' ' || default_limit FROM instance_types "
                "WHERE id = $1",
                {type_}),
            "100 renamed 3");
  EXPECT_EQ(one("SELECT status || ' ' || input_type FROM tags WHERE id = $1", {tag_}),
            "-100 select");
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE label = 'new'"), 1);
  // ForceDestroy moved the failed system to -199.
  EXPECT_EQ(one("SELECT status FROM systems WHERE id = $1", {failedSystem_}), "-199");
  EXPECT_TRUE(std::filesystem::exists(templatePath_));
}

// These operations need a caller but no administrator role.
TEST_F(RightsTest, OpenOperationsServeAPlainUser) {
  svc::AlertService alerts(db_, *redis_, alerts_);
  EXPECT_TRUE(alerts.List(plainUser(), {}).ok());
  EXPECT_TRUE(users_svc_.ApiKeys(plainUser(), {}).ok());
  EXPECT_TRUE(images_svc_.GetCreateFormData(plainUser(), {}).ok());
  EXPECT_TRUE(systems_svc_.GetCreateFormData(plainUser(), {}).ok());
  request::Context noCaller;
  EXPECT_EQ(failure(alerts.List(noCaller, {})), "failed_precondition: Unauthorized");
  EXPECT_EQ(failure(users_svc_.ApiKeys(noCaller, {})), "failed_precondition: Unauthorized");
  EXPECT_EQ(failure(systems_svc_.GetCreateFormData(noCaller, {})),
            "failed_precondition: Unauthorized");
}

// Each response field carries the matching BuildInfo value unchanged.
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
