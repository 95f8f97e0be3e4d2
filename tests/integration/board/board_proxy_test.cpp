#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/corvik_server/handlers/plain_handlers.h"
#include "tests/support/fake_http.h"

namespace corvik::testing {
namespace {

// The board listens on its fixed port, so each test has a loopback address of its own.
http::BufferedResponse call(const http::Handler& h, const std::string& method,
                            const std::string& target, const std::string& body = "") {
  http::Request r;
  r.method = method;
  r.target = target;
  r.rawPath = target.substr(0, target.find('?'));
  r.path = r.rawPath;
  r.host = "corvik.example.com";
  r.headers.set("Host", "corvik.example.com");
  r.headers.set("X-Corvik-Token", "secret-session-token");
  r.headers.set("Connection", "keep-alive");
  r.headers.set("X-Forwarded-For", "10.1.2.3");
  r.remoteAddr = "127.0.0.1:50000";
  r.body = body;
  http::BufferedResponse w;
  h(r, w);
  return w;
}

TEST(BoardProxyTest, ForwardsTheRequestAndCopiesTheAnswer) {
  FakeHttp board("127.0.0.61", 8050, [](const FakeRequest& r) {
    return FakeResponse{r.method == "POST" ? 201 : 200,
                        "board:" + r.target + ":" + r.body,
                        {{"Content-Type", "text/html"}, {"X-Board", "yes"}}};
  });
  http::Handler proxy = server::handlers::statsBoardHandler([] { return "127.0.0.61"; });

  auto w = call(proxy, "GET", "/board/x?y=1");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "board:/board/x?y=1:");
  EXPECT_EQ(w.headers().get("X-Board"), "yes");
  EXPECT_EQ(w.headers().get("Content-Type"), "text/html");

  auto posted = call(proxy, "POST", "/board/_dash-update-component", R"({"a":1})");
  EXPECT_EQ(posted.status(), 201);
  EXPECT_EQ(posted.body(), R"(board:/board/_dash-update-component:{"a":1})");

  auto seen = board.requests().at(0);
  EXPECT_EQ(seen.header("Host"), "corvik.example.com");
  EXPECT_EQ(seen.header("X-Corvik-Token"), "");  // the session token stays with the service
  EXPECT_EQ(seen.header("X-Forwarded-For"), "10.1.2.3, 127.0.0.1");
  EXPECT_NE(seen.header("Connection"), "keep-alive");
}

TEST(BoardProxyTest, UnreachableBoardIs502) {
  http::Handler proxy = server::handlers::statsBoardHandler([] { return "127.0.0.62"; });
  auto w = call(proxy, "GET", "/board/");
  EXPECT_EQ(w.status(), 502);
  EXPECT_TRUE(w.body().empty());
  EXPECT_EQ(server::handlers::statsBoardUrl("stats.internal"), "http://stats.internal:8050");
}

}  // namespace
}  // namespace corvik::testing
