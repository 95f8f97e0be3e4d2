// The code that protoc-gen-corvik writes for a schema file, used as the service's own is: a schema
// file at the import root, with two services, in a namespace given to the plugin.

#include <gtest/gtest.h>

#include "twirptest.twirp.h"

namespace corvik::twirptest::rpc {
namespace {

// Status and body of a buffered reply, so a case can check both together.
struct Answer {
  int status;
  std::string body;
};

// Sends a POST with a JSON content type and, by default, the body "{}", then serves it at once
// into a BufferedResponse. No caller is set on the request context.
Answer call(const twirp::TwirpServer& server, const std::string& path, std::string body = "{}") {
  http::Request req;
  req.method = "POST";
  req.path = path;
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  http::BufferedResponse w;
  server.serveHTTP(req, w);
  return {w.status(), w.body()};
}

// Implements one of the three methods.
class ListOnly final : public EchoService {
 public:
  twirp::Result<ListResponse> List(const twirp::Context& ctx, const ListRequest& req) override {
    ListResponse resp;
    // With no caller on the context, value_or falls back to a default Caller and uses its id. For
    // the request below, "aws" plus caller "u-1" gives "aws for u-1".
    resp.add_items()->set_name(req.cloud() + " for " + ctx.caller().value_or(request::Caller{}).id);
    resp.set_total(7);
    return resp;
  }
};

TEST(GeneratedService, OverriddenOperationsAnswerAndTheOthersAreUnimplemented) {
  auto server = newEchoServiceServer(std::make_shared<ListOnly>());
  EXPECT_EQ(server->pathPrefix(), "/twirp/corvik.twirptest.EchoService/");

  http::Request req;
  req.method = "POST";
  req.path = "/twirp/corvik.twirptest.EchoService/List";
  req.headers.set("Content-Type", "application/json");
  req.body = R"({"cloud":"aws"})";
  // The caller set on the request context is what the handler reads from ctx.caller().
  req.context.setCaller(request::Caller{.id = "u-1"});
  http::BufferedResponse w;
  server->serveHTTP(req, w);
  EXPECT_EQ(w.status(), 200);
  // Both the reply's total and the item's size are quoted, and the item's unset size still appears
  // as "0".
  EXPECT_EQ(w.body(), R"({"items":[{"name":"aws for u-1","size":"0"}],"total":"7"})");

  struct Case {
    std::string method;
    std::string body;
  };
  // ListOnly overrides only List, so these two methods answer 501 with an unimplemented error
  // naming the method.
  const Case unimplemented[] = {
      {"Echo", R"({"code":"unimplemented","msg":"Echo is not implemented"})"},
      {"ListStorage", R"({"code":"unimplemented","msg":"ListStorage is not implemented"})"},
  };
  for (const Case& c : unimplemented) {
    Answer a = call(*server, "/twirp/corvik.twirptest.EchoService/" + c.method);
    EXPECT_EQ(a.status, 501) << c.method;
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(GeneratedService, EveryServiceOfTheFileHasItsFactory) {
  std::vector<std::string> seen;
  auto hooks = std::make_shared<twirp::ServerHooks>();
  // Runs once a request has been matched to a method. Returning nullopt lets handling go on, so
  // the 501 replies below still come from the methods.
  hooks->requestRouted = [&](twirp::Context& ctx) -> std::optional<twirp::Error> {
    seen.push_back(ctx.serviceName() + "/" + ctx.methodName());
    return std::nullopt;
  };
  // Both servers take a null implementation and share one hooks object, so seen collects routes
  // from both.
  auto echo = newEchoServiceServer(nullptr, hooks);
  auto other = newOtherServiceServer(nullptr, hooks);
  EXPECT_EQ(other->pathPrefix(), "/twirp/corvik.twirptest.OtherService/");

  Answer get = call(*other, "/twirp/corvik.twirptest.OtherService/Get");
  EXPECT_EQ(get.status, 501);
  EXPECT_EQ(get.body, R"({"code":"unimplemented","msg":"Get is not implemented"})");
  EXPECT_EQ(call(*echo, "/twirp/corvik.twirptest.EchoService/Echo").status, 501);
  // Each server answers its own service's methods only.
  EXPECT_EQ(call(*other, "/twirp/corvik.twirptest.OtherService/Echo").status, 404);
  EXPECT_EQ(call(*echo, "/twirp/corvik.twirptest.EchoService/Get").status, 404);
  // Only two entries appear, in call order, because the two 404 requests never reach
  // requestRouted.
  EXPECT_EQ(seen, (std::vector<std::string>{"OtherService/Get", "EchoService/Echo"}));
}

}  // namespace
}  // namespace corvik::twirptest::rpc
