// The serving loop under hostile input: oversized trailers and chunk extensions, ambiguous body
// framing, duplicate Host and Connection headers, slow and silent clients. Each refusal answers
// where it still can, closes that connection, and the server serves on.
#include <poll.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/corvik_server/serving.h"
#include "tests/support/raw_client.h"
#include "tests/support/wait.h"
#include "tests/unit/corvik_server/served.h"

namespace corvik::server {
namespace {

using ::testing::HasSubstr;
using testing::RawConnection;
using testing::simpleRequest;

// Records every path that reached the handler, so a test can tell that body bytes were never
// taken for a request of their own.
class Recorder {
 public:
  http::Handler handler() {
    return [this](http::Request& r, http::ResponseWriter& w) {
      {
        std::lock_guard lock(mu_);
        paths_.insert(r.path);
      }
      w.write("seen " + r.path + " body=" + r.body + " trailer=" + r.headers.get("X-Trailer"));
    };
  }
  bool saw(const std::string& path) {
    std::lock_guard lock(mu_);
    return paths_.count(path) > 0;
  }

 private:
  std::mutex mu_;
  std::set<std::string> paths_;
};

std::string chunkedPost(const std::string& afterHead) {
  return "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + afterHead;
}

// Sends what it can (the server may close before taking everything) and reads the answer.
std::optional<testing::RawResponse> sendAndRead(RawConnection& c, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); i += 64 * 1024) {
    if (!c.send(std::string_view(bytes).substr(i, 64 * 1024))) break;
  }
  return c.read();
}

// Whether the server closed or reset the connection, seen without reading what it sent.
bool closedUnread(const RawConnection& c) {
  pollfd p{c.fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void expectServesOn(int port) {
  RawConnection c(port);
  ASSERT_TRUE(c.send(simpleRequest("GET", "/after")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HostileInputTest, OversizedTrailersAndChunkExtensionsAreRefusedAndClosed) {
  Recorder rec;
  Served s(rec.handler());
  std::string manyTrailers;
  for (int i = 0; i < 200; ++i)
    manyTrailers += "X-T" + std::to_string(i) + ": " + std::string(60000, 'a') + "\r\n";
  struct Case {
    std::string name, request;
    int status;
  };
  const Case cases[] = {
      // Once this killed the process from an I/O thread.
      {"trailer value of 65534 bytes",
       chunkedPost("0\r\nX: " + std::string(65534, 'a') + "\r\n\r\n"), 431},
      {"trailer name of 65534 bytes",
       chunkedPost("0\r\n" + std::string(65534, 'n') + ": v\r\n\r\n"), 431},
      {"200 trailers of 60000 bytes", chunkedPost("5\r\nhello\r\n0\r\n" + manyTrailers + "\r\n"),
       431},
      {"head and trailers together past the bound",
       "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX-Big: " +
           std::string(40000, 'h') + "\r\n\r\n0\r\nX-Trailer: " + std::string(30000, 't') +
           "\r\n\r\n",
       431},
      {"chunk extension of 1 MiB without end",
       chunkedPost("5;ext=" + std::string(1024 * 1024, 'e')), 400},
      {"complete chunk line with a long extension",
       chunkedPost("5;e=" + std::string(kMaxChunkExtensionBytes + 1, 'e') +
                   "\r\nhello\r\n0\r\n\r\n"),
       400},
      {"last chunk with a long extension",
       chunkedPost("0;e=" + std::string(kMaxChunkExtensionBytes + 1, 'e') + "\r\n\r\n"), 400},
  };
  for (const Case& tc : cases) {
    RawConnection c(s.port());
    auto r = sendAndRead(c, tc.request);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->header("Connection"), "close") << tc.name;
    EXPECT_TRUE(c.closedByPeer()) << tc.name;
  }
  EXPECT_FALSE(rec.saw("/up"));
  expectServesOn(s.port());
}

TEST(HostileInputTest, TrailersAndExtensionsWithinTheBoundsAreServed) {
  Recorder rec;
  Served s(rec.handler());
  RawConnection c(s.port());
  ASSERT_TRUE(c.send(chunkedPost("5;name=" + std::string(100, 'v') + "\r\nhello\r\n0;last\r\n" +
                                 "X-Trailer: " + std::string(30000, 't') + "\r\n\r\n")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "seen /up body=hello trailer=" + std::string(30000, 't'));
  // Still open for the next request.
  ASSERT_TRUE(c.send(simpleRequest("GET", "/next")));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST(HostileInputTest, AmbiguousFramingIsRefusedAndTheBodyNeverReadAsARequest) {
  Recorder rec;
  Served s(rec.handler());
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string name, fields;
    int status;
  };
  const Case cases[] = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", 400},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", 400},
      {"only gzip", "Transfer-Encoding: gzip\r\n", 400},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       400},
      {"chunked then gzip in two fields",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"empty coding", "Transfer-Encoding: \r\n", 400},
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      {"two lengths that differ", "Content-Length: 5\r\nContent-Length: 6\r\n", 400},
  };
  for (const Case& tc : cases) {
    RawConnection c(s.port());
    ASSERT_TRUE(c.send("POST /framed HTTP/1.1\r\nHost: h\r\n" + tc.fields + "\r\n" + smuggled))
        << tc.name;
    auto r = c.read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name << ": " << r->body;
    EXPECT_TRUE(c.closedByPeer()) << tc.name;
  }
  EXPECT_FALSE(rec.saw("/smuggled"));
  EXPECT_FALSE(rec.saw("/framed"));
  expectServesOn(s.port());
}

TEST(HostileInputTest, HostMustBeSingleAndEveryConnectionHeaderCounts) {
  Recorder rec;
  Served s(rec.handler());
  {
    RawConnection c(s.port());
    ASSERT_TRUE(c.send("GET /two HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_THAT(r->body, HasSubstr("Host"));
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_FALSE(rec.saw("/two"));
  }
  struct Case {
    std::string name, request;
    bool closes;
  };
  const Case cases[] = {
      {"close in the second field",
       simpleRequest("GET", "/", "Connection: keep-alive\r\nConnection: close\r\n"), true},
      {"close among tokens", simpleRequest("GET", "/", "Connection: x-foo, CLOSE\r\n"), true},
      {"HTTP/1.0 keep-alive in the second field",
       "GET / HTTP/1.0\r\nConnection: x-foo\r\nConnection: keep-alive\r\n\r\n", false},
      {"HTTP/1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       true},
      {"HTTP/1.1 without the field", simpleRequest("GET", "/"), false},
  };
  for (const Case& tc : cases) {
    RawConnection c(s.port(), testing::scaledLimit(std::chrono::seconds(2)));
    ASSERT_TRUE(c.send(tc.request)) << tc.name;
    auto r = c.read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 200) << tc.name;
    EXPECT_EQ(r->header("Connection") == "close", tc.closes) << tc.name;
    if (tc.closes) {
      EXPECT_TRUE(c.closedByPeer()) << tc.name;
    } else {
      ASSERT_TRUE(c.send(tc.request)) << tc.name;
      EXPECT_TRUE(c.read()) << tc.name;
    }
  }
}

TEST(HostileInputTest, SilentSlowAndStalledConnectionsAreClosedButProgressingBodiesAreNot) {
  ServerOptions o;
  // Short, yet long enough that a head sent in one piece always arrives in time. The idle limit
  // stays long: a silent new connection must be closed by the head's time, counted from the
  // accept.
  o.headTimeout = std::chrono::milliseconds(1000);
  o.bodyTimeout = std::chrono::milliseconds(1000);
  o.idleTimeout = std::chrono::minutes(5);
  Recorder rec;
  Served s(rec.handler(), o);

  RawConnection trickle(s.port());
  ASSERT_TRUE(trickle.send("GET /slow HTTP/1.1\r\nHo"));  // and no more
  RawConnection silent(s.port());                         // sends nothing at all
  RawConnection stalled(s.port());
  ASSERT_TRUE(stalled.send("POST /stalled HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"));

  // A body that keeps coming, a byte at a time, for longer than the limit in all.
  RawConnection slowBody(s.port());
  ASSERT_TRUE(slowBody.send("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\n"));
  for (char c : std::string("abcdef")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(slowBody.send(std::string(1, c)));
  }
  auto r = slowBody.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "seen /body body=abcdef trailer=");

  EXPECT_TRUE(trickle.closedByPeer());
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_TRUE(stalled.closedByPeer());
  EXPECT_FALSE(rec.saw("/slow"));
  EXPECT_FALSE(rec.saw("/stalled"));
  expectServesOn(s.port());
}

TEST(HostileInputTest, AConnectionIdleBetweenRequestsIsClosed) {
  ServerOptions o;
  o.idleTimeout = std::chrono::milliseconds(1000);
  Recorder rec;
  Served s(rec.handler(), o);
  RawConnection idle(s.port());
  ASSERT_TRUE(idle.send(simpleRequest("GET", "/once")));
  ASSERT_TRUE(idle.read());
  EXPECT_TRUE(idle.closedByPeer());
}

// An answer of which the client takes nothing for writeTimeout closes its connection, whether a
// handler thread waits on it piece by piece or the I/O thread sends it from where it lies, and
// the handler learns why; a client that keeps taking gets all of it, however long that takes in
// all. Requests pipelined behind an answer not taken are never read: one answer at a time is under
// way.
TEST(HostileInputTest, AnAnswerTheClientStopsTakingClosesItsConnection) {
  ServerOptions o;
  // Whole seconds, as the handler's failure names them.
  o.writeTimeout =
      std::chrono::ceil<std::chrono::seconds>(testing::scaledLimit(std::chrono::seconds(3)));
  o.neverBlocks = [](const http::Request& r) { return r.path != "/streamed"; };
  // Far more than the socket buffers of both ends hold.
  static const std::string big(16 << 20, 'b');
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<int> unreadAnswers{0};
  Served s(
      [&](http::Request& r, http::ResponseWriter& w) {
        if (r.path == "/unread") ++unreadAnswers;
        if (r.path == "/unread" || r.path == "/shared") return w.writeShared(big);
        if (r.path != "/streamed") return w.write("fine");
        for (size_t i = 0; i < big.size() && !w.failed(); i += 64 * 1024) {
          w.write(std::string_view(big).substr(i, 64 * 1024));
        }
        if (!w.failed()) return;
        std::lock_guard lock(mu);
        failures.push_back(r.path + ": " + w.failure());
      },
      o);

  RawConnection streamed(s.port());
  ASSERT_TRUE(streamed.send(simpleRequest("GET", "/streamed")));
  RawConnection shared(s.port());
  std::string pipelined;
  for (int i = 0; i < 20; ++i) pipelined += simpleRequest("GET", "/unread");
  ASSERT_TRUE(shared.send(pipelined));

  // One write of the whole body, taken 1 MiB at a time with a pause of a fifth of the limit after
  // each: what the sockets do not hold takes more than twice the limit. (The server's socket, its
  // buffer full, asks for more of the answer once about half of it is read: every other step or
  // so.) The bytes are counted, not kept: copying megabytes is slow in a sanitizer build, and the
  // reader must not be.
  RawConnection slow(s.port());
  // A fixed receive buffer: one that grew as the client reads would take the answer early on.
  int rcvbuf = 256 * 1024;
  ASSERT_EQ(setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
  ASSERT_TRUE(slow.send(simpleRequest("GET", "/shared")));
  std::string head;
  size_t body = 0;
  std::vector<char> buffer(64 * 1024);
  for (size_t step = 1 << 20; body < big.size(); step += 1 << 20) {
    while (body < step && body < big.size()) {
      ssize_t n = ::recv(slow.fd(), buffer.data(), buffer.size(), 0);
      ASSERT_GT(n, 0) << "the slow reader lost its connection after " << body << " bytes";
      size_t taken = static_cast<size_t>(n);
      if (head.find("\r\n\r\n") == std::string::npos) {
        head.append(buffer.data(), taken);
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        taken = head.size() - end - 4;
      }
      body += taken;
    }
    std::this_thread::sleep_for(o.writeTimeout / 5);
  }
  EXPECT_EQ(body, big.size());

  // The two that take nothing are closed (seen without reading, which would let them go on):
  // what they read then is what the sockets held.
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(mu);
        return closedUnread(streamed) && closedUnread(shared) && !failures.empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50)));
  EXPECT_LT(streamed.readAll().size(), big.size());
  EXPECT_LT(shared.readAll().size(), big.size());
  {
    std::lock_guard lock(mu);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(o.writeTimeout).count();
    EXPECT_EQ(failures, std::vector<std::string>{"/streamed: the client took nothing of the "
                                                 "response for " +
                                                 std::to_string(seconds) + " s"});
  }
  EXPECT_EQ(unreadAnswers.load(), 1);
  expectServesOn(s.port());
}

TEST(HostileInputTest, NonBlockingRequestsRunOnTheIoThreadOthersOnThePool) {
  ServerOptions o;
  o.ioThreads = 1;
  o.neverBlocks = [](const http::Request& r) { return r.path != "/pool"; };
  std::mutex mu;
  std::map<std::string, std::thread::id> ranOn;
  const std::string big(3 * kStreamThreshold + 5, 'b');
  Served s(
      [&](http::Request& r, http::ResponseWriter& w) {
        {
          std::lock_guard lock(mu);
          ranOn[r.path] = std::this_thread::get_id();
        }
        if (r.path == "/big") {
          // Flushing and streaming would wait for the I/O thread itself: the response is
          // buffered instead.
          for (size_t i = 0; i < big.size(); i += 4096) {
            w.write(std::string_view(big).substr(i, 4096));
            w.flush();
          }
          return;
        }
        if (r.path == "/throw") throw std::runtime_error("inline failure");
        w.write("ok");
      },
      o);
  RawConnection c(s.port());
  // Pipelined, so the inline handlers also meet requests already buffered.
  ASSERT_TRUE(c.send(simpleRequest("GET", "/inline") + simpleRequest("GET", "/pool") +
                     simpleRequest("GET", "/big")));
  for (std::string want : {"ok", "ok"}) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
  }
  auto bigAnswer = c.read();
  ASSERT_TRUE(bigAnswer);
  EXPECT_EQ(bigAnswer->body, big);
  ASSERT_TRUE(c.send(simpleRequest("GET", "/throw")));
  auto thrown = c.read();
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);

  std::lock_guard lock(mu);
  EXPECT_EQ(ranOn["/inline"], s.serveThread());
  EXPECT_EQ(ranOn["/big"], s.serveThread());
  EXPECT_NE(ranOn["/pool"], s.serveThread());
}

TEST(HostileInputTest, AnExceptionOnTheIoThreadFailsOnlyItsConnection) {
  ServerOptions o;
  o.ioThreads = 1;
  // Runs on the I/O thread inside a completion handler, before any handler.
  o.neverBlocks = [](const http::Request& r) {
    if (r.path == "/explode") throw std::length_error("field value too large");
    return true;
  };
  Recorder rec;
  Served s(rec.handler(), o);
  for (int i = 0; i < 3; ++i) {
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(simpleRequest("GET", "/explode")));
    EXPECT_TRUE(c.closedByPeer()) << i;
  }
  EXPECT_FALSE(rec.saw("/explode"));
  expectServesOn(s.port());
}

TEST(HostileInputTest, RaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ASSERT_TRUE(raiseOpenFileLimit().ok());
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

}  // namespace
}  // namespace corvik::server
