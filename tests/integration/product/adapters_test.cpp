// The product adapters against fake products on loopback addresses (each test its own address,
// since the products' ports are fixed), the stand-in ssh/scp of tests/fakes on PATH, and the real
// database.
#include "internal/product/adapters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/corvik_config/toml_text.h"
#include "internal/corvik_logs/filter.h"
#include "internal/text/hex.h"
#include "tests/integration/dao/dao_fixture.h"
#include "tests/support/fake_http.h"
#include "tests/support/files.h"

namespace corvik::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// As TOML, through the service's one entry to it.
toml::table parsed(const std::string& text) {
  auto doc = config::parseTomlText(text);
  // A parse failure is recorded, and an empty table is returned, so the comparison that follows
  // still runs and reports its own mismatch.
  EXPECT_TRUE(doc.ok()) << text;
  // Comparing parsed tables ignores key order, spacing and quoting, but not value types. The
  // integer 1 and the float 1.0 therefore stay different.
  return doc.ok() ? std::move(*doc) : toml::table{};
}

int modeOf(const fs::path& p) {
  struct stat st {};
  // A missing file gives -1, which never equals an expected mode such as 0600.
  if (::stat(p.c_str(), &st) != 0) return -1;
  // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
  // type. A regular file with mode 0100600 gives 0600.
  return static_cast<int>(st.st_mode & 07777);
}

// A canned answer the test may change between calls.
class Answer {
 public:
  // Holds one FakeResponse that the request handlers read while the test changes it between calls.
  explicit Answer(FakeResponse r = {}) : r_(std::move(r)) {}
  void set(FakeResponse r) {
    // The lock lets set and get run on different threads.
    std::lock_guard lock(mu_);
    r_ = std::move(r);
  }
  FakeResponse get() const {
    std::lock_guard lock(mu_);
    // get returns a copy, so the caller keeps a stable answer even if set replaces it afterwards.
    return r_;
  }

 private:
  mutable std::mutex mu_;
  FakeResponse r_;
};

// Used both as the file on the machine and as the text expected in the database after readiness,
// so its exact bytes matter.
constexpr const char* kRemoteConfig = "authentication_method = \"local\"\n[logging]\nlevel = 1\n";

class AdaptersTest : public DaoTest {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The expected scp arguments name relative paths such as "tmp/clouds/<id>/", so the working
    // directory is moved into the temporary directory for each test; TearDown moves it back.
    fs::current_path(dir_.path());
    std::string fakes = std::string(CORVIK_SOURCE_DIR) + "/tests/fakes";
    // The fakes directory is put in front of PATH, so the adapters' ssh and scp calls resolve
    // there before any system copy.
    std::string path = fakes + ":" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    setenv("FAKE_SSH_LOG", (dir_.path() / "ssh.log").c_str(), 1);
    setenv("FAKE_SCP_REMOTE_ROOT", (dir_.path() / "remote").c_str(), 1);
    // Environment variables are process-wide, so these two are cleared here in case an earlier
    // test left them set.
    unsetenv("FAKE_SSH_FAIL");
    unsetenv("FAKE_SSH_HOST_KEY");

    owner_ = user("ann");
    type_ = instanceType("small", 1.5, 2);
    options_.timings.zulJobsRequestTimeout = 5s;
    options_.timings.brisel3JobsRequestTimeout = 5s;
    options_.timings.storageJobsRequestTimeout = 5s;
    // options_.sleep replaces the real wait. It checks that every requested pause equals
    // readyDelay and counts the pauses, so tests can assert retry counts without waiting.
    options_.timings.readyDelay = 30s;  // never waited: the sleep below only counts
    options_.sleep = [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d, 30s);
      ++sleeps_;
    };
  }
  void TearDown() override { fs::current_path(old_); }

  // A system of `product` whose machine answers on `address`.
  dao::SystemDO makeSystem(const std::string& product, const std::string& address,
                           std::optional<std::string> storage = std::nullopt) {
    std::string id = system({.owner = owner_,
                             .instanceType = type_,
                             .image = image(product),
                             .name = product + "-1",
                             .status = dao::SystemStatusStarting,
                             .privateIp = address,
                             .storageSystem = storage});
    // The credentials contain '@', '&', a space, '=' and '%', so the sign-in request shows the
    // percent-encoding of each one.
    exec("UPDATE systems SET username = $1, password = $2 WHERE id = $3",
         {"ann@corp", "p&ss w=rd%", id});
    // The system is read back from the database, so the returned record includes the credentials
    // just written.
    return record(id);
  }
  std::string storageSystem(int status) {
    return system({.owner = owner_,
                   .instanceType = type_,
                   .image = image("storage"),
                   .name = "store",
                   .status = status,
                   .privateIp = std::string("10.1.2.3")});
  }
  dao::SystemDO record(const std::string& id) {
    auto s = systems_.FindById(id);
    // This throws instead of using ASSERT, because gtest's fatal assertions can only be used in
    // functions that return void.
    if (!s.ok() || !*s) throw std::runtime_error("no system " + id);
    return **s;
  }
  void putRemoteConfig(const std::string& address, const std::string& text) {
    // The path follows the layout under FAKE_SCP_REMOTE_ROOT: remote/<address>/<absolute path on
    // the machine>.
    fs::path p = dir_.path() / "remote" / address / "home/ubuntu/zul-config/config.toml";
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
  }
  std::string remoteConfig(const std::string& address) {
    return readFile(dir_.path() / "remote" / address / "home/ubuntu/zul-config/config.toml");
  }
  // One entry per ssh/scp call: the program and its arguments.
  std::vector<std::vector<std::string>> remoteCalls() {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(readFile(dir_.path() / "ssh.log"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> call;
      std::istringstream fields(line);
      std::string f;
      while (std::getline(fields, f, '\t')) call.push_back(f);
      out.push_back(call);
    }
    return out;
  }
  std::vector<std::string> hostKeyArgs(const dao::SystemDO& s) {
    return {"-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=accept-new",
            "-o",
            "UserKnownHostsFile=\"" +
                (dir_.path() / "tmp/systems" / s.Id / "known_hosts").string() + "\"",
            "-o",
            "GlobalKnownHostsFile=/dev/null"};
  }
  std::string keyFile(const dao::SystemDO& s) { return *s.ReadOnlyPrivateKeyFile({}); }

  // A Zul interface: the sign-in sets a cookie that the model and job lists require.
  std::unique_ptr<FakeHttp> zul(const std::string& address, Answer& models, Answer& jobs) {
    // The handler captures models and jobs by reference, so both Answer objects must outlive the
    // returned FakeHttp.
    return std::make_unique<FakeHttp>(address, product::kZulPort, [&](const FakeRequest& r) {
      // rfind with position 0 only checks whether the target starts with "/login?", whatever query
      // string follows.
      if (r.target.rfind("/login?", 0) == 0)
        return FakeResponse{200, "", {{"Set-Cookie", "session=s3cret; Path=/; HttpOnly"}}};
      if (r.target != "/rpc" || r.header("Cookie") != "session=s3cret")
        return FakeResponse{401, "<html>sign in</html>"};
      // A request body that names api_list_interpretations gets the jobs answer; any other /rpc
      // call gets the models answer.
      return r.body.find("api_list_interpretations") != std::string::npos ? jobs.get()
                                                                          : models.get();
    });
  }

  // A new Adapters is built from options_ on every call. Tests change options_ between calls, for
  // example readyTries or maxAnswerBytes, and then call this again.
  product::Adapters adapters() { return product::Adapters(options_, systems_, models_, shell_); }
  std::string modelColumn(const std::string& key, const std::string& col) {
    // coalesce turns NULL into the text "NULL", so a missing value can be told apart from an empty
    // one.
    return one("SELECT coalesce(" + col + "::text, 'NULL') FROM zul_models WHERE key = $1", {key});
  }

  TempDir dir_;
  fs::path old_;
  std::string owner_, type_;
  dao::SystemDao systems_{db_, {}};
  dao::ZULModelsDao models_{db_};
  product::ExecRemoteShell shell_;
  product::AdapterOptions options_;
  int sleeps_ = 0;
};

TEST_F(AdaptersTest, ZulReadinessFetchesTheConfigurationSignsInAndStoresTheModels) {
  const std::string addr = "127.0.77.2";
  putRemoteConfig(addr, kRemoteConfig);
  Answer models({200, R"({"id": 1, "result": {"models": [{"key": "m1", "status": -1,
                           "parameters": {"target_col": "y"}}]}})"});
  Answer jobs;
  auto fake = zul(addr, models, jobs);
  dao::SystemDO s = makeSystem("zul", addr);
  LogCapture logs;

  // The empty session argument means no session is known during this readiness check.
  ASSERT_TRUE(adapters().WaitForReady(s, "").ok());

  // The machine's file became the stored text; the local copy is private.
  EXPECT_EQ(one("SELECT config_toml FROM systems WHERE id = $1", {s.Id}), kRemoteConfig);
  // WaitForReady also updates the passed record, not only the database row.
  EXPECT_EQ(s.ConfigToml, std::optional<std::string>(kRemoteConfig));
  EXPECT_EQ(modeOf(dir_.path() / "tmp/clouds" / s.Id / "config.toml"), 0600);
  std::vector<std::string> scp = {"scp", "-i", keyFile(s)};
  for (auto& a : hostKeyArgs(s)) scp.push_back(a);
  scp.push_back("ubuntu@" + addr + ":/home/ubuntu/zul-config/config.toml");
  scp.push_back("tmp/clouds/" + s.Id + "/");
  // A single scp call, the download, shows that without a storage system the configuration is
  // neither uploaded nor the service restarted.
  EXPECT_THAT(remoteCalls(), ElementsAre(scp));  // no storage link: no upload, no restart
  EXPECT_EQ(readFile(dir_.path() / "tmp/systems" / s.Id / "known_hosts"), addr + " key-1\n");

  auto requests = fake->requests();
  // Exactly two requests: the sign-in, then one model listing that uses the cookie it set.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  // Each credential is percent-encoded: '@' becomes %40, '&' %26, the space %20, '=' %3D and '%'
  // %25.
  EXPECT_EQ(requests[0].target, "/login?username=ann%40corp&password=p%26ss%20w%3Drd%25");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body,
            R"({"id":1,"method":"api_list_models","params":{"offset":0,"limit":100}})");
  EXPECT_EQ(modelColumn("m1", "status"), "-1");
  EXPECT_EQ(modelColumn("m1", "target"), "y");
  // The first try succeeded, so the retry loop never paused.
  EXPECT_EQ(sleeps_, 0);

  // The sign-in address is logged with both values masked.
  EXPECT_TRUE(logs.contains("username=[FILTERED]&password=[FILTERED]")) << logs.text();
  EXPECT_FALSE(logs.contains("ann%40corp"));
  EXPECT_FALSE(logs.contains("p%26ss"));
}

TEST_F(AdaptersTest, ZulAnswersDecideWhatIsStored) {
  const std::string addr = "127.0.77.3";
  Answer models, jobs;
  auto fake = zul(addr, models, jobs);
  dao::SystemDO s = makeSystem("zul", addr);
  auto a = adapters();
  // The stored model "old" exists before any refresh, so the cases show which answers keep it and
  // which mark it.
  ASSERT_TRUE(models_.PersistModels({dao::ZULModelJSON{.Key = "old", .Status = 0}}, s, "").ok());

  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::optional<size_t> listed;
  };
  // The cases run in order against the same stored models. "old schema" stores "a" and "b", and
  // the final empty list then marks every stored model, so reordering them changes the expected
  // statuses.
  const Case cases[] = {
      {"no result", R"({"id": 1})", true, std::nullopt},
      {"null result", R"({"id": 1, "result": null})", true, std::nullopt},
      {"new schema without models", R"({"id": 1, "result": {}})", true, std::nullopt},
      {"HTML page", "<html><body>502</body></html>", false, std::nullopt},
      {"id of the wrong type", R"({"id": "one", "result": []})", false, std::nullopt},
      {"old schema", R"({"id": 1, "result": [{"key": "a", "status": 0}, {"key": "b"}]})", true, 2},
      {"empty list", R"({"id": 1, "result": []})", true, 0},
  };
  for (const auto& c : cases) {
    models.set({200, c.body});
    auto r = a.RefreshZULModels(s, "");
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      // Both refused bodies fail with an error mentioning json, whether the body is not JSON at
      // all or has an id of the wrong type.
      EXPECT_THAT(r.error().text(), HasSubstr("json")) << c.name;
      continue;
    }
    // A result that is absent, null or an object without models yields no list at all, and such
    // answers leave stored models alone.
    ASSERT_EQ(r->has_value(), c.listed.has_value()) << c.name;
    if (c.listed) {
      EXPECT_EQ((*r)->size(), *c.listed) << c.name;
    }
  }
  // Nothing but the two lists touched the stored model; the empty list marked all deleted.
  EXPECT_EQ(modelColumn("old", "status"), "-1000");
  EXPECT_EQ(modelColumn("a", "status"), "-1000");
}

TEST_F(AdaptersTest, ReadinessRetriesUpToTheLimitAndSleepsBetweenTries) {
  // Nothing answers on this address: every try fails, 60 tries with 59 sleeps.
  dao::SystemDO silent = makeSystem("brisel-3", "127.0.77.4");
  Status st = adapters().WaitForReady(silent, "");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(sleeps_, 59);

  // A body that is not the jobs document fails like no answer; a 500 with the document is ready.
  const std::string addr = "127.0.77.5";
  Answer jobs({500, "Internal Server Error"});
  int served = 0;
  FakeHttp fake(addr, product::kBrisel3Port, [&](const FakeRequest&) {
    // The third request served is the first to get the jobs document. readyTries = 2 uses requests
    // 1 and 2, both failing with one pause. The next WaitForReady then succeeds on request 3
    // without any pause.
    if (++served == 3) jobs.set({500, R"({"jobs": []})"});
    return jobs.get();
  });
  sleeps_ = 0;
  dao::SystemDO s = makeSystem("brisel-3", addr);
  options_.timings.readyTries = 2;
  EXPECT_FALSE(adapters().WaitForReady(s, "").ok());
  EXPECT_EQ(sleeps_, 1);
  options_.timings.readyTries = 60;
  sleeps_ = 0;
  ASSERT_TRUE(adapters().WaitForReady(s, "").ok());
  EXPECT_EQ(sleeps_, 0);
  // Readiness for this product is checked against the jobs endpoint, and a 500 status does not
  // matter once the body is the jobs document.
  EXPECT_EQ(fake.requests().back().target, "/3/Jobs");
}

TEST_F(AdaptersTest, StorageIsReadyOnAnyAnswerAndOtherProductsAreRefused) {
  const std::string addr = "127.0.77.6";
  FakeHttp fake(addr, product::kStoragePort, [](const FakeRequest&) {
    return FakeResponse{404, "not found"};
  });
  dao::SystemDO s = makeSystem("storage", addr);
  // Any HTTP answer, here a 404, is enough for a storage system to be ready, after a single
  // request.
  EXPECT_TRUE(adapters().WaitForReady(s, "").ok());
  EXPECT_EQ(fake.requests().size(), 1u);

  auto idle = adapters().IsIdle(s, "session");
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(*idle);  // a storage system is never stopped for idleness

  s.Product = "other";
  Status st = adapters().WaitForReady(s, "");
  ASSERT_FALSE(st.ok());
  // The unsupported product's name is part of both error texts.
  EXPECT_EQ(st.error().text(), "don't know how to wait for other");
  auto unknown = adapters().IsIdle(s, "session");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "don't know how to check if 'other' is idle");
}

TEST_F(AdaptersTest, Brisel3IdleAnswers) {
  const std::string addr = "127.0.77.7";
  Answer jobs;
  FakeHttp fake(addr, product::kBrisel3Port, [&](const FakeRequest&) { return jobs.get(); });
  dao::SystemDO s = makeSystem("brisel-3", addr);
  auto a = adapters();
  struct Case {
    const char* name;
    FakeResponse answer;
    std::optional<bool> idle;  // none: a failure
  };
  const Case cases[] = {
      {"running job", {200, R"({"jobs": [{"status": "DONE"}, {"status": "RUNNING"}]})"}, false},
      {"lower-case running", {200, R"({"jobs": [{"status": "running"}]})"}, true},
      {"no jobs", {200, R"({"jobs": []})"}, true},
      {"job without status", {200, R"({"jobs": [{}]})"}, true},
      {"malformed", {200, R"({"jobs": "RUNNING"})"}, std::nullopt},
      {"not JSON", {200, "<html>"}, std::nullopt},
  };
  for (const auto& c : cases) {
    jobs.set(c.answer);
    auto r = a.IsIdle(s, "");
    ASSERT_EQ(r.ok(), c.idle.has_value()) << c.name;
    if (c.idle) {
      EXPECT_EQ(*r, *c.idle) << c.name;
    }
  }
  dao::SystemDO gone = makeSystem("brisel-3", "127.0.77.8");  // no answer at all
  // With no answer at all the check fails instead of reporting idle.
  EXPECT_FALSE(a.IsIdle(gone, "").ok());
}

TEST_F(AdaptersTest, ProductAnswersAreBoundedInSizeAndTime) {
  const std::string addr = "127.0.77.22";
  std::atomic<bool> slow{false};
  std::string many = R"({"jobs": [)";
  // 50 entries of 18 bytes each, plus 49 commas and 12 bytes of wrapping, give 961 bytes. That
  // fits the default limit and exceeds the 256-byte limit set below.
  for (int i = 0; i < 50; ++i) many += std::string(i ? "," : "") + R"({"status": "DONE"})";
  many += "]}";
  FakeHttp fake(addr, product::kBrisel3Port, [&](const FakeRequest&) {
    // slow is atomic because the handler reads it while the test thread sets it.
    if (slow) std::this_thread::sleep_for(600ms);
    return FakeResponse{200, many};
  });
  dao::SystemDO s = makeSystem("brisel-3", addr);
  ASSERT_TRUE(adapters().IsIdle(s, "").ok());

  options_.maxAnswerBytes = 256;
  EXPECT_FALSE(adapters().IsIdle(s, "").ok());

  options_.maxAnswerBytes = 1 << 20;
  // The 600 ms delay in the handler is longer than this 100 ms timeout, so the call fails with
  // kTimeout rather than with some other error.
  options_.timings.brisel3JobsRequestTimeout = 100ms;
  slow = true;
  auto late = adapters().IsIdle(s, "");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().is(ErrorCode::kTimeout)) << late.error().text();
}

TEST_F(AdaptersTest, ZulIdleAnswers) {
  const std::string addr = "127.0.77.9";
  Answer models, jobs;
  auto fake = zul(addr, models, jobs);
  dao::SystemDO s = makeSystem("zul", addr);
  std::string session =
      one("INSERT INTO sessions(system, instance_type, price_per_hour, compute_units, gpu, "
          "instance_type_cloud_identifier) VALUES ($1, $2, 1.5, 2, false, 'x') RETURNING id",
          {s.Id, type_});
  auto a = adapters();
  struct Case {
    const char* name;
    std::string models, jobs;
    std::optional<bool> idle;
  };
  const Case cases[] = {
      {"model in progress", R"({"result": [{"key": "a", "status": -1}]})", "not used", false},
      {"interpretation in progress", R"({"result": [{"key": "a", "status": 0}]})",
       R"({"id": 1, "result": [{"status": 0}, {"status": -1}]})", false},
      {"all done", R"({"result": {"models": [{"key": "a", "status": 1}]}})",
       R"({"id": 1, "result": [{"status": 0}]})", true},
      {"entries without status", R"({"result": [{"key": "a"}]})", R"({"result": [{}]})", true},
      {"no model list", R"({"id": 1})", R"({"result": []})", true},
      {"interpretation list malformed", R"({"result": []})", R"({"result": {"status": -1}})",
       std::nullopt},
      {"model list malformed", "<html>", "", std::nullopt},
  };
  for (const auto& c : cases) {
    models.set({200, c.models});
    jobs.set({200, c.jobs});
    auto r = a.IsIdle(s, session);
    ASSERT_EQ(r.ok(), c.idle.has_value()) << c.name << ": " << (r.ok() ? "" : r.error().text());
    if (c.idle) {
      EXPECT_EQ(*r, *c.idle) << c.name;
    }
  }
  // The idle checks with a session id also wrote that id into the stored model.
  EXPECT_EQ(modelColumn("a", "session"), session);
  dao::SystemDO gone = makeSystem("zul", "127.0.77.23");  // no answer at all
  EXPECT_FALSE(a.IsIdle(gone, session).ok());

  // Without a current session: idle, no request, one error line.
  size_t before = fake->requests().size();
  LogCapture logs;
  auto r = a.IsIdle(s, "");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  // With no session the check returns idle at once, sends no request and only logs the two lines
  // below.
  EXPECT_EQ(fake->requests().size(), before);
  EXPECT_TRUE(logs.contains("Cannot execute idle check"));
  EXPECT_TRUE(logs.contains("cannot check if system is idle when there is no session in progress"));
}

TEST_F(AdaptersTest, ReadinessBringsTheConfigurationInStepWithTheStorageLink) {
  struct Case {
    const char* name;
    int storageStatus;
    std::string remote;
    std::optional<std::string> expected;  // none: no rewrite, upload or restart
  };
  // A stopped storage system must not leave its address in the file; the other two keys are kept
  // as they are.
  const std::string keys =
      "brisel_storage_address = \"10.9.9.9:9999\"\nbrisel_storage_tls_enabled = false\n"
      "make_taffle_scoring_pipeline = 1\n";
  const Case cases[] = {
      {"stopped storage, no address", dao::SystemStatusStopped, kRemoteConfig, std::nullopt},
      {"stopped storage, address present", dao::SystemStatusStopped,
       std::string(keys) + kRemoteConfig,
       std::string("brisel_storage_tls_enabled = false\nmake_taffle_scoring_pipeline = 1\n") +
           kRemoteConfig},
      {"started storage, pipeline as 1.0", dao::SystemStatusStarted,
       std::string("brisel_storage_address = \"10.1.2.3:9999\"\n"
                   "brisel_storage_tls_enabled = false\nmake_taffle_scoring_pipeline = 1.0\n") +
           kRemoteConfig,
       std::string("brisel_storage_address = \"10.1.2.3:9999\"\n"
                   "brisel_storage_tls_enabled = false\nmake_taffle_scoring_pipeline = 1\n") +
           kRemoteConfig},
  };
  int n = 10;
  for (const auto& c : cases) {
    const std::string addr = "127.0.77." + std::to_string(n++);
    Answer models({200, R"({"result": []})"}), jobs;
    auto fake = zul(addr, models, jobs);
    // The log is cleared so that calls counts only this case's ssh and scp runs.
    fs::remove(dir_.path() / "ssh.log");
    putRemoteConfig(addr, c.remote);
    dao::SystemDO s = makeSystem("zul", addr, storageSystem(c.storageStatus));

    ASSERT_TRUE(adapters().WaitForReady(s, "").ok()) << c.name;

    auto calls = remoteCalls();
    std::string stored = one("SELECT config_toml FROM systems WHERE id = $1", {s.Id});
    if (!c.expected) {
      EXPECT_EQ(calls.size(), 1u) << c.name;  // the download only
      EXPECT_EQ(stored, c.remote) << c.name;
      continue;
    }
    // Parsed comparison ignores key order, so only content and types are checked. For example,
    // pipeline 1.0 rewritten to 1 must be stored as an integer.
    EXPECT_EQ(parsed(stored), parsed(*c.expected)) << c.name << ":\n" << stored;
    EXPECT_EQ(parsed(remoteConfig(addr)), parsed(*c.expected)) << c.name;
    // Three calls in order: download, upload of the edited file, then a restart of the service.
    ASSERT_EQ(calls.size(), 3u) << c.name;
    std::string local = (dir_.path() / "tmp/systems" / s.Id / "edit-config/config.toml").string();
    std::vector<std::string> upload = {"scp", "-i", keyFile(s)};
    for (auto& a : hostKeyArgs(s)) upload.push_back(a);
    upload.push_back(local);
    upload.push_back("ubuntu@" + addr + ":/home/ubuntu/zul-config/config.toml");
    EXPECT_EQ(calls[1], upload) << c.name;
    std::vector<std::string> restart = {"ssh", "-i", keyFile(s)};
    for (auto& a : hostKeyArgs(s)) restart.push_back(a);
    restart.push_back("ubuntu@" + addr);
    restart.push_back("sudo systemctl restart zul");
    EXPECT_EQ(calls[2], restart) << c.name;
    // The local edit directory is removed once the upload has been done.
    EXPECT_FALSE(fs::exists(fs::path(local).parent_path())) << c.name;
  }
}

TEST_F(AdaptersTest, UploadFailuresAndTheHostKeyRule) {
  const std::string addr = "127.0.77.20";
  dao::SystemDO s = makeSystem("zul", addr);
  s.ConfigToml = "a = 1\n";
  // The status is set before the uploads, so each later check shows whether an upload changed it.
  exec("UPDATE systems SET config_toml_status = $1 WHERE id = $2", {dao::ConfigTomlStatusOk, s.Id});
  fs::path editDir = dir_.path() / "tmp/systems" / s.Id / "edit-config";
  auto status = [&] { return one("SELECT config_toml_status FROM systems WHERE id = $1", {s.Id}); };

  // Success: the file arrives, the local copy goes.
  ASSERT_TRUE(adapters().UploadConfigToml(s).ok());
  EXPECT_EQ(remoteConfig(addr), "a = 1\n");
  EXPECT_FALSE(fs::exists(editDir));
  EXPECT_EQ(status(), "100");

  // No connection address: fails, status untouched, copy removed.
  dao::SystemDO noAddress = s;
  // Without a connection address the upload is refused before any copy, and the status row keeps
  // its previous value.
  noAddress.IpAddress.reset();
  Status st = adapters().UploadConfigToml(noAddress);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "cannot upload config.toml to system which does not have an IpAddress fields set");
  EXPECT_FALSE(fs::exists(editDir));
  EXPECT_EQ(status(), "100");

  // A failed copy marks the file failed.
  setenv("FAKE_SSH_FAIL", "1", 1);
  EXPECT_FALSE(adapters().UploadConfigToml(s).ok());
  EXPECT_FALSE(fs::exists(editDir));
  // After the failed copy the status is -1000, and the local edit copy is still removed.
  EXPECT_EQ(status(), "-1000");
  // With FAKE_SSH_FAIL set, ssh fails too, so the restart fails as well.
  EXPECT_FALSE(adapters().RestartZUL(s).ok());
  unsetenv("FAKE_SSH_FAIL");

  // The key accepted at the first contact must match later; another one fails the run.
  EXPECT_TRUE(adapters().RestartZUL(s).ok());
  setenv("FAKE_SSH_HOST_KEY", "key-2", 1);
  // Once the machine presents key-2, both ssh and scp refuse the connection.
  EXPECT_FALSE(adapters().RestartZUL(s).ok());
  EXPECT_FALSE(adapters().UploadConfigToml(s).ok());
}

TEST_F(AdaptersTest, ModelsStoredWhileTheSessionIsUncommittedGetItLater) {
  const std::string addr = "127.0.77.21";
  putRemoteConfig(addr, kRemoteConfig);
  Answer models({200, R"({"id": 1, "result": [{"key": "k", "status": -1}]})"}), jobs;
  auto fake = zul(addr, models, jobs);
  dao::SystemDO s = makeSystem("zul", addr);

  // The post-provisioning step opens the session in its own transaction, still open during the
  // wait, so the wait gets no session id.
  auto tx = db_.begin();
  ASSERT_TRUE(tx.ok());
  auto rows = tx->run(
      "INSERT INTO sessions(system, instance_type, price_per_hour, compute_units, "
      "gpu, instance_type_cloud_identifier) VALUES ($1, $2, 1.5, 2, false, 'x') "
      "RETURNING id",
      {s.Id, type_});
  ASSERT_TRUE(rows.ok());
  std::string session(rows->text(0, 0));
  ASSERT_TRUE(adapters().WaitForReady(s, "").ok());
  EXPECT_EQ(sleeps_, 0);
  // The model was stored during the wait with no session, because the session row was not yet
  // visible.
  EXPECT_EQ(modelColumn("k", "session"), "NULL");
  ASSERT_TRUE(tx->commit().ok());

  // The next refresh knows the committed session and fills it in.
  ASSERT_TRUE(adapters().RefreshZULModels(s, session).ok());
  EXPECT_EQ(modelColumn("k", "session"), session);
}

TEST(SecretFilter, MasksTheSignInValuesOfAZulAddress) {
  const std::string url = "http://10.0.0.1:12345/login?username=" + text::percentEncode("a b@c") +
                          "&password=" + text::percentEncode("x&y\"z\\w q");
  // The line is filtered as a JSON log message; the sign-in values are masked even when they are
  // encoded.
  std::string line = log::filterMsg(R"({"level":"debug","message":")" + url + R"("})");
  EXPECT_EQ(line, R"({"level":"debug","message":"http://10.0.0.1:12345/login?username=[FILTERED])"
                  R"(&password=[FILTERED]"})");
  // Unreserved characters stay as they are. A space becomes %20, not '+', and '+' itself becomes
  // %2B.
  EXPECT_EQ(text::percentEncode("Az09-._~ /?&=%+"), "Az09-._~%20%2F%3F%26%3D%25%2B");
}

}  // namespace
}  // namespace corvik::testing
