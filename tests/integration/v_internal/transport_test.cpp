#include <gtest/gtest.h>

#include "internal/corvik_server/http.h"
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

// Every method of the four services through the RPC transport, as a plain user and then as an
// administrator: the user is refused each administrator-only method with 412 and nothing else.
class TransportTest : public InternalServiceTest {
 protected:
  struct Answer {
    int status;
    std::string body;
  };
  Answer post(const twirp::TwirpServer& server, const std::string& method, const std::string& body,
              const request::Context& ctx) {
    http::Request req;
    req.method = "POST";
    req.path = server.pathPrefix() + method;
    req.headers.set("Content-Type", "application/json");
    req.body = body;
    req.context = ctx;
    http::BufferedResponse w;
    server.serveHTTP(req, w);
    return {w.status(), w.body()};
  }

  work::RecordingEnqueuer enqueuer_;
  twirp::TwirpServerPtr alerts_svc_ =
      in::newAlertServiceServer(std::make_shared<svc::AlertService>(db_, *redis_, alerts_));
  twirp::TwirpServerPtr buildInfo_ =
      in::newBuildInfoServiceServer(std::make_shared<svc::BuildInfoService>());
  twirp::TwirpServerPtr users_svc_ =
      in::newUserServiceServer(std::make_shared<svc::UserService>(users_, enqueuer_));
  twirp::TwirpServerPtr updates_ = in::newUpdateServiceServer(std::make_shared<svc::UpdateService>(
      plans_, images_, types_,
      svc::UpdateServiceOptions{.azureEnabled = true, .awsEnabled = true}));
};

TEST_F(TransportTest, EveryMethodForAUserAndForAnAdministrator) {
  std::string victim = user("victim");
  std::string locked = user("locked", dao::UserStatusLocked);
  std::string alert =
      one("INSERT INTO alerts(\"user\", severity, message) VALUES ($1, 200, 'x') "
          "RETURNING id",
          {userId_});
  std::string cancelled = *plans_.Create(dao::UpdatePlanJSON{});
  std::string applied = *plans_.Create(dao::UpdatePlanJSON{});
  auto idBody = [](const std::string& id) { return R"({"id":")" + id + R"("})"; };

  struct Call {
    const twirp::TwirpServer* server;
    const char* method;
    std::string body;
    bool adminOnly;
  } calls[] = {
      {alerts_svc_.get(), "List", "{}", false},
      {alerts_svc_.get(), "Dismiss", idBody(alert), false},
      {buildInfo_.get(), "BuildInfo", "{}", true},
      {users_svc_.get(), "ListAll", "{}", true},
      {users_svc_.get(), "Get", idBody(victim), true},
      {users_svc_.get(), "Update", idBody(victim), true},
      {users_svc_.get(), "Lock", idBody(victim), true},
      {users_svc_.get(), "Unlock", idBody(victim), true},
      {users_svc_.get(), "Delete", idBody(locked), true},
      {users_svc_.get(), "ApiKeys", "{}", false},
      {updates_.get(), "Create", R"({"updateJSON":"{\"schemaVersion\":1}"})", true},
      {updates_.get(), "Get", idBody(cancelled), true},
      {updates_.get(), "Cancel", idBody(cancelled), true},
      {updates_.get(), "Apply", idBody(applied), true},
  };
  for (const auto& c : calls) {
    Answer a = post(*c.server, c.method, c.body, plainUser());
    if (c.adminOnly) {
      EXPECT_EQ(a.status, 412) << c.method;
      EXPECT_EQ(a.body, R"({"code":"failed_precondition","msg":"Unauthorized"})") << c.method;
    } else {
      EXPECT_EQ(a.status, 200) << c.method << ": " << a.body;
    }
  }
  EXPECT_EQ(one("SELECT status FROM users WHERE id = $1", {locked}), "-100");
  EXPECT_EQ(count("SELECT count(*) FROM update_plans WHERE status = 100"), 2);

  for (const auto& c : calls) {
    Answer a = post(*c.server, c.method, c.body, admin());
    EXPECT_EQ(a.status, 200) << c.method << ": " << a.body;
  }
  EXPECT_EQ(one("SELECT status FROM users WHERE id = $1", {locked}), "-999");
  EXPECT_EQ(enqueuer_.calls().size(), 1u);
  EXPECT_EQ(one("SELECT status FROM update_plans WHERE id = $1", {applied}), "200");
  EXPECT_EQ(count("SELECT count(*) FROM update_plans WHERE id = $1", {cancelled}), 0);

  // A second dismissal reaches the caller as an internal error with the failure's text.
  Answer again = post(*alerts_svc_, "Dismiss", idBody(alert), admin());
  EXPECT_EQ(again.status, 500);
  EXPECT_NE(again.body.find("insert did not return 1 row as expected"), std::string::npos);
}

// The catalogue, tags and system services through the transport, in the same two passes.
TEST_F(TransportTest, CatalogueTagsAndSystemMethodsForAUserAndForAnAdministrator) {
  dao::Daos daos(db_, dao::SystemSettings{});
  TempDir dir;
  auto images = in::newImageServiceServer(std::make_shared<svc::ImageService>(images_, enqueuer_));
  auto types = in::newInstanceTypeServiceServer(std::make_shared<svc::InstanceTypeService>(types_));
  auto tags = in::newTagsServiceServer(std::make_shared<svc::TagsService>(db_, daos.tag));
  auto systems = in::newSystemServiceServer(std::make_shared<svc::SystemService>(
      daos, svc::ConfigTomlTemplate((dir.path() / "config.toml").string())));

  std::string img = image("zul");
  exec("UPDATE images SET status = -1000 WHERE id = $1", {img});
  std::string type = instanceType("small", 1.0, 2);
  std::string tag =
      one("INSERT INTO tags(label, input_type, required) VALUES ('team', 'text', "
          "false) RETURNING id");
  std::string failed = system({.owner = userId_,
                               .instanceType = type,
                               .image = img,
                               .name = "broken",
                               .status = dao::SystemStatusFailed});
  auto idBody = [](const std::string& id) { return R"({"id":")" + id + R"("})"; };

  struct Call {
    const twirp::TwirpServer* server;
    const char* method;
    std::string body;
    bool adminOnly;
  } calls[] = {
      {images.get(), "GetCreateFormData", "{}", false},
      {images.get(), "ListAll", R"({"cloud":"aws"})", true},
      {images.get(), "Lock", idBody(img), true},
      {images.get(), "Unlock", idBody(img), true},
      {images.get(), "Build", idBody(img), true},
      {types.get(), "Get", idBody(type), true},
      {types.get(), "ListAll", R"({"cloud":"aws"})", true},
      {types.get(), "Lock", idBody(type), true},
      {types.get(), "Unlock", idBody(type), true},
      {types.get(), "Update", R"({"id":")" + type + R"(","text":"medium","defaultLimit":2})", true},
      {tags.get(), "Create", R"({"label":"cost","inputType":"text"})", true},
      {tags.get(), "GetTag", idBody(tag), true},
      {tags.get(), "Update", R"({"id":")" + tag + R"(","inputType":"select"})", true},
      {tags.get(), "Delete", idBody(tag), true},
      {systems.get(), "GetCreateFormData", R"({"cloud":"aws"})", false},
      {systems.get(), "GetScaleFormData", idBody(failed), false},  // the caller owns it
      {systems.get(), "ForceDestroy", idBody(failed), true},
      {systems.get(), "ListAll", "{}", true},
      {systems.get(), "ListAllModels", "{}", true},
      {systems.get(), "UpdateDefaultConfigToml", R"({"configToml":"a = 1\n"})", true},
      {systems.get(), "GetDefaultConfigToml", "{}", true},
  };
  for (const auto& c : calls) {
    Answer a = post(*c.server, c.method, c.body, plainUser());
    if (c.adminOnly) {
      EXPECT_EQ(a.status, 412) << c.method;
      EXPECT_EQ(a.body, R"({"code":"failed_precondition","msg":"Unauthorized"})") << c.method;
    } else {
      EXPECT_EQ(a.status, 200) << c.method << ": " << a.body;
    }
  }
  EXPECT_EQ(one("SELECT status FROM images WHERE id = $1", {img}), "-1000");
  EXPECT_EQ(one("SELECT text FROM instance_types WHERE id = $1", {type}), "small");
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE status = 100"), 1);
  EXPECT_EQ(one("SELECT status FROM systems WHERE id = $1", {failed}), "-1000");

  std::string last;
  for (const auto& c : calls) {
    Answer a = post(*c.server, c.method, c.body, admin());
    EXPECT_EQ(a.status, 200) << c.method << ": " << a.body;
    last = a.body;
  }
  EXPECT_EQ(last, R"({"config_toml":"a = 1\n"})");
  EXPECT_EQ(one("SELECT status FROM images WHERE id = $1", {img}), "200");
  EXPECT_EQ(one("SELECT text || ' ' || default_limit FROM instance_types WHERE id = $1", {type}),
            "medium 2");
  EXPECT_EQ(one("SELECT input_type || ' ' || status FROM tags WHERE id = $1", {tag}),
            "select -100");
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE label = 'cost'"), 1);
  EXPECT_EQ(one("SELECT status FROM systems WHERE id = $1", {failed}), "-199");

  // Failures the service passes up reach the caller as internal errors with their text.
  Answer build = post(*images, "Build", idBody(img), admin());
  EXPECT_EQ(build.status, 500);
  EXPECT_NE(build.body.find(R"("code":"internal","msg":"cannot build image with status 200")"),
            std::string::npos)
      << build.body;
  Answer badToml = post(*systems, "UpdateDefaultConfigToml", R"({"configToml":"key ="})", admin());
  EXPECT_EQ(badToml.status, 500);
  EXPECT_NE(badToml.body.find(R"("code":"internal")"), std::string::npos);
}

}  // namespace
}  // namespace corvik::testing
