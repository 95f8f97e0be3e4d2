/*
 * Drives a real Server end to end over TCP. Each test wraps a handler in Served, writes hand-made
 * HTTP/1.1 bytes through RawConnection, and checks status lines, headers, bodies and whether the
 * peer closed. Pipelined requests on one connection check that each response ends exactly where
 * the next one begins. Gate and std::promise order the test thread against handlers blocked on
 * other threads, so that shutdown and concurrency tests can see a handler while it runs. The last
 * tests use Server directly to check listen and shutdown without a serving thread.
 */
#include "internal/corvik_server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/raw_client.h"
#include "tests/unit/corvik_server/served.h"

namespace corvik::server {
namespace {

using ::testing::HasSubstr;
using testing::RawConnection;
using testing::simpleRequest;
using ::testing::StartsWith;

// The handler echoes the method, decoded path, raw query, decoded x parameter, Host, x-test header
// and body in one line, so a single string comparison checks how the whole request was parsed.
http::Handler echo() {
  return [](http::Request& r, http::ResponseWriter& w) {
    w.header().set("Content-Type", "text/plain");
    w.write(r.method + " " + r.path + " q=" + r.rawQuery + " x=" + r.queryParam("x") +
            " host=" + r.host + " h=" + r.headers.get("x-test") + " body=" + r.body);
  };
}

TEST(ServerTest, ServesSeveralRequestsOnOneKeepAliveConnection) {
  std::string remote;
  // remote is written on a server thread. The test reads it only after all three responses
  // arrived, and each response comes after its handler ran.
  Served s([&](http::Request& r, http::ResponseWriter& w) {
    remote = r.remoteAddr;
    echo()(r, w);
  });
  RawConnection c(s.port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    // %20 in the path decodes to a space, and + in the query value x decodes to a space too ("x=1
    // 2"), while rawQuery keeps "x=1+2&y=3" as sent. Three rounds on one socket check keep-alive.
    ASSERT_TRUE(c.send(simpleRequest("GET", "/a%20b/c?x=1+2&y=3", "X-Test: v\r\n")));
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "GET /a b/c q=x=1+2&y=3 x=1 2 host=localhost h=v body=");
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_THAT(r->header("Date"), HasSubstr(" GMT"));
    // A kept-alive HTTP/1.1 response is expected to carry no Connection header at all.
    EXPECT_FALSE(r->has("Connection"));
  }
  EXPECT_THAT(remote, StartsWith("127.0.0.1:"));
}

TEST(ServerTest, HeadGetsTheHeadOfGetWithoutBody) {
  Served s([](http::Request&, http::ResponseWriter& w) { w.write("twelve bytes"); });
  RawConnection c(s.port());
  // Pipelined: any body bytes after the HEAD response would spoil the following response.
  ASSERT_TRUE(c.send(simpleRequest("HEAD", "/") + simpleRequest("GET", "/")));
  // head=true reads only the head: the response announces Content-Length 12 but must carry no body
  // bytes.
  auto head = c.read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "12");
  auto get = c.read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(get->body, "twelve bytes");
  // The handler set no Content-Type, so this is the value the server is expected to supply for a
  // written text body.
  EXPECT_EQ(get->header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ServerTest, AcceptsChunkedRequestBodies) {
  Served s(echo());
  RawConnection c(s.port());
  ASSERT_TRUE(
      c.send("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /up q= x= host=h h= body=hello world");
}

TEST(ServerTest, AnswersContinueBeforeTheBody) {
  Served s(echo());
  RawConnection c(s.port());
  ASSERT_TRUE(
      c.send("PUT /p HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The 100 Continue interim answer must come before the client sends the 4 body bytes; read
  // returns it as a message of its own.
  auto cont = c.read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->statusLine, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.send("data"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT /p q= x= host=h h= body=data");
}

TEST(ServerTest, RejectsRequestsPastTheBoundsAndMalformedOnes) {
  ServerOptions small;
  small.maxBodyBytes = 1024;
  small.maxHeaderBytes = 2048;
  Served s(echo(), small);
  struct Case {
    std::string name, request;
    int status;
  };
  // In the chunked case, 0x400 = 1024 bytes exactly fill maxBodyBytes, and the next 1-byte chunk
  // makes 1025. So the bound applies to the sum of the chunks, not to each chunk. The 4096-byte
  // header value passes maxHeaderBytes of 2048.
  const Case cases[] = {
      {"declared body too large", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1025\r\n\r\n",
       413},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("400\r\n") +
           std::string(1024, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n",
       413},
      {"headers too large", simpleRequest("GET", "/", "X-Big: " + std::string(4096, 'b') + "\r\n"),
       431},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"garbage", "THIS IS NOT HTTP\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
  };
  for (const Case& tc : cases) {
    // Every case uses a fresh connection, because every rejection is expected to close it.
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(tc.request)) << tc.name;
    auto r = c.read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->header("Connection"), "close") << tc.name;
    EXPECT_TRUE(c.closedByPeer()) << tc.name;
  }
  // Just inside the bound.
  RawConnection c(s.port());
  // A Content-Length of 1024 equals maxBodyBytes and is served, so the bound is inclusive.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1024\r\n\r\n" +
                     std::string(1024, 'z')));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ServerTest, DefaultBodyLimitIs32MiB) {
  EXPECT_EQ(kMaxBodyBytes, 32u * 1024 * 1024);
  Served s(echo());
  RawConnection c(s.port());
  // 33554433 is 32 MiB plus one byte, one past kMaxBodyBytes.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 33554433\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

TEST(ServerTest, ConnectionCloseAndHttp10) {
  Served s([](http::Request&, http::ResponseWriter& w) { w.write("x"); });
  {
    RawConnection c(s.port());
    // Three cases follow: an explicit close, HTTP/1.0 that closes by default, and HTTP/1.0 that
    // asks to stay open.
    ASSERT_TRUE(c.send(simpleRequest("GET", "/", "Connection: close\r\n")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawConnection c(s.port());
    // This HTTP/1.0 request has no Host header and is still served, unlike the HTTP/1.1 request
    // without Host that got 400 above.
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "x");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawConnection c(s.port());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      auto r = c.read();
      ASSERT_TRUE(r);
      // An HTTP/1.0 client that asks for keep-alive gets the header back, and the second round
      // shows the connection stayed open.
      EXPECT_EQ(r->header("Connection"), "keep-alive");
      EXPECT_EQ(r->body, "x");
    }
  }
}

TEST(ServerTest, HandlerMayCloseTheConnection) {
  Served s([](http::Request&, http::ResponseWriter& w) {
    w.header().set("Connection", "close");
    w.write("bye");
  });
  RawConnection c(s.port());
  ASSERT_TRUE(c.send(simpleRequest("GET", "/")));
  auto r = c.read();
  ASSERT_TRUE(r);
  // The handler already set Connection: close, so the server must not add a second one.
  EXPECT_EQ(r->count("Connection"), 1u);
  EXPECT_TRUE(c.closedByPeer());
}

TEST(ServerTest, LargeResponsesAreStreamed) {
  // The body is over three times kStreamThreshold and is written in 1000-byte pieces. Without a
  // Content-Length it can only go out chunked; with one, it goes out as is.
  const std::string big(3 * kStreamThreshold + 17, 'q');
  Served s([&](http::Request& r, http::ResponseWriter& w) {
    // Only /length announces the length ahead of the writes.
    if (r.path == "/length") w.header().set("Content-Length", std::to_string(big.size()));
    for (size_t i = 0; i < big.size(); i += 1000) w.write(std::string_view(big).substr(i, 1000));
  });
  RawConnection c(s.port());
  ASSERT_TRUE(c.send(simpleRequest("GET", "/chunked")));
  auto chunked = c.read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked->body, big);
  // The connection stays usable after a streamed response.
  ASSERT_TRUE(c.send(simpleRequest("GET", "/length")));
  auto sized = c.read();
  ASSERT_TRUE(sized);
  EXPECT_FALSE(sized->has("Transfer-Encoding"));
  EXPECT_EQ(sized->header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(sized->body, big);
}

// A body handed over whole (an embedded file, an encoded answer) goes out from where it is, on the
// I/O thread and from the pool alike; bytes written around it keep their order, and the framing
// holds for the next request, also when the socket takes a large body only in part at first.
TEST(ServerTest, BodiesHandedOverWholeGoOutIntact) {
  // 8 MiB of letters whose pattern changes with position, so any dropped, repeated or reordered
  // bytes change the comparison. It is static, so the bytes handed to writeShared stay alive
  // beyond the request.
  static const std::string large = [] {
    std::string s(8 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    return s;
  }();
  static const std::string small = "a small shared body";
  ServerOptions o;
  // Paths under /io/ are declared never blocking, which is what the cases use to run on the I/O
  // thread; /pool/ paths are not declared so.
  o.neverBlocks = [](const http::Request& r) { return r.path.rfind("/io/", 0) == 0; };
  Served s(
      [](http::Request& r, http::ResponseWriter& w) {
        // Keeps what follows the second slash: "/pool/owned-then-more" gives "owned-then-more".
        std::string how = r.path.substr(r.path.find('/', 1) + 1);
        if (how == "shared") w.writeShared(large);
        if (how == "shared-small") w.writeShared(small);
        if (how == "owned") w.writeOwned(large);
        if (how == "shared-then-more") {
          w.writeShared(small);
          w.write("+more");
        }
        if (how == "owned-then-more") {
          w.writeOwned(small);
          w.write("+more");
        }
        if (how == "more-then-shared") {
          w.write("more+");
          w.writeShared(small);
        }
      },
      o);
  const std::pair<std::string, std::string> cases[] = {
      {"shared", large},
      {"shared-small", small},
      {"owned", large},
      {"shared-then-more", small + "+more"},
      {"owned-then-more", small + "+more"},
      {"more-then-shared", "more+" + small},
  };
  // Each way of handing over a body is tried from both kinds of path.
  for (const char* where : {"/io/", "/pool/"}) {
    for (const auto& [how, body] : cases) {
      std::string path = where + how;
      RawConnection c(s.port());
      // Not pipelined: the socket then takes what it can straight from the handler's thread.
      ASSERT_TRUE(c.send(simpleRequest("GET", path)));
      auto got = c.read();
      ASSERT_TRUE(got) << path;
      EXPECT_EQ(got->header("Content-Length"), std::to_string(body.size())) << path;
      EXPECT_TRUE(got->body == body) << path << ": " << got->body.size() << " bytes";
      // The HEAD of the same path must give the same Content-Length without its body. The
      // pipelined GET behind it shows that no body bytes were left on the connection.
      ASSERT_TRUE(c.send(simpleRequest("HEAD", path) + simpleRequest("GET", "/io/shared-small")));
      auto head = c.read(/*head=*/true);
      ASSERT_TRUE(head) << path;
      EXPECT_EQ(head->header("Content-Length"), std::to_string(body.size())) << path;
      auto next = c.read();
      ASSERT_TRUE(next) << path;
      EXPECT_EQ(next->body, small) << path;
    }
  }
}

TEST(ServerTest, FlushSendsWhileTheHandlerRuns) {
  Gate gate;
  Served s([&](http::Request&, http::ResponseWriter& w) {
    w.write("first");
    w.flush();
    gate.wait();
    w.write("second");
  });
  RawConnection c(s.port());
  ASSERT_TRUE(c.send(simpleRequest("GET", "/")));
  std::string early;
  // Reads until the first chunk shows up: 5 is the hex length of "first". Flushing before any
  // length is known forces chunked framing.
  while (early.find("5\r\nfirst\r\n") == std::string::npos) {
    std::string more = c.readSome();
    ASSERT_FALSE(more.empty()) << early;
    early += more;
  }
  EXPECT_THAT(early, HasSubstr("Transfer-Encoding: chunked"));
  gate.open();
  // After the gate opens, the rest is expected to arrive as one read: the 6-byte chunk, then the
  // zero chunk that ends the body.
  EXPECT_EQ(c.readSome(), "6\r\nsecond\r\n0\r\n\r\n");
}

TEST(ServerTest, HandlerAnnouncingTooLittleIsCutAndTheConnectionClosed) {
  Served s([](http::Request&, http::ResponseWriter& w) {
    // The handler announces 4 bytes and writes 8. Only the first 4 are expected on the wire, and
    // then a close, since the surplus cannot be framed.
    w.header().set("Content-Length", "4");
    w.flush();
    w.write("12345678");
  });
  RawConnection c(s.port());
  ASSERT_TRUE(c.send(simpleRequest("GET", "/")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1234");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(ServerTest, ThrowingHandlerGets500AndOthersGoOn) {
  Served s([](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/throw") {
      // "partial" is written but never flushed, and the expected body is only the 500 text. So
      // unsent handler output is discarded when the handler throws.
      w.write("partial");
      throw std::runtime_error("boom");
    }
    w.write("fine");
  });
  RawConnection c(s.port());
  ASSERT_TRUE(c.send(simpleRequest("GET", "/throw")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
  EXPECT_TRUE(c.closedByPeer());

  // A new connection shows that one throwing handler did not stop the server.
  RawConnection next(s.port());
  ASSERT_TRUE(next.send(simpleRequest("GET", "/")));
  auto ok = next.read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
}

TEST(ServerTest, StatusWithoutBodyAndHandlerSetHeaders) {
  Served s([](http::Request& r, http::ResponseWriter& w) {
    w.header().add("Set-Cookie", "a=1");
    w.header().add("Set-Cookie", "b=2");
    // 204 and 304 carry no body. The write after them is dropped, and both Set-Cookie values added
    // with add() must appear.
    w.writeHeader(r.path == "/204" ? 204 : 304);
    w.write("ignored");
  });
  RawConnection c(s.port());
  for (const char* path : {"/204", "/304"}) {
    ASSERT_TRUE(c.send(simpleRequest("GET", path)));
    auto r = c.read();
    ASSERT_TRUE(r) << path;
    EXPECT_FALSE(r->has("Content-Length")) << path;
    EXPECT_EQ(r->count("Set-Cookie"), 2u);
  }
  // Nothing of the ignored bodies is left on the connection.
  ASSERT_TRUE(c.send(simpleRequest("GET", "/204")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
}

TEST(ServerTest, BlockedHandlersAndSlowClientsDoNotStopOtherRequests) {
  ServerOptions opts;
  // One I/O thread and four handler threads: three blocked handlers take three of the four, and
  // the slow client's half-sent head must not hold up the single I/O thread.
  opts.ioThreads = 1;
  opts.handlerThreads = 4;
  Gate gate;
  Served s(
      [&](http::Request& r, http::ResponseWriter& w) {
        if (r.path == "/block") gate.wait();
        w.write("done " + r.path);
      },
      opts);
  std::vector<RawConnection> blocked;
  for (int i = 0; i < 3; ++i) {
    blocked.emplace_back(s.port());
    ASSERT_TRUE(blocked.back().send(simpleRequest("GET", "/block")));
  }
  RawConnection slow(s.port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHo"));  // and then nothing for a while

  RawConnection c(s.port());
  ASSERT_TRUE(c.send(simpleRequest("GET", "/free")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /free");

  // Sends the rest of the Host header, which completes the slow request begun earlier.
  ASSERT_TRUE(slow.send("st: h\r\n\r\n"));
  auto rs = slow.read();
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->body, "done /slow");

  gate.open();
  for (auto& b : blocked) {
    auto rb = b.read();
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->body, "done /block");
  }
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForRequestsUnderWay) {
  Gate gate;
  // entered tells the test that the /wait handler is running, so shutdown starts with a request
  // under way.
  std::promise<void> entered;
  Served s([&](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/wait") {
      entered.set_value();
      gate.wait();
    }
    w.write("finished " + r.path);
  });
  RawConnection idle(s.port());
  ASSERT_TRUE(idle.send(simpleRequest("GET", "/")));
  ASSERT_TRUE(idle.read());
  RawConnection busy(s.port());
  ASSERT_TRUE(busy.send(simpleRequest("GET", "/wait")));
  entered.get_future().wait();

  auto shutdown =
      std::async(std::launch::async, [&] { return s.server().shutdown(std::chrono::seconds(5)); });
  EXPECT_TRUE(idle.closedByPeer());
  // 100 ms later shutdown is still waiting, because the /wait handler is held at the gate.
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // No new connections once the shutdown began.
  RawConnection late(s.port(), testing::scaledLimit(std::chrono::seconds(2)));
  // A late connection may fail at connect, at send or at read; any of these counts.
  EXPECT_TRUE(!late.connected() || !late.send(simpleRequest("GET", "/")) || !late.read());

  gate.open();
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished /wait");
  // A response finished during shutdown carries Connection: close.
  EXPECT_EQ(r->header("Connection"), "close");
  Status st = shutdown.get();
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(s.server().connectionCount(), 0u);
  // Tells Served's destructor that the server is already shut down, so it only joins the serving
  // thread.
  s.stopped();
}

TEST(ServerTest, ShutdownFailsWhenRequestsOutlastTheDeadline) {
  Gate gate;
  std::promise<void> entered;
  Served s([&](http::Request&, http::ResponseWriter& w) {
    entered.set_value();
    gate.wait();
    w.write("late");
  });
  RawConnection busy(s.port());
  ASSERT_TRUE(busy.send(simpleRequest("GET", "/")));
  entered.get_future().wait();
  // The 100 ms deadline passes while the handler waits at the gate, so shutdown reports failure.
  Status st = s.server().shutdown(std::chrono::milliseconds(100));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  gate.open();
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
  // Once the handler has finished, a second shutdown succeeds.
  EXPECT_TRUE(s.server().shutdown(std::chrono::seconds(5)).ok());
  s.stopped();
}

TEST(ServerTest, ShutdownBeforeServingAndListenErrors) {
  Server first({}, echo());
  ASSERT_TRUE(first.listen().ok());
  ServerOptions same;
  // second asks for the port first already holds, so its bind must fail.
  same.port = first.port();
  Server second(same, echo());
  Status st = second.listen();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "listen tcp :" + std::to_string(first.port()) + ": bind: address already in use");

  // Shut down before serve(): serve() then returns at once.
  EXPECT_TRUE(first.shutdown(std::chrono::seconds(1)).ok());
  // Runs on the test thread, so the test would hang here if serve did not return.
  first.serve();
  Server third({}, echo());
  // A server that never listened can be shut down, and listen afterwards fails.
  EXPECT_TRUE(third.shutdown(std::chrono::seconds(1)).ok());
  EXPECT_FALSE(third.listen().ok());
}

TEST(ServerTest, BadTlsFilesFailListen) {
  ServerOptions o;
  // Missing certificate and key files make listen fail; the error names the certificate path.
  o.certFile = "/nonexistent/cert.pem";
  o.keyFile = "/nonexistent/key.pem";
  Server s(o, echo());
  Status st = s.listen();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(),
              HasSubstr("cannot load certificate file \"/nonexistent/cert.pem\""));
}

}  // namespace
}  // namespace corvik::server
