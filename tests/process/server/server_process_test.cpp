// Starts the real `server` (and, where a request must outlast the shutdown deadline, the fixture
// program with a sleeping route) and checks serving, TLS, default headers and the shutdown.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/auth/token.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace corvik::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether the server closed or reset the connection, seen without reading what it sent.
bool closedUnread(const RawConnection& c) {
  pollfd p{c.fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::chrono::seconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
}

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

  // `count` systems of a user of their own, in the database the started server migrated; a
  // session token of that user.
  std::string seedSystems(int count) {
    const std::string owner = "5e1f0000-0000-4000-8000-000000000001";
    db_.exec("INSERT INTO users(id, name, email, registration_source) VALUES ('" + owner +
             "', 'ann', 'ann@example.com', 'ldap')");
    db_.exec(R"(
      INSERT INTO instance_types(cloud_identifier, text, price_per_hour, compute_units,
        update_version, entity_id, cloud) VALUES ('m5.large', 'Large', 1.5, 4, 1, 'it', 'aws');
      INSERT INTO images(cloud_identifier, text, version, build_number, product, update_version,
        entity_id, cloud, status) VALUES ('ami-1', 'Zul 1.9', '1.9', '7', 'zul', 1, 'img', 'aws',
        299);
      INSERT INTO systems(owner, instance_type, image, name, status, private_ip, public_ip,
        cloud_id, object_version, ssh_auth_method, created_at)
      SELECT (SELECT id FROM users), (SELECT id FROM instance_types), (SELECT id FROM images),
        'system-' || n, 299, '10.0.' || (n / 250) || '.' || (n % 250), '34.0.0.1', 'i-' || n, 2,
        'custom-ssh-keys', now_utc() - n * interval '1 second'
      FROM generate_series(1, )" +
             std::to_string(count) + R"() AS n;
      INSERT INTO sessions(system, status, cost, instance_type, price_per_hour,
        instance_type_cloud_identifier, compute_units, gpu)
      SELECT id, 200, 1.25, instance_type, 1.5, 'm5.large', 4, false FROM systems;)");
    auth::SessionTokens tokens([] { return std::string("process-test-token-secret"); },
                               timing::systemClock());
    auto token = tokens.GenerateJwtToken(owner);
    EXPECT_TRUE(token.ok());
    return token.ok() ? *token : std::string();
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
  // Past the request's 20 s, so that an answer it came to would be read.
  RawConnection c(port_, scaledLimit(30s));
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

  // Short of the 60 s after which the slow clients are closed, which would free a server they
  // hold up.
  RawConnection fresh(port_, std::min<std::chrono::milliseconds>(scaledLimit(5s), 30s));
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
  // The service's 60 s and a margin; past the bound, a connection still open fails the test.
  const auto bound = 60s + scaledLimit(15s);
  const auto readLimit = bound + scaledLimit(15s);

  // Each reports how long after its connect the server closed it. `behave` tells whether it saw
  // the close itself.
  auto closedAfter = [&](std::chrono::milliseconds limit,
                         std::function<bool(RawConnection&)> behave) {
    return std::async(std::launch::async, [&, limit, behave] {
      auto start = std::chrono::steady_clock::now();
      RawConnection c(port_, limit);
      EXPECT_TRUE(c.connected());
      bool closed = behave(c) || c.closedByPeer();
      auto took = std::chrono::steady_clock::now() - start;
      return closed ? std::chrono::duration_cast<std::chrono::seconds>(took) : 999s;
    });
  };
  auto silent = closedAfter(readLimit, [](RawConnection&) { return false; });
  auto stalledBody = closedAfter(readLimit, [](RawConnection& c) {
    EXPECT_TRUE(
        c.send("POST /twirp/any HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n"
               "Content-Type: application/json\r\n\r\n{\"a\":"));
    return false;
  });
  // A header line every three seconds, never the end of the head, until past the bound. The read
  // limit is that pace, which does not stretch: a head that keeps coming is what is tested.
  auto tricklingHead = closedAfter(3s, [&](RawConnection& c) {
    EXPECT_TRUE(c.send("GET / HTTP/1.1\r\n"));
    const auto start = Clock::now();
    for (int i = 0; Clock::now() - start <= bound; ++i) {
      if (c.closedByPeer()) return true;
      c.send("X-Slow-" + std::to_string(i) + ": 1\r\n");
    }
    return false;
  });

  // Meanwhile the service answers others.
  for (int i = 0; i < 3; ++i) {
    // Short of the 60 s after which the slow ones are closed, which would free a server they
    // hold up.
    RawConnection fresh(port_, std::min<std::chrono::milliseconds>(scaledLimit(10s), 30s));
    ASSERT_TRUE(fresh.send(simpleRequest("GET", "/")));
    auto r = fresh.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(10s);
  }

  EXPECT_LE(silent.get(), bound);
  EXPECT_LE(stalledBody.get(), bound);
  EXPECT_LE(tricklingHead.get(), bound);

  server->signal(SIGINT);
  int status = server->waitExit();
  EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << server->output();
}

// Clients that ask for a large answer and never read it, pipelining requests as no browser would:
// the script bundle (no sign-in needed) and a signed-in user's list of many systems. Each is
// closed once its answer has made no progress for the 60 s the service allows, while others are
// served and a keep-alive connection idle all along stays open.
TEST_F(ServerProcessTest, ClientsThatReadNothingAreClosedWhileOthersAreServed) {
  auto server = startServer();
  ASSERT_TRUE(server->waitListening(port_)) << server->output();
  const std::string token = seedSystems(6500);
  auto listing = [&](const std::string& body) {
    return simpleRequest("POST", "/twirp/ai.brisel.corvik.v2.SystemService/List",
                         "Content-Type: application/json\r\nX-Corvik-Token: " + token +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
           body;
  };
  const std::string list = listing("{}");
  const std::string noneListed = listing(R"({"cloud":"azure"})");

  RawConnection idle(port_, scaledLimit(60s));
  ASSERT_TRUE(idle.send(simpleRequest("GET", "/")));
  auto page = idle.read();
  ASSERT_TRUE(page);
  std::smatch script;
  ASSERT_TRUE(std::regex_search(page->body, script, std::regex("src=\"(/dist/app[^\"]+)\"")))
      << page->body;
  const std::string bundle = simpleRequest("GET", script[1].str());
  ASSERT_TRUE(idle.send(list));
  auto listed = idle.read();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body.substr(0, 200);
  // More than the sockets of both ends hold: the first answer stalls already.
  ASSERT_GT(listed->body.size(), 5u << 20);

  struct Unread {
    RawConnection c;
    std::string what;
    Clock::time_point sent;
    // When the first bytes of its answer arrived, and when the server closed it.
    std::optional<Clock::time_point> answered, closed;
  };
  std::vector<Unread> unread;
  for (int i = 0; i < 16; ++i) {
    unread.push_back({RawConnection(port_), "bundle " + std::to_string(i), Clock::now(), {}, {}});
    std::string twenty;
    for (int k = 0; k < 20; ++k) twenty += bundle;
    ASSERT_TRUE(unread.back().c.send(twenty));
  }
  for (int i = 0; i < 2; ++i) {
    unread.push_back({RawConnection(port_), "list " + std::to_string(i), Clock::now(), {}, {}});
    ASSERT_TRUE(unread.back().c.send(list + list));
  }
  // A list takes the server a while to make (seconds, in a sanitizer build on a busy machine): the
  // time runs from its first bytes. The watch ends once all are closed, or some open one's bound
  // has passed.
  constexpr auto kBound = 75s;
  std::atomic<bool> watching{true};
  std::thread watch([&] {
    const Clock::time_point started = Clock::now();
    while (watching) {
      bool done = true;
      Clock::time_point now = Clock::now();
      for (Unread& u : unread) {
        int queued = 0;
        if (!u.answered && ::ioctl(u.c.fd(), FIONREAD, &queued) == 0 && queued > 0) {
          u.answered = now;
        }
        if (!u.closed && closedUnread(u.c)) u.closed = now;
        if (u.closed) continue;
        done = false;
        if (u.answered && now - *u.answered > kBound + 5s) done = true;
      }
      if (done || now - started > 240s) break;
      std::this_thread::sleep_for(100ms);
    }
    watching = false;
  });

  // Others are answered meanwhile, in full: a file and a call on the handler pool.
  while (watching) {
    RawConnection fresh(port_, scaledLimit(60s));
    ASSERT_TRUE(fresh.send(bundle));
    auto b = fresh.read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 200);
    EXPECT_GT(b->body.size(), 256u * 1024);
    ASSERT_TRUE(fresh.send(noneListed));
    auto l = fresh.read();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->status, 200) << l->body;
    std::this_thread::sleep_for(1s);
  }
  watch.join();
  for (const Unread& u : unread) {
    ASSERT_TRUE(u.answered) << u.what << " got no answer";
    ASSERT_TRUE(u.closed) << u.what << " still open";
    EXPECT_LE(*u.closed - *u.answered, kBound) << u.what;
    // Not before the service's limit: the answer's last progress came after the request.
    EXPECT_GE(*u.closed - u.sent, 60s) << u.what;
  }

  // The idle keep-alive limit is another matter: that connection is still served.
  EXPECT_FALSE(closedUnread(idle));
  ASSERT_TRUE(idle.send(simpleRequest("GET", "/")));
  auto again = idle.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  server->signal(SIGINT);
  int status = server->waitExit();
  EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << server->output();
}

// An idle keep-alive connection is not held to the 60 s a request head has: it stays open until
// the keep-alive limit of five minutes, and then is closed. The limit is the service's own, so
// this test takes that long.
TEST_F(ServerProcessTest, IdleKeepAliveConnectionStaysUntilTheKeepAliveLimit) {
  auto server = startServer();
  ASSERT_TRUE(server->waitListening(port_)) << server->output();
  RawConnection c(port_, scaledLimit(30s));
  // The limit runs from the answer, which comes after this.
  const Clock::time_point asked = Clock::now();
  ASSERT_TRUE(c.send(simpleRequest("GET", "/")));
  ASSERT_TRUE(c.read());

  // Well past the head's deadline and the sweep that enforces it.
  std::this_thread::sleep_for(75s);
  EXPECT_FALSE(closedUnread(c)) << "closed after " << since(asked).count() << " s";

  std::optional<std::chrono::seconds> closedAfter;
  while (!closedAfter && since(asked) < 330s) {
    if (closedUnread(c)) closedAfter = since(asked);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(closedAfter) << "still open after " << since(asked).count() << " s";
  EXPECT_GE(*closedAfter, 300s);

  server->signal(SIGINT);
  int status = server->waitExit();
  EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << server->output();
}

}  // namespace
}  // namespace corvik::testing
