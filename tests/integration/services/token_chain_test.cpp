// The public services as a client reaches them: JSON over the RPC transport behind the request
// authentication, with the session tokens of a user, another user and an administrator.

#include <string>

#include "internal/auth/auth_handler.h"
#include "internal/auth/token.h"
#include "internal/corvik_server/http.h"
#include "internal/corvik_server/router.h"
#include "tests/integration/services/services_fixture.h"
#include "twirp/twirp_server.h"
#include "v2/image_service.twirp.h"
#include "v2/instance_type_service.twirp.h"
#include "v2/system_service.twirp.h"
#include "v2/tag_service.twirp.h"

namespace corvik::testing {
namespace {

// Drives the public services end to end through an HTTP router. Each twirp server is mounted under
// its path prefix behind the token-checking handler, and call builds a JSON POST with an optional
// session token, runs it through the chain, and reads back the status, the body and the renewed
// token header. The services are the fixture's own objects, lent to the servers through borrowed,
// whose shared_ptr deleter does nothing, so the fixture must outlive the router. One table test
// covers each method with no token, the owner, another user and an administrator, checking the
// HTTP status, a substring of the body, and that every authenticated answer carries a fresh token.
template <typename T>
std::shared_ptr<T> borrowed(T& t) {
  return std::shared_ptr<T>(&t, [](T*) {});
}

class TokenChainTest : public ServicesTest {
 protected:
  // The base setup runs first, before daos_ is dereferenced for the user store.
  void SetUp() override {
    ServicesTest::SetUp();
    auto mount = [&](twirp::TwirpServerPtr s) {
      std::string prefix = s->pathPrefix();
      // Every request to a service passes through the auth handler, which checks the token with
      // tokens_ and looks the user up through daos_->user before the twirp handler sees it.
      router_.handle(prefix, auth::corvikAuthHandler(twirp::asHandler(std::move(s)),
                                                     {.tokens = &tokens_, .users = &daos_->user}));
    };
    mount(rpc::v2::newSystemServiceServer(borrowed(systems_)));
    mount(rpc::v2::newImageServiceServer(borrowed(images_)));
    mount(rpc::v2::newInstanceTypeServiceServer(borrowed(types_)));
    mount(rpc::v2::newTagServiceServer(borrowed(tags_)));
    chain_ = router_.handler();
  }

  struct Answer {
    int status;
    std::string body;
    std::string freshToken;
  };
  // An empty who sends no token header at all; otherwise a token freshly generated for that user
  // id is sent. The fresh token is read back from the same header on the response.
  Answer call(const std::string& path, const std::string& body, const std::string& who) {
    http::Request req;
    req.method = "POST";
    req.path = "/twirp/ai.brisel.corvik.v2." + path;
    req.headers.set("Content-Type", "application/json");
    if (!who.empty()) req.headers.set(auth::kTokenHeader, *tokens_.GenerateJwtToken(who));
    req.body = body;
    http::BufferedResponse w;
    chain_(req, w);
    return {w.status(), w.body(), w.headers().get(auth::kTokenHeader)};
  }

  // Issues every token used in call, and the same instance is handed to the auth handler, so
  // tokens made here are accepted there.
  auth::SessionTokens tokens_{[] { return std::string(40, 's'); }, timing::systemClock()};
  http::Router router_;
  http::Handler chain_;
};

// Refusals of rights arrive as HTTP 412, unknown ids as 404 and an empty name as 400, while
// refusals by state or field come back as a 200 whose body carries the message.
TEST_F(TokenChainTest, EveryMethodForItsCallers) {
  std::string started = sys(dao::SystemStatusStarted);
  std::string stopped = sys(dao::SystemStatusStopped);
  std::string unknown = "00000000-0000-4000-8000-00000000abcd";
  auto id = [](const std::string& s) { return R"({"id":")" + s + R"("})"; };
  struct Case {
    std::string path, body, who;
    int status;
    std::string bodyHas;
  };
  const Case cases[] = {
      // Without a token nothing is reached.
      {"SystemService/List", "{}", "", 401, ""},
      // Lookups and listings.
      {"SystemService/List", "{}", owner, 200, started},
      {"SystemService/List", "{}", other, 200, R"("systems":[])"},
      {"SystemService/Get", id(started), owner, 200, started},
      {"SystemService/Get", id(started), other, 412, R"("msg":"Unauthorized")"},
      {"SystemService/Get", id(started), admin, 200, started},
      {"SystemService/Get", id(unknown), owner, 404, R"("code":"not_found")"},
      {"SystemService/FindByName", R"({"name":""})", owner, 400, "Name must be set"},
      {"SystemService/ListStorageSystems", "{}", owner, 200, ""},
      {"SystemService/GetCUConsumptionInfo", "{}", owner, 200, ""},
      // Changes: the owner or an administrator, never another user.
      {"SystemService/Start", id(stopped), other, 412, "Unauthorized"},
      {"SystemService/Start", id(started), owner, 200,
       "Trying to start system which is not stopped"},
      {"SystemService/Reboot", id(started), other, 412, "Unauthorized"},
      {"SystemService/RestartZul", id(started), other, 412, "Unauthorized"},
      {"SystemService/Fail", id(started), other, 412, "Unauthorized"},
      {"SystemService/Scale", id(started), other, 412, "Unauthorized"},
      {"SystemService/Destroy", id(started), other, 412, "Unauthorized"},
      {"SystemService/RefreshIdleTimeout", id(started), other, 412, "Unauthorized"},
      {"SystemService/ExtendTimeout", R"({"id":")" + stopped + R"(","hours":0})", owner, 200,
       "Number of hours must be greater or equal to 1."},
      {"SystemService/EditIdleTimeoutInterval", id(started), other, 412, "Unauthorized"},
      {"SystemService/UpdateConfigToml", id(started), other, 412, "Unauthorized"},
      {"SystemService/Create",
       R"({"name":"Bad Name!","image_id":")" + zulImage + R"(","instance_type_id":")" + small +
           R"(","disk_size_gb":512,"idle_interval":60})",
       owner, 200, R"("validation_errors")"},
      {"SystemService/Stop", id(started), admin, 200, ""},
      // Catalogue.
      {"ImageService/List", R"({"cloud":"aws"})", owner, 200, ""},
      {"ImageService/FindImagesByProductAndVersion",
       R"({"cloud":"aws","product":"zul","version":"1.0"})", owner, 200, ""},
      {"InstanceTypeService/List", R"({"cloud":"aws"})", owner, 200, ""},
      {"InstanceTypeService/FindByText", R"({"cloud":"aws","text":"small"})", owner, 200, ""},
      {"TagService/List", "{}", owner, 200, ""},
  };
  for (const Case& c : cases) {
    Answer a = call(c.path, c.body, c.who);
    EXPECT_EQ(a.status, c.status) << c.path << " as " << c.who << ": " << a.body;
    // An empty bodyHas always matches, so those cases check only the status.
    EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << c.path << ": " << a.body;
    if (!c.who.empty()) {
      EXPECT_FALSE(a.freshToken.empty()) << c.path;
    }
  }
  // The administrator's Stop of the started system is the only accepted change in the table, and
  // it queued one stop job.
  EXPECT_EQ(queuedFor("stop_system", started), 1);
}

}  // namespace
}  // namespace corvik::testing
