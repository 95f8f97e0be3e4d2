// The system service behind the RPC transport, as a client sees it: JSON in and out, the HTTP
// status of each kind of answer.

#include <string>

#include "internal/corvik_server/http.h"
#include "tests/integration/services/services_fixture.h"
#include "twirp/twirp_server.h"

namespace corvik::testing {
namespace {

// Drives the system service's Twirp handler in-process with JSON POST requests made as a given
// user, then checks each answer's HTTP status and a fragment of its body. `call` builds the
// request, hands it to `server_`, and returns the status and body of a buffered response.
// `server_` wraps the fixture's `systems_` in a shared pointer whose deleter does nothing, so the
// fixture keeps ownership and the server must not outlive it. The single test pins the mapping.
// Refused starts and validation problems come back as 200, with an `error` object or a
// `validation_errors` list. Not-found, invalid-argument, failed-precondition and internal failures
// carry Twirp codes with 404, 400, 412 and 500.
class SystemServiceTransportTest : public ServicesTest {
 protected:
  struct Answer {
    int status;
    std::string body;
  };
  Answer call(const std::string& method, const std::string& body, const std::string& who) {
    http::Request req;
    req.method = "POST";
    req.path = "/twirp/ai.brisel.corvik.v2.SystemService/" + method;
    req.headers.set("Content-Type", "application/json");
    req.body = body;
    req.context = as(who);
    http::BufferedResponse w;
    server_->serveHTTP(req, w);
    return {w.status(), w.body()};
  }

  twirp::TwirpServerPtr server_ = rpc::v2::newSystemServiceServer(
      std::shared_ptr<services::v2::SystemService>(&systems_, [](auto*) {}));
};

TEST_F(SystemServiceTransportTest, EachKindOfAnswer) {
  std::string started = sys(dao::SystemStatusStarted);
  std::string stopped = sys(dao::SystemStatusStopped);
  std::string unknown = "00000000-0000-0000-0000-00000000abcd";
  struct Case {
    std::string method, body, who;
    int status;
    std::string bodyHas;
  } cases[] = {
      {"Start", R"({"id":")" + started + R"("})", owner, 200,
       R"("error":{"type":"precondition_failed","message":"Trying to start system which is not stopped"})"},
      {"Start", R"({"id":")" + started + R"("})", other, 412,
       R"({"code":"failed_precondition","msg":"Unauthorized"})"},
      {"Get", R"({"id":")" + unknown + R"("})", owner, 404,
       R"({"code":"not_found","msg":"Cannot find system with ID )" + unknown + R"("})"},
      {"FindByName", R"({"name":""})", owner, 400,
       R"({"code":"invalid_argument","msg":"Name must be set"})"},
      {"ExtendTimeout", R"({"id":")" + stopped + R"(","hours":0})", owner, 200,
       R"("validation_errors":[{"field":"hours","message":"Number of hours must be greater or equal to 1."}])"},
      {"Create",
       R"({"name":"x","image_id":")" + unknown + R"(","instance_type_id":")" + small +
           R"(","disk_size_gb":512,"idle_interval":60})",
       owner, 500, R"("code":"internal","msg":"cannot find image with id )" + unknown},
      {"Stop", R"({"id":")" + started + R"("})", owner, 200, R"("error":{)"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.method, c.body, c.who);
    EXPECT_EQ(a.status, c.status) << c.method << " " << a.body;
    EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << c.method << ": " << a.body;
  }
  EXPECT_EQ(queuedFor("stop_system", started), 1);
}

}  // namespace
}  // namespace corvik::testing
