// Starts the real `server` (and, where a request must outlast the shutdown deadline, the fixture
// program with a sleeping route) and checks serving, TLS, default headers and the shutdown.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace corvik::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::vector<std::string> kDefaultHeaderNames = {
    "X-Frame-Options",        "X-XSS-Protection",        "Strict-Transport-Security",
    "X-Content-Type-Options", "Content-Security-Policy", "X-Corvik-Backend-Session-ID"};

class ServerProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<Process> startServer(std::map<std::string, std::string> env = {},
                                       const std::string& binary = CORVIK_SERVER_BIN) {
    if (!env.count("CORVIK_CONNECTION_PORT")) {
      port_ = freePort();
      env["CORVIK_CONNECTION_PORT"] = std::to_string(port_);
    } else {
      port_ = std::stoi(env["CORVIK_CONNECTION_PORT"]);
    }
    return std::make_unique<Process>(binary, dir_, db_.name(), redis_.address(), env);
  }

  // A self-signed RSA certificate for localhost.
  std::pair<std::string, std::string> makeCertificate() {
    std::string cert = (dir_.path() / "cert.pem").string();
    std::string key = (dir_.path() / "key.pem").string();
    std::string out =
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
            " -keyout " +
            key + " -out " + cert);
    EXPECT_TRUE(std::filesystem::exists(cert)) << out;
    return {cert, key};
  }

  std::string sClient(const std::string& options) {
    return run("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
               " " + options);
  }

  TempDir dir_;
  TestDatabase db_{"corvik_http"};
  OwnRedis redis_;
  int port_ = 0;
};

TEST_F(ServerProcessTest, PlainHttpWithDefaultHeadersAndOrderlyShutdown) {
  auto server = startServer();
  ASSERT_TRUE(server->waitListening(port_)) << server->output();

  std::set<std::string> sessionIds;
  struct Probe {
    std::string request;
    bool head;
  };
  const Probe probes[] = {
      {simpleRequest("GET", "/"), false},
      {simpleRequest("HEAD", "/index.html"), true},
      {simpleRequest("POST", "/twirp/ai.brisel.corvik.v2.NoSuchService/Call",
                     "Content-Type: application/json\r\nContent-Length: 2\r\n") +
           "{}",
       false},
      {simpleRequest("GET", "/logs/x"), false},
  };
  for (int round = 0; round < 2; ++round) {  // two connections
    RawConnection c(port_);
    for (const Probe& p : probes) {
      ASSERT_TRUE(c.send(p.request));
      auto r = c.read(p.head);
      ASSERT_TRUE(r) << p.request;
      EXPECT_EQ(r->statusLine.substr(0, 9), "HTTP/1.1 ");
      for (const std::string& name : kDefaultHeaderNames) {
        EXPECT_EQ(r->count(name), 1u) << name << " on " << p.request;
      }
      EXPECT_EQ(r->header("Strict-Transport-Security"), "max-age=31536000");
      EXPECT_EQ(r->header("X-Frame-Options"), "sameorigin");
      EXPECT_TRUE(r->has("Date"));
      sessionIds.insert(r->header("X-Corvik-Backend-Session-ID"));
    }
  }
  EXPECT_EQ(sessionIds.size(), 1u);

  server->signal(SIGINT);
  int status = server->waitExit();
  std::string out = server->output();
  EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << out;
  expectInOrder(out, {"Build Information", "Server listening", "Using HTTP",
                      "Open http://localhost:" + std::to_string(port_), "Server stopped",
                      "Worker Pool stopped", "Exit"});
  EXPECT_THAT(lineWith(out, "Using HTTP"), ::testing::AnyOf(HasSubstr("warn"), HasSubstr("WRN")));
  EXPECT_THAT(lineWith(out, "Build Information"), HasSubstr("7.1.0-SNAPSHOT"));
  // The log file starts after the settings: what came before is on the console only.
  std::string file = readFile(dir_.path() / "logs" / "corvik.log");
  EXPECT_THAT(file, HasSubstr("Server listening"));
  EXPECT_THAT(file, HasSubstr("\"message\":\"Exit\""));
  EXPECT_THAT(file, Not(HasSubstr("Build Information")));
  EXPECT_THAT(file, Not(HasSubstr("Reading config from")));

  // A new process has a new session id.
  auto again = startServer();
  ASSERT_TRUE(again->waitListening(port_)) << again->output();
  RawConnection c(port_);
  ASSERT_TRUE(c.send(simpleRequest("GET", "/")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(sessionIds.count(r->header("X-Corvik-Backend-Session-ID")), 0u);
}

TEST_F(ServerProcessTest, HttpsWithTheFixedTlsSettings) {
  auto [cert, key] = makeCertificate();
  auto server = startServer({{"CORVIK_TLS_CERTFILE", cert}, {"CORVIK_TLS_KEYFILE", key}});
  ASSERT_TRUE(server->waitListening(port_)) << server->output();
  std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/";

  // Served over HTTPS with the default headers; HTTP/2 is never chosen, not even when asked for.
  std::string headers = run("curl -sk --http2 -D - -o /dev/null " + url);
  EXPECT_THAT(headers, HasSubstr("HTTP/1.1 200 OK"));
  for (const std::string& name : kDefaultHeaderNames) EXPECT_THAT(headers, HasSubstr(name + ":"));
  EXPECT_THAT(sClient("-alpn h2"), HasSubstr("No ALPN negotiated"));
  EXPECT_THAT(sClient("-alpn h2,http/1.1"), HasSubstr("ALPN protocol: http/1.1"));

  // TLS 1.1 is refused even by a client willing to use it.
  std::string tls11 = sClient("-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_THAT(tls11, HasSubstr("alert protocol version")) << tls11;
  EXPECT_THAT(tls11, HasSubstr("Cipher is (NONE)")) << tls11;
  EXPECT_THAT(sClient("-tls1_2"), HasSubstr("New, TLSv1.2, Cipher is ECDHE-RSA-AES256-GCM-SHA384"));
  EXPECT_THAT(sClient("-tls1_3"), HasSubstr("New, TLSv1.3"));

  // Only P-521, P-384 and P-256, in that order of preference.
  EXPECT_THAT(sClient("-tls1_3 -groups X25519"), HasSubstr("Cipher is (NONE)"));
  // A TLS 1.2 client without a common curve falls back to RSA key exchange.
  EXPECT_THAT(sClient("-tls1_2 -groups X25519"), HasSubstr("Cipher is AES256-GCM-SHA384"));
  EXPECT_THAT(sClient("-tls1_2 -groups X25519:P-256"),
              HasSubstr("Server Temp Key: ECDH, prime256v1"));
  EXPECT_THAT(sClient("-tls1_3 -groups P-384"), HasSubstr("Server Temp Key: ECDH, secp384r1"));
  EXPECT_THAT(sClient("-tls1_2 -groups P-256:P-384:P-521"),
              HasSubstr("Server Temp Key: ECDH, secp521r1"));

  // TLS 1.2 suites: the server's order wins, and suites outside the list are refused.
  EXPECT_THAT(
      sClient("-tls1_2 -cipher AES256-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES256-GCM-SHA384"),
      HasSubstr("Cipher is ECDHE-RSA-AES256-GCM-SHA384"));
  EXPECT_THAT(sClient("-tls1_2 -cipher AES256-SHA:AES256-GCM-SHA384"),
              HasSubstr("Cipher is AES256-GCM-SHA384"));
  EXPECT_THAT(sClient("-tls1_2 -cipher AES256-SHA"), HasSubstr("Cipher is AES256-SHA"));
  EXPECT_THAT(sClient("-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256"),
              Not(HasSubstr("Cipher is ECDHE-RSA-AES128-GCM-SHA256")));

  server->signal(SIGINT);
  int status = server->waitExit();
  std::string out = server->output();
  EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << out;
  expectInOrder(out, {"Server listening", "Using HTTPS",
                      "Open https://localhost:" + std::to_string(port_), "Server stopped", "Exit"});
}

TEST_F(ServerProcessTest, BrokenTlsFilesLeaveTheProcessRunningWithoutListener) {
  auto server = startServer({{"CORVIK_TLS_CERTFILE", (dir_.path() / "missing.pem").string()},
                             {"CORVIK_TLS_KEYFILE", (dir_.path() / "missing.key").string()}});
  ASSERT_TRUE(server->waitFor("ListenAndServe thrown error.")) << server->output();
  std::string line = lineWith(server->output(), "ListenAndServe thrown error.");
  EXPECT_THAT(line, ::testing::AnyOf(HasSubstr("\"error\""), HasSubstr("ERR")));
  EXPECT_THAT(line, HasSubstr("missing.pem"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server->running());
  EXPECT_FALSE(RawConnection(port_).connected());

  server->signal(SIGINT);
  int status = server->waitExit();
  EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << server->output();
  expectInOrder(server->output(), {"Server stopped", "Exit"});
}

TEST_F(ServerProcessTest, PlainListenerThatCannotBindIsFatal) {
  auto first = startServer();
  ASSERT_TRUE(first->waitListening(port_)) << first->output();
  auto second = startServer({{"CORVIK_CONNECTION_PORT", std::to_string(port_)}});
  int status = second->waitExit();
  std::string out = second->output();
  EXPECT_TRUE(exitedWith(status, 1)) << status << "\n" << out;
  EXPECT_THAT(lineWith(out, "ListenAndServe thrown error."),
              HasSubstr("listen tcp :" + std::to_string(port_) + ": bind: address already in use"));
  EXPECT_THAT(out, Not(HasSubstr("Server stopped")));
}

TEST_F(ServerProcessTest, TerminationSignalIsNotHandled) {
  auto server = startServer();
  ASSERT_TRUE(server->waitListening(port_)) << server->output();
  server->signal(SIGTERM);
  int status = server->waitExit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_THAT(server->output(), Not(HasSubstr("Server stopped")));
}

TEST_F(ServerProcessTest, RequestFinishingWithinTheDeadlineIsAnsweredAndExitIsClean) {
  auto server = startServer({}, CORVIK_HTTP_FIXTURE_BIN);
  ASSERT_TRUE(server->waitListening(port_)) << server->output();
  RawConnection idle(port_);
  ASSERT_TRUE(idle.send(simpleRequest("GET", "/hello")));
  ASSERT_TRUE(idle.read());

  RawConnection c(port_);
  ASSERT_TRUE(c.send(simpleRequest("GET", "/sleep?ms=1500")));
  ASSERT_TRUE(server->waitFor("Sleeping request started"));
  server->signal(SIGINT);
  std::this_thread::sleep_for(100ms);
  server->signal(SIGINT);  // a second interrupt changes nothing
  EXPECT_TRUE(idle.closedByPeer());

  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "slept 1500 ms");
  EXPECT_EQ(r->header("Connection"), "close");
  int status = server->waitExit();
  std::string out = server->output();
  EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << out;
  expectInOrder(out, {"Sleeping request started", "Server stopped", "Exit"});
  EXPECT_THAT(out, Not(HasSubstr("Error occurred during server shutdown")));
}

TEST_F(ServerProcessTest, RequestOutlastingTheDeadlineEndsTheProcessWithStatus1) {
  auto server = startServer({}, CORVIK_HTTP_FIXTURE_BIN);
  ASSERT_TRUE(server->waitListening(port_)) << server->output();
  RawConnection c(port_, 30);
  ASSERT_TRUE(c.send(simpleRequest("GET", "/sleep?ms=20000")));
  ASSERT_TRUE(server->waitFor("Sleeping request started"));
  server->signal(SIGINT);
  int status = server->waitExit(15s);
  std::string out = server->output();
  EXPECT_TRUE(exitedWith(status, 1)) << status << "\n" << out;
  std::string fatal = lineWith(out, "Error occurred during server shutdown");
  EXPECT_THAT(fatal, HasSubstr("context deadline exceeded")) << out;
  EXPECT_THAT(out, Not(HasSubstr("Server stopped")));
  EXPECT_FALSE(c.read());
}

TEST_F(ServerProcessTest, ManyIdleKeepAliveConnectionsDoNotHoldUpANewRequest) {
  auto server = startServer();
  ASSERT_TRUE(server->waitListening(port_)) << server->output();

  // Up to now one connection at a time was open. The workers and periodic
  // loops start their threads alongside the listener, so the count is taken
  // once it has held still for a moment.
  int threadsBefore = server->threads();
  for (int held = 0, tries = 0; held < 5 && tries < 100; ++tries) {
    std::this_thread::sleep_for(100ms);
    int now = server->threads();
    held = now == threadsBefore ? held + 1 : 0;
    threadsBefore = now;
  }
  ASSERT_GT(threadsBefore, 0);

  std::vector<RawConnection> idle;
  idle.reserve(520);
  for (int i = 0; i < 500; ++i) {
    idle.emplace_back(port_);
    ASSERT_TRUE(idle.back().send(simpleRequest("GET", "/"))) << i;
    ASSERT_TRUE(idle.back().read()) << i;
  }
  // Slow clients, stuck in the middle of their request head.
  for (int i = 0; i < 20; ++i) {
    idle.emplace_back(port_);
    ASSERT_TRUE(idle.back().send("GET / HTTP/1.1\r\nHost: loc"));
  }

  // All of them are open and none pins a thread of its own: a thread per
  // connection would add 520; the margin leaves room for a pool that grows.
  int threads = server->threads();
  EXPECT_LE(threads, threadsBefore + 8) << "threads before: " << threadsBefore;

  RawConnection fresh(port_, 5);
  ASSERT_TRUE(fresh.send(simpleRequest("GET", "/")));
  auto r = fresh.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // The old connections still work.
  ASSERT_TRUE(idle.front().send(simpleRequest("GET", "/")));
  EXPECT_TRUE(idle.front().read());

  server->signal(SIGINT);
  int status = server->waitExit();
  EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << server->output();
}

// The deadlines are the service's own (60 s), so the three slow clients run side by side and the
// test takes about a minute.
TEST_F(ServerProcessTest, SilentStalledAndTricklingConnectionsAreClosedWhileOthersAreServed) {
  auto server = startServer();
  ASSERT_TRUE(server->waitListening(port_)) << server->output();
  constexpr auto kBound = 75s;
  const int readTimeout = 90;  // past the bound: a connection still open then fails the test

  // Each reports how long after its connect the server closed it. `behave` tells whether it saw
  // the close itself.
  auto closedAfter = [&](int timeout, std::function<bool(RawConnection&)> behave) {
    return std::async(std::launch::async, [&, timeout, behave] {
      auto start = std::chrono::steady_clock::now();
      RawConnection c(port_, timeout);
      EXPECT_TRUE(c.connected());
      bool closed = behave(c) || c.closedByPeer();
      auto took = std::chrono::steady_clock::now() - start;
      return closed ? std::chrono::duration_cast<std::chrono::seconds>(took) : 999s;
    });
  };
  auto silent = closedAfter(readTimeout, [](RawConnection&) { return false; });
  auto stalledBody = closedAfter(readTimeout, [](RawConnection& c) {
    EXPECT_TRUE(
        c.send("POST /twirp/any HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n"
               "Content-Type: application/json\r\n\r\n{\"a\":"));
    return false;
  });
  // A header line every three seconds, never the end of the head.
  auto tricklingHead = closedAfter(3, [](RawConnection& c) {
    EXPECT_TRUE(c.send("GET / HTTP/1.1\r\n"));
    for (int i = 0; i < 30; ++i) {
      if (c.closedByPeer()) return true;
      c.send("X-Slow-" + std::to_string(i) + ": 1\r\n");
    }
    return false;
  });

  // Meanwhile the service answers others.
  for (int i = 0; i < 3; ++i) {
    RawConnection fresh(port_, 10);
    ASSERT_TRUE(fresh.send(simpleRequest("GET", "/")));
    auto r = fresh.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(10s);
  }

  EXPECT_LE(silent.get(), kBound);
  EXPECT_LE(stalledBody.get(), kBound);
  EXPECT_LE(tricklingHead.get(), kBound);

  server->signal(SIGINT);
  int status = server->waitExit();
  EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << server->output();
}

}  // namespace
}  // namespace corvik::testing
