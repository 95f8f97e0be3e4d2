#include "internal/corvik_server/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/corvik_server/cors.h"

namespace corvik::http {
namespace {

Handler tag(std::string name) {
  return [name](Request& r, ResponseWriter& w) {
    w.header().set("X-Route", name);
    w.write(r.path);
  };
}

BufferedResponse call(const Handler& h, std::string method, std::string path,
                      std::vector<Headers::Field> headers = {}) {
  Request r;
  r.method = std::move(method);
  size_t q = path.find('?');
  r.path = path.substr(0, q);
  r.rawPath = r.path;
  if (q != std::string::npos) r.rawQuery = path.substr(q + 1);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  BufferedResponse w;
  h(r, w);
  return w;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("/twirp/ai.brisel.corvik.v2.SystemService/", tag("system"));
    router_.handle("/logs/", stripPrefix("/logs/", tag("logs")));
    router_.handle("/clients/python/dist/", stripPrefix("/clients/python/", tag("python")));
    router_.handle("/", tag("web"));
  }
  Router router_;
};

TEST_F(RouterTest, LongestPrefixWinsAndPrefixesAreStripped) {
  struct Case {
    std::string path, route, seenPath;
  } cases[] = {
      {"/twirp/ai.brisel.corvik.v2.SystemService/Start", "system",
       "/twirp/ai.brisel.corvik.v2.SystemService/Start"},
      // A service nobody registered falls through to the browser client.
      {"/twirp/ai.brisel.corvik.v2.NoSuchService/Start", "web",
       "/twirp/ai.brisel.corvik.v2.NoSuchService/Start"},
      {"/logs/abc-123", "logs", "abc-123"},
      {"/clients/python/dist/corvik.whl", "python", "dist/corvik.whl"},
      {"/", "web", "/"},
      {"/some/page", "web", "/some/page"},
  };
  for (const auto& c : cases) {
    auto w = call(router_.handler(), "POST", c.path);
    EXPECT_EQ(w.headers().get("X-Route"), c.route) << c.path;
    EXPECT_EQ(w.body(), c.seenPath) << c.path;
  }
}

TEST_F(RouterTest, RedirectsUncleanPathsAndSubtreeRoots) {
  struct Case {
    std::string path, location;
  } cases[] = {
      {"/logs", "/logs/"},
      {"/a//b", "/a/b"},
      {"/logs/../x", "/x"},
      {"/x/./y/?q=1", "/x/y/?q=1"},
  };
  for (const auto& c : cases) {
    auto w = call(router_.handler(), "GET", c.path);
    EXPECT_EQ(w.status(), 301) << c.path;
    EXPECT_EQ(w.headers().get("Location"), c.location) << c.path;
  }
}

TEST_F(RouterTest, RedirectsStayOnThisSiteAndTheirLinkIsEscaped) {
  // "GET /%5cevil.example/x/.." decodes to this path; "/\\evil.example" would be read by a
  // browser as "//evil.example".
  auto w = call(router_.handler(), "GET", "/\\evil.example/x/..");
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.headers().get("Location"), "/%5Cevil.example");
  EXPECT_EQ(w.body(), "<a href=\"/%5Cevil.example\">Moved Permanently</a>.\n\n");

  auto q = call(router_.handler(), "GET", "/a//b?x=\"><script>&y='");
  EXPECT_EQ(q.headers().get("Location"), "/a/b?x=\"><script>&y='");
  EXPECT_EQ(q.body(),
            "<a href=\"/a/b?x=&#34;&gt;&lt;script&gt;&amp;y=&#39;\">Moved Permanently</a>.\n\n");
}

TEST(RouterBlocking, OnlyRedirectsNotFoundAndNonBlockingRoutesNeverBlock) {
  Router router;
  router.handle("/twirp/", tag("rpc"));
  router.handle("/files/", tag("files"), Blocking::kNever);
  struct Case {
    std::string path;
    bool neverBlocks;
  } cases[] = {
      {"/twirp/x", false},
      {"/files/a.js", true},
      {"/files", true},             // redirect to "/files/"
      {"/twirp/../files/a", true},  // unclean: redirect
      {"/nowhere", true},           // 404
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    r.path = c.path;
    EXPECT_EQ(router.neverBlocks(r), c.neverBlocks) << c.path;
  }
}

TEST(StripPrefix, PathWithoutThePrefixIsNotFound) {
  auto w = call(stripPrefix("/ssh-keys/", tag("keys")), "GET", "/other");
  EXPECT_EQ(w.status(), 404);
}

TEST(Cors, PreflightIsAnsweredWithoutReachingTheRoute) {
  auto h = withCors(tag("inner"));
  auto w = call(h, "OPTIONS", "/twirp/x",
                {{"Origin", "https://example.org"},
                 {"Access-Control-Request-Method", "post"},
                 {"Access-Control-Request-Headers", "content-type, x-corvik-token"}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().get("X-Route"), "");
  EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.headers().get("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(w.headers().get("Access-Control-Allow-Headers"), "Content-Type, X-Corvik-Token");
  EXPECT_EQ(w.headers().get("Access-Control-Allow-Credentials"), "");
  EXPECT_EQ(w.headers().get("Access-Control-Max-Age"), "");

  // A method outside the list gets no permission.
  auto bad = call(h, "OPTIONS", "/x",
                  {{"Origin", "https://example.org"}, {"Access-Control-Request-Method", "TRACE"}});
  EXPECT_EQ(bad.headers().get("Access-Control-Allow-Origin"), "");
}

TEST(Cors, ActualRequestsPassWithTheOriginHeader) {
  auto h = withCors(tag("inner"));
  auto w = call(h, "POST", "/x", {{"Origin", "https://example.org"}});
  EXPECT_EQ(w.headers().get("X-Route"), "inner");
  EXPECT_EQ(w.headers().get("Access-Control-Allow-Origin"), "*");
  auto noOrigin = call(h, "POST", "/x");
  EXPECT_EQ(noOrigin.headers().get("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(noOrigin.headers().get("X-Route"), "inner");
}

}  // namespace
}  // namespace corvik::http

#include "internal/corvik_server/handlers/plain_handlers.h"

namespace corvik::server::handlers {
namespace {

TEST(WebclientRouting, PageAddressesReachTheIndexAndDistFilesAtAnyDepth) {
  struct Case {
    std::string path, routed;
  } cases[] = {
      {"/", "/dist/"},
      {"/systems/42", "/dist/"},
      {"/dist/app.bundle.738b99086e1101c6b0bf.js", "dist/app.bundle.738b99086e1101c6b0bf.js"},
      {"/admin/users/dist/images/favico.png", "dist/images/favico.png"},
      {"/assets/favico.png", "/dist/"},
      {"/distant", "distant"},
      {"/dist/index.html", "dist/index.html"},
      {"/a/dist/b/dist/c.js", "dist/c.js"},
  };
  for (const auto& c : cases) EXPECT_EQ(routeWebclientPath(c.path), c.routed) << c.path;
}

}  // namespace
}  // namespace corvik::server::handlers
