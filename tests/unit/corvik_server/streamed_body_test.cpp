// Request bodies read by the handler as they arrive, on the routes that ask for it; every other
// route keeps the whole, bounded body.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/corvik_server/body_pipe.h"
#include "internal/corvik_server/router.h"
#include "tests/support/stream_peer.h"
#include "tests/support/wait.h"
#include "tests/unit/corvik_server/served.h"

namespace corvik::server {
namespace {

using testing::PatternHash;
using testing::ReceivedMessage;
using testing::StreamClient;
using namespace std::chrono_literals;

constexpr size_t kWholeLimit = 64 * 1024;

// Reads the body, whichever way it comes, and answers with its hash, or with the failure.
struct BodyOutcome {
  std::mutex mu;
  std::string error;
  int started = 0;
  int calls = 0;
};

http::Handler hashingHandler(BodyOutcome& outcome) {
  return [&outcome](http::Request& r, http::ResponseWriter& w) {
    {
      std::lock_guard lock(outcome.mu);
      ++outcome.started;
    }
    PatternHash h;
    std::string error;
    if (r.bodyReader) {
      char buf[16 * 1024];
      for (;;) {
        Result<size_t> n = r.bodyReader->read(buf, sizeof buf);
        if (!n) {
          error = n.error().text();
          break;
        }
        if (*n == 0) break;
        h.add(std::string_view(buf, *n));
      }
    } else {
      h.add(r.body);
    }
    {
      std::lock_guard lock(outcome.mu);
      outcome.error = error;
      ++outcome.calls;
    }
    w.write((r.bodyReader ? "streamed " : "whole ") + h.text());
  };
}

// "/stream/" streams its body, "/whole/" gets it whole within kWholeLimit.
struct Routes {
  explicit Routes(http::Handler streamed, http::Handler whole = nullptr) {
    router.handle("/stream/", std::move(streamed), http::Blocking::kMay, http::Body::kStreamed);
    if (whole) router.handle("/whole/", std::move(whole));
  }
  ServerOptions options() const {
    ServerOptions o;
    o.maxBodyBytes = kWholeLimit;
    o.streamsBody = [this](const http::Request& r) { return router.streamsBody(r); };
    return o;
  }
  http::Router router;
};

std::string postHead(const std::string& path, bool chunked, uint64_t length,
                     const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra +
         (chunked ? "Transfer-Encoding: chunked\r\n"
                  : "Content-Length: " + std::to_string(length) + "\r\n") +
         "\r\n";
}

TEST(StreamedBodyTest, StreamedRoutesTakeAnyBodyWholeRoutesKeepTheirBound) {
  BodyOutcome outcome;
  Routes routes(hashingHandler(outcome), hashingHandler(outcome));
  Served s(routes.router.handler(), routes.options());
  const uint64_t size = 3 * 1024 * 1024 + 17;  // far past the whole routes' bound
  const std::string expected = PatternHash::of(size).text();

  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    StreamClient c(s.port());
    // Three on one connection: the streamed body must end exactly where the next request begins.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c.send(postHead("/stream/x", chunked, size)));
      ASSERT_TRUE(c.sendPattern(size, chunked));
      ReceivedMessage m = c.read();
      ASSERT_TRUE(m.complete);
      EXPECT_EQ(m.status, 200);
      EXPECT_EQ(m.text, "streamed " + expected);
      EXPECT_FALSE(m.has("Connection"));
    }
    // A small body on a whole route, pipelined behind an empty streamed one.
    ASSERT_TRUE(c.send("GET /stream/empty HTTP/1.1\r\nHost: localhost\r\n\r\n" +
                       postHead("/whole/x", false, 5) + "hello"));
    EXPECT_EQ(c.read().text, "streamed " + PatternHash::of(0).text());
    PatternHash hello;
    hello.add("hello");
    EXPECT_EQ(c.read().text, "whole " + hello.text());

    // The same large body on a whole route is refused as before.
    StreamClient refused(s.port());
    ASSERT_TRUE(refused.send(postHead("/whole/x", chunked, size)));
    refused.sendPattern(size, chunked);  // the server may close before it all went out
    ReceivedMessage m = refused.read();
    EXPECT_EQ(m.status, 413);
  }
  std::lock_guard lock(outcome.mu);
  EXPECT_EQ(outcome.error, "");
}

TEST(StreamedBodyTest, AHandlerThatDoesNotReadHoldsTheClientBackNotTheServer) {
  Gate gate;
  std::shared_ptr<http::BodyReader> reader;
  std::mutex mu;
  BodyOutcome outcome;
  http::Handler hashing = hashingHandler(outcome);
  Routes routes([&](http::Request& r, http::ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      reader = r.bodyReader;
    }
    gate.wait();
    hashing(r, w);
  });
  Served s(routes.router.handler(), routes.options());
  const uint64_t size = 16 * 1024 * 1024;

  StreamClient c(s.port());
  ASSERT_TRUE(c.send(postHead("/stream/slow", true, 0)));
  std::thread sender([&] { c.sendPattern(size, true); });

  auto pipe = [&]() -> BodyPipe* {
    std::lock_guard lock(mu);
    return dynamic_cast<BodyPipe*>(reader.get());
  };
  ASSERT_TRUE(testing::eventually([&] { return pipe() && pipe()->queued() >= kMaxQueuedBodyBytes; },
                                  10s, 5ms));
  // Full, the queue stays within one read of its bound while the client keeps trying to send.
  size_t most = 0;
  for (int i = 0; i < 50; ++i) {
    most = std::max(most, pipe()->queued());
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_LE(most, kMaxQueuedBodyBytes + 128 * 1024);

  gate.open();
  ReceivedMessage m = c.read();
  sender.join();
  EXPECT_EQ(m.text, "streamed " + PatternHash::of(size).text());
}

TEST(StreamedBodyTest, AnAnswerBeforeTheEndOfTheBodyClosesTheConnection) {
  std::atomic<int> calls{0};
  Routes routes([&](http::Request&, http::ResponseWriter& w) {
    ++calls;
    w.writeHeader(502);
  });
  Served s(routes.router.handler(), routes.options());
  for (bool chunked : {false, true}) {
    StreamClient c(s.port());
    // What follows in the unread body looks like a request; it must never be served as one.
    std::string smuggled = "GET /stream/smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_TRUE(c.send(postHead("/stream/x", chunked, 4 * 1024 * 1024)));
    std::thread sender([&] {
      // Never the whole body: a chunk of 1 MiB, or the Content-Length, is left short.
      if (chunked) {
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", smuggled.size());
        c.send(size + smuggled + "\r\n100000\r\n");
      } else {
        c.send(smuggled);
      }
      c.sendPattern(512 * 1024, false);
    });
    ReceivedMessage m = c.read();
    EXPECT_EQ(m.status, 502);
    EXPECT_EQ(m.header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
    sender.join();
  }
  EXPECT_EQ(calls.load(), 2);
}

TEST(StreamedBodyTest, ABrokenOrAbandonedBodyFailsTheHandlersRead) {
  BodyOutcome outcome;
  Routes routes(hashingHandler(outcome));
  ServerOptions options = routes.options();
  options.bodyTimeout = 300ms;  // the longest a body may stall
  Served s(routes.router.handler(), options);
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    bool staysOpen;
  };
  const Case cases[] = {
      {"client gone mid-body", postHead("/stream/x", false, 1000000), std::string(5000, 'a'),
       false},
      {"client gone mid-chunk", postHead("/stream/x", true, 0), "ffff\r\n" + std::string(10, 'a'),
       false},
      {"broken chunk line", postHead("/stream/x", true, 0), "5\r\nhello\r\nzz\r\n", false},
      {"client silent mid-body", postHead("/stream/x", false, 1000000), std::string(5000, 'a'),
       true},
  };
  int calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++calls;
    {
      StreamClient client(s.port());
      ASSERT_TRUE(client.send(c.head));
      // The handler runs from the head on; the body's trouble comes to it.
      ASSERT_TRUE(testing::eventually(
          [&] {
            std::lock_guard lock(outcome.mu);
            return outcome.started == calls;
          },
          10s, 2ms));
      ASSERT_TRUE(client.send(c.body));
      if (std::string_view(c.name) == "broken chunk line" || c.staysOpen) {
        EXPECT_TRUE(client.closedByPeer());
      }
    }  // closed here, unless the server did
    ASSERT_TRUE(testing::eventually(
        [&] {
          std::lock_guard lock(outcome.mu);
          return outcome.calls == calls;
        },
        10s, 2ms));
    std::lock_guard lock(outcome.mu);
    EXPECT_NE(outcome.error, "");
  }
}

TEST(StreamedBodyTest, ExpectContinueIsAnsweredBeforeTheBodyIsStreamed) {
  BodyOutcome outcome;
  Routes routes(hashingHandler(outcome));
  Served s(routes.router.handler(), routes.options());
  StreamClient c(s.port());
  ASSERT_TRUE(c.send(postHead("/stream/x", false, 200000, "Expect: 100-continue\r\n")));
  ReceivedMessage interim = c.read();
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(c.sendPattern(200000, false));
  ReceivedMessage m = c.read();
  EXPECT_EQ(m.text, "streamed " + PatternHash::of(200000).text());
}

TEST(BodyPipeTest, ResumesTheReaderSideOnlyOnceHalfTheQueueIsFree) {
  BodyPipe pipe(100);
  int resumed = 0;
  pipe.push(std::string(60, 'a'));
  EXPECT_FALSE(pipe.waitForRoom([&] { ++resumed; }));  // room left: nothing kept
  pipe.push(std::string(60, 'b'));
  EXPECT_TRUE(pipe.waitForRoom([&] { ++resumed; }));
  char buf[100];
  ASSERT_EQ(*pipe.read(buf, 30), 30u);
  EXPECT_EQ(resumed, 0);  // 90 queued
  ASSERT_EQ(*pipe.read(buf, 50), 50u);
  EXPECT_EQ(resumed, 1);  // 40 queued
  EXPECT_EQ(std::string(buf, 50), std::string(30, 'a') + std::string(20, 'b'));
  pipe.finish();
  ASSERT_EQ(*pipe.read(buf, 100), 40u);
  EXPECT_EQ(*pipe.read(buf, 100), 0u);

  BodyPipe failed(100);
  failed.push("abc");
  failed.fail("the client closed the connection");
  auto r = failed.read(buf, 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the client closed the connection");
}

// A handler that answers as soon as it has read the final bytes (a proxy whose upstream counted
// them) must find the body complete, or its answer closes a keep-alive connection: the final bytes
// and the end arrive together.
TEST(BodyPipeTest, TheFinalBytesComeWithTheEnd) {
  BodyPipe pipe(100);
  pipe.push("head-");
  EXPECT_FALSE(pipe.complete());
  std::string got;
  bool completeOnceRead = false;
  std::thread reader([&] {
    char buf[16];
    while (got.size() < 9) got.append(buf, *pipe.read(buf, sizeof buf));
    completeOnceRead = pipe.complete();
  });
  pipe.push("tail", /*last=*/true);
  reader.join();
  EXPECT_EQ(got, "head-tail");
  EXPECT_TRUE(completeOnceRead);
  char buf[4];
  EXPECT_EQ(*pipe.read(buf, sizeof buf), 0u);

  BodyPipe empty(100);  // a body whose end comes without bytes
  empty.push("", /*last=*/true);
  EXPECT_TRUE(empty.complete());
  EXPECT_EQ(*empty.read(buf, sizeof buf), 0u);
}

}  // namespace
}  // namespace corvik::server
