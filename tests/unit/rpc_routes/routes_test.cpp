// Every route of both RPC interfaces, through the generated servers the wiring mounts. The paths
// come from the schema as the interface defines it (tests/unit/proto/api_schema.txt), not from the
// generated code, so a method the generator drops or misroutes fails here.

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "v2/image_service.twirp.h"
#include "v2/instance_type_service.twirp.h"
#include "v2/login_service.twirp.h"
#include "v2/system_service.twirp.h"
#include "v2/tag_service.twirp.h"
#include "v_internal/alert_service.twirp.h"
#include "v_internal/build_info_service.twirp.h"
#include "v_internal/config_service.twirp.h"
#include "v_internal/image_service.twirp.h"
#include "v_internal/instance_type_service.twirp.h"
#include "v_internal/login_service.twirp.h"
#include "v_internal/logs_service.twirp.h"
#include "v_internal/system_service.twirp.h"
#include "v_internal/tags_service.twirp.h"
#include "v_internal/update_service.twirp.h"
#include "v_internal/user_service.twirp.h"

namespace corvik::rpc {
namespace {

constexpr std::string_view kPublic = "ai.brisel.corvik.v2";
constexpr std::string_view kInternal = "api.brisel.corvik.internal";

struct Method {
  std::string service;  // "<package>.<Service>"
  std::string name;
};

// The "file", "service" and "rpc" lines of the schema transcription, in its order.
std::vector<Method> schemaMethods() {
  // The schema is found through the source-directory macro, so its location does not depend on the
  // directory the test binary runs in.
  const std::string path = std::string(CORVIK_SOURCE_DIR) + "/tests/unit/proto/api_schema.txt";
  std::ifstream in(path);
  // A missing file records a failure but does not stop the function. The loop then reads no lines
  // and an empty list comes back, which the count check in the test turns into a fatal failure.
  EXPECT_TRUE(in) << "cannot open " << path;
  std::vector<Method> methods;
  std::string line, package, service;
  // The first word of each line decides what it does. "file" lines set the package, "service"
  // lines set the current service, and "rpc" lines add a method under the package and service set
  // last. Any other line is ignored, and so is a blank line, whose head stays empty. For example,
  // "file f p.q", then "service S", then "rpc Get" gives {"p.q.S", "Get"}.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string head;
    words >> head;
    if (head == "file") {
      std::string file;
      // The word right after "file" is read and thrown away; only the word after it, the package,
      // is kept for the rpc lines that follow.
      words >> file >> package;
    } else if (head == "service") {
      words >> service;
    } else if (head == "rpc") {
      Method m;
      words >> m.name;
      // The qualified name uses whatever package and service were set last, so an rpc line must
      // come after its file and service lines to get the right key.
      m.service = package + "." + service;
      methods.push_back(m);
    }
  }
  return methods;
}

// The sixteen servers as the wiring builds them before the services exist: every operation answers
// "unimplemented" with a message naming itself, which shows which operation a path reached.
std::map<std::string, twirp::TwirpServerPtr> allServers() {
  std::map<std::string, twirp::TwirpServerPtr> s;
  // Keys take the form "<package>.<Service>", the same shape schemaMethods builds, so each schema
  // method finds its server by r.service. Public and internal services share short names such as
  // ImageService and SystemService, but the package part keeps their keys apart.
  auto add = [&](std::string_view pkg, std::string_view name, twirp::TwirpServerPtr server) {
    s[std::string(pkg) + "." + std::string(name)] = std::move(server);
  };
  // Each server is given nullptr as its implementation, which is what leaves every one of its
  // operations answering "unimplemented".
  add(kPublic, "ImageService", v2::newImageServiceServer(nullptr));
  add(kPublic, "InstanceTypeService", v2::newInstanceTypeServiceServer(nullptr));
  add(kPublic, "LoginService", v2::newLoginServiceServer(nullptr));
  add(kPublic, "SystemService", v2::newSystemServiceServer(nullptr));
  add(kPublic, "TagService", v2::newTagServiceServer(nullptr));
  add(kInternal, "AlertService", v_internal::newAlertServiceServer(nullptr));
  add(kInternal, "BuildInfoService", v_internal::newBuildInfoServiceServer(nullptr));
  add(kInternal, "ConfigService", v_internal::newConfigServiceServer(nullptr));
  add(kInternal, "ImageService", v_internal::newImageServiceServer(nullptr));
  add(kInternal, "InstanceTypeService", v_internal::newInstanceTypeServiceServer(nullptr));
  add(kInternal, "LoginService", v_internal::newLoginServiceServer(nullptr));
  add(kInternal, "LogsService", v_internal::newLogsServiceServer(nullptr));
  add(kInternal, "SystemService", v_internal::newSystemServiceServer(nullptr));
  add(kInternal, "TagsService", v_internal::newTagsServiceServer(nullptr));
  add(kInternal, "UpdateService", v_internal::newUpdateServiceServer(nullptr));
  add(kInternal, "UserService", v_internal::newUserServiceServer(nullptr));
  return s;
}

// The three parts of a response the tests compare: status code, Content-Type header and body
// bytes.
struct Answer {
  int status;
  std::string contentType;
  std::string body;
};

// The function builds a request from the given parts and runs it through serveHTTP into an
// in-memory response. An empty contentType sets no Content-Type header at all, which one refusal
// case relies on.
Answer call(const twirp::TwirpServer& server, std::string_view method, const std::string& path,
            std::string_view contentType, std::string body) {
  http::Request req;
  req.method = std::string(method);
  req.path = path;
  if (!contentType.empty()) req.headers.set("Content-Type", contentType);
  req.body = std::move(body);
  http::BufferedResponse w;
  server.serveHTTP(req, w);
  return {w.status(), w.headers().get("Content-Type"), w.body()};
}

// Builds the exact bad_route body a server should send. msg is pasted in unescaped, so callers
// pass it already JSON-escaped (the \" inside the raw strings). The meta value is the HTTP method
// and path joined by one space, for example "GET /twirp/p.S/Get".
std::string badRoute(std::string_view msg, std::string_view method, const std::string& path) {
  return "{\"code\":\"bad_route\",\"msg\":\"" + std::string(msg) +
         "\",\"meta\":{\"twirp_invalid_route\":\"" + std::string(method) + " " + path + "\"}}";
}

TEST(RpcRoutes, EveryPathReachesItsOperationAndRefusesWhatIsNotARoute) {
  auto servers = allServers();
  // Guards that allServers registered exactly 16 distinct keys; a duplicated key would leave
  // fewer.
  ASSERT_EQ(servers.size(), 16u);
  const std::vector<Method> methods = schemaMethods();
  // A fixed count makes a schema that failed to open or lost rpc lines fail here instead of
  // passing with fewer checks.
  ASSERT_EQ(methods.size(), 69u);
  std::set<std::string> serviceSeen;
  for (const Method& r : methods) {
    std::string prefix = "/twirp/" + r.service + "/";
    std::string path = prefix + r.name;
    SCOPED_TRACE(path);
    // Every schema service must have exactly one server. The ASSERT ends the test before
    // servers.at could throw on a missing key.
    ASSERT_EQ(servers.count(r.service), 1u);
    const twirp::TwirpServer& server = *servers.at(r.service);
    // The server's own prefix must equal the schema-derived one, including the trailing slash.
    EXPECT_EQ(server.pathPrefix(), prefix);
    // This is the body a null-implementation server gives for this method. Its msg names the
    // method, so a path routed to a neighbouring operation fails the comparison.
    std::string reached =
        R"({"code":"unimplemented","msg":")" + r.name + R"( is not implemented"})";

    // Both encodings reach the operation of the path's method (answered in JSON, as every error).
    for (auto [type, body] :
         {std::pair{"application/json", "{}"}, std::pair{"application/protobuf", ""},
          std::pair{"application/json; charset=utf-8", "{\"unknown\":1}"}}) {
      // Each of the three content types must give 501, the status of "unimplemented", with a JSON
      // error body. This holds even for the protobuf request, for a type with a charset parameter,
      // and for a body with an unknown field.
      Answer a = call(server, "POST", path, type, body);
      EXPECT_EQ(a.status, 501) << type;
      EXPECT_EQ(a.contentType, "application/json");
      EXPECT_EQ(a.body, reached) << type;
    }

    struct Refusal {
      std::string_view method;
      std::string path;
      std::string_view contentType;
      std::string body;
    };
    // Only the first letter of the method name is lowercased, so ".../Get" becomes ".../get". A
    // 404 for that path shows that method names match case-sensitively.
    std::string lower = prefix + r.name;
    // prefix.size() is the index of the first character of the method name.
    lower[prefix.size()] = static_cast<char>(std::tolower(lower[prefix.size()]));
    // The seven refusals are: two methods other than POST, two content types outside the accepted
    // ones, no Content-Type header, a trailing slash, and the lowercased name. Each row expects
    // the exact msg that names its cause.
    const Refusal refusals[] = {
        {"GET", path, "application/json",
         badRoute(R"(unsupported method \"GET\" (only POST is allowed))", "GET", path)},
        {"PUT", path, "application/json",
         badRoute(R"(unsupported method \"PUT\" (only POST is allowed))", "PUT", path)},
        {"POST", path, "text/plain",
         badRoute(R"(unexpected Content-Type: \"text/plain\")", "POST", path)},
        {"POST", path, "application/x-protobuf",
         badRoute(R"(unexpected Content-Type: \"application/x-protobuf\")", "POST", path)},
        {"POST", path, "", badRoute(R"(unexpected Content-Type: \"\")", "POST", path)},
        {"POST", path + "/", "application/json",
         badRoute(R"(no handler for path \")" + path + R"(/\")", "POST", path + "/")},
        {"POST", lower, "application/json",
         badRoute(R"(no handler for path \")" + lower + R"(\")", "POST", lower)},
    };
    // Every refusal sends "{}" as the body, so only the method, path and content type differ
    // between rows.
    for (const auto& f : refusals) {
      Answer a = call(server, f.method, f.path, f.contentType, "{}");
      EXPECT_EQ(a.status, 404) << f.method << " " << f.path << " " << f.contentType;
      EXPECT_EQ(a.contentType, "application/json");
      EXPECT_EQ(a.body, f.body);
    }

    // Once per service: a method it does not have, and its bare prefix.
    if (serviceSeen.insert(r.service).second) {
      // The bare prefix, with no method name after it, must be refused just like an unknown name.
      for (const std::string& other : {prefix + "NoSuchMethod", prefix}) {
        Answer a = call(server, "POST", other, "application/json", "{}");
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.body, badRoute(R"(no handler for path \")" + other + R"(\")", "POST", other));
      }
    }
  }
  // Every one of the 16 servers must have had at least one rpc line in the schema; otherwise it
  // was never probed.
  EXPECT_EQ(serviceSeen.size(), 16u);
}

// Paths that only begin or extend another method's path, or name another service's method, are
// separate routes or none.
TEST(RpcRoutes, SimilarPathsStaySeparate) {
  auto servers = allServers();
  const auto& systems = *servers.at("ai.brisel.corvik.v2.SystemService");
  std::string prefix = "/twirp/ai.brisel.corvik.v2.SystemService/";
  // List is a prefix of ListStorageSystems, yet each path must reach its own operation, as the msg
  // naming each one shows.
  EXPECT_EQ(call(systems, "POST", prefix + "List", "application/json", "{}").body,
            R"({"code":"unimplemented","msg":"List is not implemented"})");
  EXPECT_EQ(call(systems, "POST", prefix + "ListStorageSystems", "application/json", "{}").body,
            R"({"code":"unimplemented","msg":"ListStorageSystems is not implemented"})");
  EXPECT_EQ(call(systems, "POST", prefix + "GetCUConsumptionInfo", "application/json", "{}").body,
            R"({"code":"unimplemented","msg":"GetCUConsumptionInfo is not implemented"})");
  // A prefix of a real name ("ListStorage", "Lis") and a name this server lacks must not fall
  // through to a nearby route.
  for (std::string bad :
       {prefix + "ListStorage", prefix + "FindImagesByProductAndVersion", prefix + "Lis"}) {
    EXPECT_EQ(call(systems, "POST", bad, "application/json", "{}").status, 404) << bad;
  }
  // The internal and public services of one name are different servers.
  const auto& internalSystems = *servers.at("api.brisel.corvik.internal.SystemService");
  // The public path sent to the internal SystemService gets 404, because that server's prefix
  // carries the internal package.
  EXPECT_EQ(call(internalSystems, "POST", prefix + "List", "application/json", "{}").status, 404);
}

// An implementation overrides the operations it has; the others keep answering "unimplemented".
// The operation sees the caller that the layers in front of the transport put into the context.
TEST(RpcRoutes, OverriddenOperationsAnswerAndTheRestStayUnimplemented) {
  // Only Get and ExtendTimeout are overridden; every other operation falls back to the generated
  // "unimplemented" answer.
  class Systems final : public v2::SystemService {
   public:
    twirp::Result<v2::SystemDetailsResponse> Get(const twirp::Context& ctx,
                                                 const v2::SystemDetailsRequest& req) override {
      v2::SystemDetailsResponse resp;
      // Copying the request id into the response shows the JSON body was decoded. The name comes
      // from the context's caller, or "nobody" if there is none, so "Ada" in the output shows the
      // context reached the operation.
      resp.mutable_system()->set_id(req.id());
      resp.mutable_system()->set_name(ctx.caller() ? ctx.caller()->name : "nobody");
      return resp;
    }
    // Neither a response nor an error.
    twirp::Result<v2::ExtendIdleTimeoutResponse> ExtendTimeout(
        const twirp::Context&, const v2::ExtendIdleTimeoutRequest&) override {
      // An empty Result, holding neither a response nor an error.
      return {};
    }
  };
  auto server = v2::newSystemServiceServer(std::make_shared<Systems>());
  const std::string prefix = "/twirp/ai.brisel.corvik.v2.SystemService/";

  http::Request req;
  req.method = "POST";
  req.path = prefix + "Get";
  req.headers.set("Content-Type", "application/json");
  req.body = R"({"id":"s-1"})";
  // The caller is put on the request's context directly, standing in for the layers that run
  // before serveHTTP.
  req.context.setCaller(request::Caller{.id = "u-1", .name = "Ada"});
  http::BufferedResponse w;
  server->serveHTTP(req, w);
  EXPECT_EQ(w.status(), 200);
  // The body is searched for the two fields as a substring instead of being compared whole.
  EXPECT_NE(w.body().find(R"("id":"s-1","name":"Ada")"), std::string::npos) << w.body();

  // FindByName answers the same message as Get but is a separate operation.
  EXPECT_EQ(call(*server, "POST", prefix + "FindByName", "application/json", "{}").body,
            R"({"code":"unimplemented","msg":"FindByName is not implemented"})");
  // The server turns ExtendTimeout's empty Result into an "internal" error whose msg names both
  // the response type and the operation.
  EXPECT_EQ(
      call(*server, "POST", prefix + "ExtendTimeout", "application/json", "{}").body,
      R"({"code":"internal","msg":"received a nil *ExtendIdleTimeoutResponse and nil error while calling )"
      R"(ExtendTimeout. nil responses are not supported"})");
}

}  // namespace
}  // namespace corvik::rpc
