// Starts the real `server` against the test PostgreSQL and a Redis of its own and checks what the wiring builds:
// the migrated database, the routes, the worker pool, and the start-up failures that must come
// before the database is touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "bg_names.h"
#include "internal/auth/token.h"
#include "internal/cache/redis.h"
#include "internal/db/database.h"
#include "internal/db/sql.h"
#include "internal/product/adapters.h"
#include "tests/support/fake_http.h"
#include "tests/support/files.h"
#include "tests/support/heartbeat.h"
#include "tests/support/process.h"
#include "work/client.h"
#include "work/redis_enqueuer.h"

namespace corvik::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kNamespace = "ai_brisel_corvik";

bool databaseExists(const std::string& name) {
  db::Database admin(adminParams());
  std::vector<int64_t> n;
  EXPECT_TRUE(
      db::select(admin, n, "SELECT count(*) FROM pg_database WHERE datname = $1", {name}).ok());
  return !n.empty() && n[0] == 1;
}

void dropDatabase(const std::string& name) {
  db::Database admin(adminParams());
  (void)admin.run("DROP DATABASE IF EXISTS " + db::quoteIdentifier(name) + " WITH (FORCE)", {});
}

// Each test gets a database name of its own that the server creates, and a Redis of its own, where
// the server's fixed queue namespace is the test's alone.
class WiringProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.running());
    dbName_ = "corvik_wiring_" + randomHex(6);
  }
  void TearDown() override { dropDatabase(dbName_); }
  std::unique_ptr<Process> start(std::map<std::string, std::string> env = {}) {
    port_ = freePort();
    env["CORVIK_CONNECTION_PORT"] = std::to_string(port_);
    return std::make_unique<Process>(CORVIK_SERVER_BIN, dir_, dbName_, redis_.address(), env);
  }
  RawResponse request(const std::string& bytes) {
    RawConnection c(port_);
    EXPECT_TRUE(c.send(bytes));
    auto r = c.read();
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  }
  RawResponse post(const std::string& path, const std::string& body = "{}") {
    return request("POST " + path +
                   " HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                   "application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  TempDir dir_;
  std::string dbName_;
  OwnRedis redis_;
  int port_ = 0;
};

TEST_F(WiringProcessTest, FreshDatabaseComesUpAtTheLatestVersionAndTheRoutesAnswer) {
  auto p = start();
  ASSERT_TRUE(p->waitListening(port_)) << p->output();

  db::Database svc(adminParams().with("dbname", dbName_));
  std::vector<int64_t> version;
  ASSERT_TRUE(db::select(svc, version, "SELECT version FROM schema_migrations", {}).ok());
  EXPECT_EQ(version, std::vector<int64_t>{29});

  // A protected RPC route refuses a caller without a session token.
  auto protectedCall = post("/twirp/ai.brisel.corvik.v2.SystemService/List");
  EXPECT_EQ(protectedCall.status, 401);
  EXPECT_EQ(protectedCall.body, "");
  EXPECT_FALSE(protectedCall.header("X-Corvik-Backend-Session-ID").empty());

  // A public login route reaches its operation without a token, not a route error.
  auto login = post("/twirp/ai.brisel.corvik.v2.LoginService/LoginWithApiKeys");
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_THAT(login.body, HasSubstr("apiKeyId must be a valid UUID"));

  // A service nobody registered, and any page address, reach the browser client.
  for (const char* path : {"/twirp/ai.brisel.corvik.v2.NoSuchService/Start", "/systems/42"}) {
    auto page = post(path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_THAT(page.body, HasSubstr("<!DOCTYPE html>")) << path;
  }

  // The Python client package is served from its own set.
  auto wheel = request(
      "GET /clients/python/dist/corvik_client-1.3.0-py3-none-any.whl HTTP/1.1\r\n"
      "Host: localhost\r\n\r\n");
  EXPECT_EQ(wheel.status, 200);

  p->signal(SIGINT);
  EXPECT_TRUE(exitedWith(p->waitExit(20s), 0)) << p->output();
}

TEST_F(WiringProcessTest, WorkerPoolBeatsWithItsFourteenJobsAndStopsAfterTheRunningJob) {
  auto p = start();
  ASSERT_TRUE(p->waitListening(port_)) << p->output();

  cache::RedisPool redis(redis_.options());
  // The first heartbeat is written by the pool's own task: wait for it.
  work::Client client(kNamespace, redis);
  auto beats = firstHeartbeats(client);
  ASSERT_TRUE(beats.ok());
  ASSERT_EQ(beats->size(), 1u);
  EXPECT_EQ(beats->front().jobNames, sortedJobNames());
  EXPECT_EQ(beats->front().concurrency, 10u);

  work::RedisEnqueuer enqueuer(kNamespace, redis);
  // A system that does not exist: its job logs the lookup and ends as done.
  auto queued = enqueuer.enqueueUnique(
      "stop_system", work::Q{{"systemId", "00000000-0000-0000-0000-0000000000c3"}});
  ASSERT_TRUE(queued.ok() && queued.job);
  ASSERT_TRUE(p->waitFor("Job " + queued.job->id + " completed successfully")) << p->output();
  EXPECT_NE(p->output().find("Cannot find system"), std::string::npos);

  p->signal(SIGINT);
  EXPECT_TRUE(exitedWith(p->waitExit(20s), 0)) << p->output();
  // Every task of the wiring stops before the stores it uses are closed, and main returns.
  expectInOrder(p->output(),
                {"Server stopped", "Worker Pool stopped", "Periodic systems check stopped",
                 "Worker monitor stopped", "Exit", "Database closed", "Redis pool closed"});
  // A stopped pool removes its heartbeat.
  auto after = client.workerPoolHeartbeats();
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
}

// A build value as this build was configured with it (empty when none was given).
std::string configuredBuildValue(const std::string& name) {
  std::string cache = readFile(std::string(CORVIK_BINARY_DIR) + "/CMakeCache.txt");
  std::string key = "\n" + name + ":STRING=";
  auto at = cache.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return cache.substr(at, cache.find('\n', at) - at);
}

TEST_F(WiringProcessTest, StartUpLogsTheBuildValuesTheBuildWasConfiguredWith) {
  auto p = start();
  ASSERT_TRUE(p->waitListening(port_)) << p->output();
  // The console writer colours the field name: name, reset, then the value.
  auto field = [](const std::string& name, const std::string& value) {
    return name + "=\x1b[0m" + value + " ";
  };
  std::string commit = configuredBuildValue("CORVIK_GIT_COMMIT");
  EXPECT_THAT(p->output(), HasSubstr(field("gitCommit", commit.empty() ? "dirty" : commit)));
  const std::pair<const char*, const char*> kOthers[] = {{"CORVIK_BUILD_TIME", "buildTime"},
                                                         {"CORVIK_BUILT_BY", "builtBy"},
                                                         {"CORVIK_BUILT_ON", "builtOn"}};
  for (const auto& [option, name] : kOthers) {
    std::string value = configuredBuildValue(option);
    if (value.empty()) continue;  // the program's fallback, which the build cannot foresee
    EXPECT_THAT(p->output(), HasSubstr(field(name, value))) << option;
  }
  p->signal(SIGINT);
  EXPECT_TRUE(exitedWith(p->waitExit(20s), 0)) << p->output();
}

// Showing a started Zul system asks its product for the current models first: the service the
// wiring mounts has the product adapters behind it.
TEST_F(WiringProcessTest, ShowingAStartedZulSystemAsksItsProductForTheModels) {
  // The product, on a loopback address of its own: its port is fixed.
  const std::string addr = freeLoopbackAddress();
  FakeHttp zul(addr, product::kZulPort, [](const FakeRequest& r) {
    if (r.target.rfind("/login?", 0) == 0) return FakeResponse{200, ""};
    return FakeResponse{
        200, R"({"id": 1, "result": [{"key": "k1", "description": "fresh-model", "status": 0}]})"};
  });
  auto p = start();
  ASSERT_TRUE(p->waitListening(port_)) << p->output();

  db::Database svc(adminParams().with("dbname", dbName_));
  auto one = [&](const std::string& sql, const db::Args& args) {
    auto rows = svc.run(sql, args);
    if (!rows.ok() || rows->size() != 1) throw std::runtime_error("seed failed: " + sql);
    return std::string(rows->text(0, 0));
  };
  std::string owner =
      one("INSERT INTO users(name, email, registration_source) "
          "VALUES ('ann', 'ann@example.com', 'ldap') RETURNING id",
          {});
  std::string type =
      one("INSERT INTO instance_types(cloud_identifier, text, gpu, price_per_hour, compute_units, "
          "update_version, entity_id, cloud) VALUES ('t-id', 't', false, 1, 2, 1, 't-aws', 'aws') "
          "RETURNING id",
          {});
  std::string image =
      one("INSERT INTO images(cloud_identifier, text, version, build_number, product, "
          "update_version, entity_id, cloud) VALUES ('img-zul', 'zul 1.0', '1.0', '7', 'zul', 1, "
          "'zul-aws', 'aws') RETURNING id",
          {});
  std::string system = one(
      "INSERT INTO systems(owner, instance_type, image, name, status, private_ip, public_ip, "
      "object_version, ssh_auth_method, vm_status, in_transition) VALUES ($1, $2, $3, 'z', 299, "
      "$4, $4, 2, 'custom-ssh-keys', 299, false) RETURNING id",
      {owner, type, image, addr});
  one("INSERT INTO sessions(system, instance_type, price_per_hour, compute_units, gpu, "
      "instance_type_cloud_identifier) VALUES ($1, $2, 1, 2, false, 't-id') RETURNING id",
      {system, type});

  auth::SessionTokens tokens([] { return std::string("process-test-token-secret"); },
                             timing::systemClock());
  auto token = tokens.GenerateJwtToken(owner);
  ASSERT_TRUE(token.ok());
  std::string body = R"({"id":")" + system + R"("})";
  auto r = request(
      "POST /twirp/ai.brisel.corvik.v2.SystemService/Get HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\nX-Corvik-Token: " +
      *token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 200) << r.body;

  bool asked = false;
  for (const auto& req : zul.requests()) {
    if (req.body.find("api_list_models") != std::string::npos) asked = true;
  }
  EXPECT_TRUE(asked) << p->output();
  EXPECT_THAT(r.body, HasSubstr("fresh-model"));  // stored by the refresh, then shown

  p->signal(SIGINT);
  EXPECT_TRUE(exitedWith(p->waitExit(20s), 0)) << p->output();
}

TEST_F(WiringProcessTest, TemplateFailuresEndStartUpBeforeTheDatabaseIsTouched) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{{"FAKE_TERRAFORM_FAIL", "init"}}, "Cannot initialize terraform"},
      {{{"CORVIK_SSH_PRIVATEKEY", "no-such-key"}}, "Cannot initialize terraform"},
  };
  for (auto& c : cases) {
    auto p = start(c.env);
    EXPECT_TRUE(exitedWith(p->waitExit(30s), 1)) << p->output();
    std::string line = lineWith(p->output(), c.message);
    EXPECT_FALSE(line.empty()) << p->output();
    EXPECT_FALSE(databaseExists(dbName_));
    EXPECT_EQ(p->output().find("Check if db exists"), std::string::npos);
  }
  // The templates were written before Terraform's init.
  EXPECT_TRUE(
      std::filesystem::exists(dir_.path() / "work/assets/terraform_assets/templates/aws/main.tf"));
}

TEST_F(WiringProcessTest, RedisDownDoesNotStopStartUpButAnUnreachableDatabaseDoes) {
  {
    auto p = start({{"CORVIK_REDIS_CONNECTION_ADDRESS", "127.0.0.1:1"}});
    ASSERT_TRUE(p->waitListening(port_)) << p->output();
    p->signal(SIGINT);
    EXPECT_TRUE(exitedWith(p->waitExit(30s), 0)) << p->output();
  }
  {
    auto p = start({{"CORVIK_DB_CONNECTION_PORT", "1"}});
    EXPECT_TRUE(exitedWith(p->waitExit(30s), 1)) << p->output();
    EXPECT_FALSE(lineWith(p->output(), "Cannot check if db exists").empty()) << p->output();
  }
}

// The trim after a pass of the periodic systems check waits, as the server's own trims do, until
// no request runs: a trim under load holds up every allocation of the arena it walks. The C
// library's malloc_trim is replaced by one that notes each call.
TEST_F(WiringProcessTest, TrimAfterTheSystemsCheckWaitsUntilNoRequestRuns) {
  const std::string board = "127.0.83.9";  // the statistics board, on a loopback address of its own
  std::atomic<bool> release{false};
  FakeHttp fake(board, 8050, [&](const FakeRequest&) {
    eventually([&] { return release.load(); }, 150s, 10ms);
    return FakeResponse{200, "board"};
  });
  const std::filesystem::path trims = dir_.path() / "trims.log";
  auto p = start({{"CORVIK_STATS_BOARD_HOST", board},
                  {"LD_PRELOAD", CORVIK_TRIM_RECORDER},
                  {"CORVIK_TEST_TRIM_LOG", trims.string()}});
  ASSERT_TRUE(p->waitListening(port_)) << p->output();
  auto trimmed = [&] { return std::filesystem::exists(trims); };

  // A request that the board holds runs on a handler thread until released.
  std::optional<RawResponse> answer;
  std::thread held([&] {
    RawConnection c(port_, scaledLimit(150s));
    if (c.send("GET /board/held HTTP/1.1\r\nHost: localhost\r\n\r\n")) answer = c.read();
  });
  struct Release {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Release() {
      flag = true;
      if (thread.joinable()) thread.join();
    }
  } releaseAtEnd{release, held};
  ASSERT_TRUE(eventually([&] { return fake.count() == 1; }, 10s)) << p->output();

  // The first pass comes a minute after the start; the trim it asks for, a second after it.
  ASSERT_TRUE(p->waitFor("Executing periodic systems check", 90s)) << p->output();
  EXPECT_FALSE(eventually(trimmed, 5s)) << "trimmed while a request ran";

  release = true;
  held.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  // Then the trim that was due comes.
  EXPECT_TRUE(eventually(trimmed, 10s)) << p->output();

  p->signal(SIGINT);
  EXPECT_TRUE(exitedWith(p->waitExit(20s), 0)) << p->output();
}

}  // namespace
}  // namespace corvik::testing
