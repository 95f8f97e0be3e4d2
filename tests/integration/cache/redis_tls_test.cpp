// TLS, Unix sockets and AUTH against a redis-server of this test's own: TLS on a free port with a
// locally made CA and server certificate (names "localhost" and 127.0.0.1), a Unix socket, and a
// password.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "internal/cache/redis.h"
#include "tests/support/sockets.h"
#include "tests/support/test_env.h"

// The process environment handed to posix_spawnp, so redis-server starts with the same environment
// as the test.
extern char** environ;

namespace corvik::cache {
namespace {

// This password is given to redis-server as --requirepass and to every client option set, so any
// dial without it meets a server that demands AUTH.
constexpr const char* kPassword = "tls-test-pass";

// ASSERT_EQ inside a void helper returns only from run(), not from its caller, so start() has to
// check HasFatalFailure itself after the openssl steps.
void run(const std::string& cmd) {
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Owns one redis-server child process, the temporary directory holding its certificates, socket
// and log, and the TLS port it listens on; the destructor stops the child.
class OwnRedis {
 public:
  OwnRedis() = default;
  ~OwnRedis() { stop(); }

  // Makes the certificates and starts the server; true once it answers on its Unix socket.
  bool start() {
    // A self-signed CA is made first, then a server key and CSR, then the CSR is signed by that CA
    // with san.cnf as the extension file, so the server certificate names only localhost and
    // 127.0.0.1.
    const std::string d = dir_.path().string();
    const std::string quiet = " >/dev/null 2>&1";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ofstream(d + "/san.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
        "/ca.crt -days 2 -subj /CN=corvik-test-ca" + quiet);
    run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
        "/server.csr -subj /CN=localhost" + quiet);
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
        "/ca.key -CAcreateserial -out " + d + "/server.crt -days 2 -extfile " + d + "/san.cnf" +
        quiet);
    if (::testing::Test::HasFatalFailure()) return false;

    socket_ = d + "/redis.sock";
    // freePort() only reports a port that was free when asked, and another process may take it
    // before redis-server binds, so the spawn is retried up to three times with a fresh port.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = testing::freePort();
      std::vector<std::string> args = {"redis-server",
                                       "--port",
                                       "0",
                                       "--tls-port",
                                       std::to_string(port_),
                                       "--bind",
                                       "127.0.0.1",
                                       "127.0.0.2",
                                       "--tls-cert-file",
                                       d + "/server.crt",
                                       "--tls-key-file",
                                       d + "/server.key",
                                       "--tls-ca-cert-file",
                                       d + "/ca.crt",
                                       "--tls-auth-clients",
                                       "no",
                                       "--unixsocket",
                                       socket_,
                                       "--unixsocketperm",
                                       "700",
                                       "--requirepass",
                                       kPassword,
                                       "--save",
                                       "",
                                       "--appendonly",
                                       "no",
                                       "--dir",
                                       d,
                                       "--logfile",
                                       d + "/redis.log"};
      // argv holds pointers into the strings of args, so args must stay alive until posix_spawnp
      // has returned.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
      // Polls every 50 ms for at most 100 rounds, which gives each attempt about 5 seconds to
      // start.
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {  // died: most likely the port was taken
          pid_ = -1;
          break;
        }
        // The server counts as ready only when an authenticated PING over the Unix socket
        // succeeds, which proves the password and the socket are both in place.
        if (auto c = dial(unixOptions()); c.ok() && (*c)->command({"PING"}).ok()) return true;
      }
      // Kills a child that is still alive but never answered. When the child has already been
      // reaped above, pid_ is -1 and this call does nothing.
      stop();
    }
    return false;
  }

  void stop() {
    // The pid_ guard makes repeated calls harmless, so the destructor can call stop() after
    // start() already has.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    // A blocking waitpid reaps the child, so no zombie is left and the port is released before any
    // retry.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  RedisOptions tlsOptions(const std::string& host = "127.0.0.1") const {
    RedisOptions o;
    o.address = host + ":" + std::to_string(port_);
    o.tls = true;
    o.tlsCaFile = caFile();
    o.password = kPassword;
    return o;
  }
  RedisOptions unixOptions() const {
    RedisOptions o;
    o.network = "unix";
    o.address = socket_;
    o.password = kPassword;
    return o;
  }
  std::string caFile() const { return dir_.path().string() + "/ca.crt"; }

 private:
  testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string socket_;
};

// One redis-server serves the whole suite. If it fails to start, server_ stays null and SetUp
// fails each test with a clear message instead of letting it dereference null.
class RedisTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new OwnRedis();
    if (!server_->start()) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "own redis-server did not start"; }

  static OwnRedis* server_;
};
OwnRedis* RedisTlsTest::server_ = nullptr;

TEST_F(RedisTlsTest, TlsWithVerifiedCertificateByIpAndByName) {
  // The same checks run against the IP address and the DNS name, because the certificate carries
  // both as subjectAltName entries.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto conn = dial(server_->tlsOptions(host));
    ASSERT_TRUE(conn.ok()) << host << ": " << conn.error().text();
    // A 200000-byte value makes the SET and the GET span many TLS records, so a partial read or
    // write would show up as a wrong length.
    ASSERT_TRUE((*conn)->command({"SET", "tls:k", std::string(200000, 'v')}).ok());
    auto got = (*conn)->command({"GET", "tls:k"});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->str.size(), 200000u);
    auto replies = (*conn)->pipeline({{"PING"}, {"INCR", "tls:n"}, {"PING"}});
    ASSERT_TRUE(replies.ok());
    EXPECT_EQ(replies->size(), 3u);
  }
}

TEST_F(RedisTlsTest, CertificateChecksRefuseUntrustedOrMismatchedServers) {
  RedisOptions untrusted = server_->tlsOptions();
  untrusted.tlsCaFile.clear();  // only the system store, which does not know the test CA
  auto a = dial(untrusted);
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().text().find("certificate"), std::string::npos) << a.error().text();

  auto b = dial(server_->tlsOptions("127.0.0.2"));  // the certificate names 127.0.0.1 only
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().text().find("mismatch"), std::string::npos) << b.error().text();
}

TEST_F(RedisTlsTest, PoolOverTlsReplacesAKilledIdleConnection) {
  RedisPool pool(server_->tlsOptions());
  int64_t id;
  {
    // The handle ends with this scope, so the next pool.get() may reuse the same connection, which
    // the server kills in between.
    auto conn = pool.get();
    auto r = conn->command({"CLIENT", "ID"});
    ASSERT_TRUE(r.ok()) << r.error().text();
    id = r->integer;
  }
  // The kill is sent over a separate Unix-socket client so that the pooled TLS connection stays
  // unused until the server has dropped it.
  auto killer = dial(server_->unixOptions());
  ASSERT_TRUE(killer.ok());
  ASSERT_TRUE((*killer)->command({"CLIENT", "KILL", "ID", std::to_string(id)}).ok());
  auto conn = pool.get();
  auto again = conn->command({"CLIENT", "ID"});
  ASSERT_TRUE(again.ok()) << again.error().text();
  // A different CLIENT ID proves that the pool opened a new connection and did not keep using the
  // dead one.
  EXPECT_NE(again->integer, id);
}

TEST_F(RedisTlsTest, UnixSocketAndPasswordRules) {
  auto conn = dial(server_->unixOptions());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ((*conn)->command({"PING"})->str, "PONG");

  RedisOptions noPassword = server_->unixOptions();
  noPassword.password.clear();
  auto anon = dial(noPassword);  // no AUTH sent: the dial works, commands are refused
  ASSERT_TRUE(anon.ok());
  auto refused = (*anon)->command({"PING"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().text().starts_with("NOAUTH")) << refused.error().text();

  RedisOptions wrong = server_->unixOptions();
  wrong.password = "not-the-password";
  auto bad = dial(wrong);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("authentication failed"), std::string::npos);
  // The error text must not repeat the password that was tried.
  EXPECT_EQ(bad.error().text().find("not-the-password"), std::string::npos);

  RedisOptions tlsOverUnix = server_->unixOptions();
  tlsOverUnix.tls = true;
  // The Unix socket speaks plain RESP, so a TLS handshake over it has to fail.
  EXPECT_FALSE(dial(tlsOverUnix).ok());
}

TEST_F(RedisTlsTest, IoTimeoutBreaksAStuckRead) {
  RedisOptions o = server_->tlsOptions();
  o.ioTimeout = std::chrono::milliseconds(200);
  auto conn = dial(o);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_TRUE((*conn)->command({"PING"}).ok());
  // BLPOP blocks on the server for 5 seconds, far longer than the 200 ms I/O timeout, so the
  // client's read timeout ends the call first.
  auto blocked = (*conn)->command({"BLPOP", "tls:never", "5"});
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().text().find("timed out"), std::string::npos) << blocked.error().text();
  // After a timed-out read, the protocol position on the stream is unknown, so the connection has
  // to report itself broken and must not be reused.
  EXPECT_TRUE((*conn)->broken());
}

}  // namespace
}  // namespace corvik::cache
