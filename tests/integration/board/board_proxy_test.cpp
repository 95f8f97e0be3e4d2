#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/corvik_server/handlers/plain_handlers.h"
#include "internal/corvik_server/router.h"
#include "tests/support/fake_http.h"
#include "tests/support/stream_peer.h"
#include "tests/unit/corvik_server/served.h"

namespace corvik::testing {
namespace {

// The board listens on its fixed port, so each test has a loopback address of its own.
http::BufferedResponse call(const http::Handler& h, const std::string& method,
                            const std::string& target, const std::string& body = "") {
  http::Request r;
  r.method = method;
  r.target = target;
  r.rawPath = target.substr(0, target.find('?'));
  if (target.find('?') != std::string::npos) r.rawQuery = target.substr(target.find('?') + 1);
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

// The proxy behind the real serving loop, mounted as the service mounts it.
struct ServedProxy {
  explicit ServedProxy(std::string boardHost) {
    router.handle("/board/", server::handlers::statsBoardHandler([boardHost] { return boardHost; }),
                  http::Blocking::kMay, http::Body::kStreamed);
    served = std::make_unique<server::Served>(router.handler(), [this] {
      server::ServerOptions o;
      o.streamsBody = [this](const http::Request& r) { return router.streamsBody(r); };
      return o;
    }());
  }
  int port() const { return served->port(); }
  http::Router router;
  std::unique_ptr<server::Served> served;
};

std::string boardRequest(const std::string& method, const std::string& target,
                         const std::string& framing) {
  return method + " " + target +
         " HTTP/1.1\r\nHost: corvik.example.com\r\nX-Corvik-Token: secret-session-token\r\n"
         "X-Forwarded-For: 10.1.2.3\r\nConnection: keep-alive, X-Client-Hop\r\n"
         "X-Client-Hop: 1\r\nX-Dash: kept\r\n" +
         framing + "\r\n";
}

TEST(BoardProxyTest, ThroughTheServingLoopBothBodiesAndHeadersPassBothWays) {
  StreamingBoard board("127.0.0.63");
  ServedProxy proxy("127.0.0.63");
  struct Case {
    std::string method;
    std::string target;
    uint64_t bytes;
    bool chunked;
  };
  const Case cases[] = {
      {"GET", "/board/x?y=1", 0, false},
      {"POST", "/board/_dash-update-component", 100, false},
      {"PUT", "/board/upload", 3 * 1024 * 1024 + 5, true},
      {"POST", "/board/upload", 3 * 1024 * 1024 + 5, false},
  };
  StreamClient c(proxy.port());  // every request on one connection
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    std::string framing = k.chunked     ? "Transfer-Encoding: chunked\r\n"
                          : k.bytes > 0 ? "Content-Length: " + std::to_string(k.bytes) + "\r\n"
                                        : "";
    ASSERT_TRUE(c.send(boardRequest(k.method, k.target, framing)));
    if (k.bytes > 0 || k.chunked) {
      ASSERT_TRUE(c.sendPattern(k.bytes, k.chunked));
    }
    ReceivedMessage m = c.read();
    ASSERT_TRUE(m.complete);
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.text, k.method + " " + k.target + " " + PatternHash::of(k.bytes).text());
    EXPECT_EQ(m.header("X-Board"), "yes");
    EXPECT_FALSE(m.has("X-Hop"));  // named hop-by-hop by the board's Connection header

    ReceivedMessage seen = board.requests().back();
    EXPECT_EQ(seen.header("Host"), "corvik.example.com");
    EXPECT_FALSE(seen.has("X-Corvik-Token"));  // the session token stays with the service
    EXPECT_EQ(seen.header("X-Forwarded-For"), "10.1.2.3, 127.0.0.1");
    EXPECT_EQ(seen.header("X-Dash"), "kept");
    EXPECT_FALSE(seen.has("X-Client-Hop"));
    EXPECT_FALSE(seen.has("Expect"));
    EXPECT_FALSE(seen.has("User-Agent"));
    EXPECT_EQ(seen.has("Content-Type"), false);  // none was sent, none is made up
    // The client's framing is kept: a known length is passed on, a chunked body stays chunked.
    EXPECT_EQ(seen.header("Transfer-Encoding"), k.chunked ? "chunked" : "");
    EXPECT_EQ(seen.header("Content-Length"),
              k.chunked || (k.bytes == 0 && k.method == "GET") ? "" : std::to_string(k.bytes));
  }

  // An absolute-form target: the board gets the path and query, not the whole URL.
  ASSERT_TRUE(c.send(boardRequest("GET", "http://corvik.example.com/board/abs?y=2", "")));
  ReceivedMessage absolute = c.read();
  EXPECT_EQ(absolute.status, 200);
  EXPECT_EQ(absolute.text, "GET /board/abs?y=2 " + PatternHash::of(0).text());

  // HEAD: the board's head, with the length of the body it does not send.
  ASSERT_TRUE(c.send(boardRequest("HEAD", "/board/x", "")));
  ReceivedMessage head = c.read(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(std::string("HEAD /board/x ").size() +
                                                          PatternHash::of(0).text().size()));
  ASSERT_TRUE(c.send(boardRequest("GET", "/board/after-head", "")));
  EXPECT_EQ(c.read().text, "GET /board/after-head " + PatternHash::of(0).text());
}

TEST(BoardProxyTest, ThroughTheServingLoopAnswersStreamDownInEitherFraming) {
  StreamingBoard board("127.0.0.64");
  ServedProxy proxy("127.0.0.64");
  const uint64_t size = 5 * 1024 * 1024 + 3;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    StreamClient c(proxy.port());
    ASSERT_TRUE(c.send(boardRequest(
        "GET", "/board/download?bytes=" + std::to_string(size) + (chunked ? "&chunked=1" : ""),
        "")));
    ReceivedMessage m = c.read();
    ASSERT_TRUE(m.complete);
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.body.text(), PatternHash::of(size).text());
    EXPECT_EQ(m.header("Content-Length"), chunked ? "" : std::to_string(size));
  }
}

TEST(BoardProxyTest, ThroughTheServingLoopFailuresBeforeAndAfterTheHead) {
  StreamingBoard board("127.0.0.65");
  ServedProxy proxy("127.0.0.65");
  {
    // The board stops half way: the client must not take the rest for a whole answer.
    StreamClient c(proxy.port());
    ASSERT_TRUE(c.send(boardRequest("GET", "/board/cut?bytes=4000000", "")));
    ReceivedMessage m = c.read();
    EXPECT_EQ(m.status, 200);
    EXPECT_FALSE(m.complete);
    EXPECT_LT(m.body.bytes, 4000000u);
  }
  {
    // No board: 502 with an empty body, and the upload it never read closes the connection.
    ServedProxy nowhere("127.0.0.66");
    StreamClient c(nowhere.port());
    ASSERT_TRUE(c.send(boardRequest("POST", "/board/x", "Content-Length: 3000000\r\n")));
    std::thread sender([&] { c.sendPattern(3000000, false); });
    ReceivedMessage m = c.read();
    EXPECT_EQ(m.status, 502);
    EXPECT_TRUE(m.complete);
    EXPECT_EQ(m.body.bytes, 0u);
    EXPECT_EQ(m.header("Connection"), "close");
    sender.join();
  }
  {
    // Pipelined requests behind a 502: each is answered, or the answer that ends the connection
    // says so, so the client knows to send the rest again.
    ServedProxy nowhere("127.0.0.66");
    StreamClient c(nowhere.port());
    ASSERT_TRUE(c.send(boardRequest("GET", "/board/a", "") + boardRequest("GET", "/board/b", "") +
                       boardRequest("POST", "/board/c", "Content-Length: 2\r\n") + "xy"));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      ReceivedMessage m = c.read();
      ASSERT_TRUE(m.complete);
      EXPECT_EQ(m.status, 502);
      if (m.header("Connection") == "close") {
        EXPECT_TRUE(c.closedByPeer());
        break;
      }
    }
  }
}

}  // namespace
}  // namespace corvik::testing
