/*
 * Integration tests drive the internal SystemService against a migrated database. They check which
 * callers may use each operation, what the create and scale forms offer, what force-destroy and
 * the list calls leave out, and how the config TOML template file is created, checked and
 * replaced. The fixture adds two instance types and two images for each test and builds caller
 * contexts that carry the instance-type limits loaded from the database. It also points the
 * service at a template path inside a temporary directory where the file does not yet exist.
 * Failed calls are compared through the inherited failure(), which renders them as "code:
 * message".
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/db/dao/daos.h"
#include "services/v_internal/system_service.h"
#include "tests/integration/v_internal/service_fixture.h"

namespace corvik::testing {
namespace {

namespace in = rpc::v_internal;
namespace svc = services::v_internal;
namespace fs = std::filesystem;

class InternalSystemServiceTest : public InternalServiceTest {
 protected:
  InternalSystemServiceTest() {
    // These two types and two images are what the systems made by sys() use, unless a test adds
    // its own.
    small_ = instanceType("small", 1.0, 2);
    large_ = instanceType("large", 4.0, 8);
    zul_ = image("zul");
    storage_ = image("storage");
  }

  // A context whose caller is that user with the limits the request authentication would load.
  request::Context withLimits(const std::string& userId) {
    auto u = daos_.user.FindByIdWithInstanceLimits(userId);
    // Throwing here makes a missing user fail the test while its cases are being built, rather
    // than producing a caller with no limits.
    if (!u.ok()) throw std::runtime_error(u.error().text());
    // Unlike as(), which leaves the limits empty, this caller carries the user's per-type limits
    // and system counts. The scale test shows that the form calls judge by these limits, so form
    // tests build their callers here.
    request::Caller c{u->Id, u->Name, u->Email, u->Role, u->Status, {}};
    for (const auto& l : u->InstanceTypeLimits) {
      c.instanceTypeLimits.push_back({l.UserInstanceTypeLimitId, l.InstanceTypeId, l.Text, l.GPU,
                                      l.Limit, l.DefaultLimit, l.SystemCount, l.UsingDefaultLimit,
                                      l.Cloud});
    }
    request::Context ctx;
    ctx.setCaller(std::move(c));
    return ctx;
  }
  std::string sys(int status, const std::string& img, const std::string& type,
                  const std::string& owner) {
    // Each system gets a fresh name (s1, s2, …) from systems_, and its id is returned.
    return system({.owner = owner,
                   .instanceType = type,
                   .image = img,
                   .name = "s" + std::to_string(++systems_),
                   .status = status});
  }
  std::string systemStatus(const std::string& id) {
    // The status comes back as text, so callers compare it with std::to_string of a status
    // constant.
    return one("SELECT status FROM systems WHERE id = $1", {id});
  }
  template <typename Req>
  static Req withId(const std::string& id) {
    Req r;
    r.set_id(id);
    return r;
  }
  template <typename Items, typename Key>
  static std::vector<std::string> keys(const Items& items, Key key) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(key(i));
    return out;
  }

  TempDir dir_;
  // The configs/zul parent directories do not exist yet; the first read of the template has to
  // create them.
  std::string templatePath_ = (dir_.path() / "configs/zul/config.toml").string();
  dao::Daos daos_{db_, dao::SystemSettings{}};
  // The service gets the same path as templatePath_, so the tests can inspect the file on disk
  // directly.
  svc::SystemService service_{daos_, svc::ConfigTomlTemplate(templatePath_)};
  std::string small_, large_, zul_, storage_;
  int systems_ = 0;
};

TEST_F(InternalSystemServiceTest, RightsOfEachOperation) {
  std::string mine = sys(dao::SystemStatusStopped, zul_, small_, userId_);
  std::string store = sys(dao::SystemStatusStarted, storage_, small_, userId_);
  // An id that belongs to no system row.
  const std::string unknown = "00000000-0000-0000-0000-00000000abcd";
  auto scale = [&](const request::Context& ctx, const std::string& id) {
    return failure(service_.GetScaleFormData(ctx, withId<in::GetScaleFormDataRequest>(id)));
  };
  auto force = [&](const request::Context& ctx, const std::string& id) {
    return failure(service_.ForceDestroy(ctx, withId<in::ForceDestroySystemRequest>(id)));
  };
  // A refusal is an RPC error, not a response carrying an error. An unknown id gets the same
  // answer as someone else's system.
  const std::string refused = "failed_precondition: Unauthorized";
  struct Case {
    const char* name;
    std::string answer, want;
  } cases[] = {
      {"scale form, owner", scale(withLimits(userId_), mine), ""},
      {"scale form, administrator", scale(withLimits(adminId_), mine), ""},
      {"scale form, other user", scale(withLimits(user("bob")), mine), refused},
      {"scale form, owner of a storage system", scale(withLimits(userId_), store), refused},
      {"scale form, storage system, administrator", scale(withLimits(adminId_), store), ""},
      {"scale form, unknown system", scale(withLimits(adminId_), unknown), refused},
      {"force destroy, owner", force(plainUser(), mine), refused},
      {"force destroy, unknown system", force(admin(), unknown), refused},
      {"list all", failure(service_.ListAll(plainUser(), {})), refused},
      {"list all models", failure(service_.ListAllModels(plainUser(), {})), refused},
      {"read template", failure(service_.GetDefaultConfigToml(plainUser(), {})), refused},
      {"write template", failure(service_.UpdateDefaultConfigToml(plainUser(), {})), refused},
      {"create form, plain user", failure(service_.GetCreateFormData(withLimits(userId_), {})), ""},
  };
  // Every call ran while the cases array was being initialised, in the order listed, so all
  // answers already exist here.
  for (const auto& c : cases) EXPECT_EQ(c.answer, c.want) << c.name;
  // Refused calls wrote nothing: not even the default template.
  EXPECT_FALSE(fs::exists(templatePath_));
}

TEST_F(InternalSystemServiceTest, CreateFormOffersWhatTheCallerMayLaunchOnTheCloud) {
  // Only the images made after this line are set apart by the updates below: one locked, one on
  // azure, and one set back to 200.
  exec("UPDATE images SET status = 299");
  std::string locked = image("zul", "aws", "zul locked");
  std::string building = image("zul", "aws", "zul building");
  std::string azureImage = image("zul", "azure", "zul azure");
  exec("UPDATE images SET locked = true WHERE id = $1", {locked});
  exec("UPDATE images SET status = 299 WHERE id IN ($1, $2)", {locked, azureImage});
  exec("UPDATE images SET status = 200 WHERE id = $1", {building});

  std::string none = instanceType("no limit", 1.0, 1);
  // With a default limit of 0 this type is never offered.
  exec("UPDATE instance_types SET default_limit = 0 WHERE id = $1", {none});
  std::string disabled = instanceType("disabled", 1.0, 1);
  exec("UPDATE instance_types SET status = -100 WHERE id = $1", {disabled});
  std::string azureType = instanceType("azure small", 1.0, 1, "azure");
  // The caller already runs as many large systems as the default limit (1) allows.
  sys(dao::SystemStatusStopped, zul_, large_, userId_);

  exec(
      "INSERT INTO tags(label, input_type, required, status) VALUES "
      "('team', 'text', true, 100), ('gone', 'text', false, -100), ('cost', 'text', false, 100)");
  std::string otherUser = user("bob");
  // This stopped storage system must not appear in either case; only the started ones are
  // expected.
  std::string awsStore = sys(dao::SystemStatusStarted, storage_, small_, otherUser);
  sys(dao::SystemStatusStopped, storage_, small_, otherUser);
  std::string azureStore = sys(dao::SystemStatusStarted, image("storage", "azure", "storage azure"),
                               azureType, otherUser);
  exec("UPDATE images SET status = 299");  // storage images too; zul locked stays locked
  // The blanket update above also hit this image, so it is set back to 200 to keep it out.
  exec("UPDATE images SET status = 200 WHERE id = $1", {building});

  struct Case {
    std::string cloud;
    std::vector<std::string> versions, types, storage;
  } cases[] = {
      {"aws", {"zul 1.0", "storage 1.0"}, {"small"}, {awsStore}},
      {"", {}, {"azure small", "small"}, {azureStore, awsStore}},
  };
  // With an empty cloud, no product versions are offered, but types and storage systems from both
  // clouds are. On aws, large is missing because the caller is already at its limit, and azure
  // small is missing because of its cloud.
  for (const auto& c : cases) {
    in::SystemCreateFormDataRequest req;
    req.set_cloud(c.cloud);
    auto r = service_.GetCreateFormData(withLimits(userId_), req);
    ASSERT_TRUE(r.ok()) << failure(r);
    const auto& resp = *r.response();
    auto versions = keys(resp.product_versions(), [](const auto& v) { return v.version(); });
    std::sort(versions.begin(), versions.end());
    auto want = c.versions;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(versions, want) << c.cloud;
    auto types = keys(resp.system_types(), [](const auto& t) { return t.text(); });
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, c.types) << c.cloud;
    // Tags are compared unsorted: cost comes before team although team was inserted first, and the
    // deleted gone tag is left out.
    EXPECT_EQ(keys(resp.tags(), [](const auto& t) { return t.label(); }),
              (std::vector<std::string>{"cost", "team"}))
        << c.cloud;
    // Storage ids are compared in the order returned, without sorting.
    EXPECT_EQ(keys(resp.storage_systems(), [](const auto& s) { return s.id(); }), c.storage)
        << c.cloud;
  }
}

// The current type is never offered. A started azure GPU system is offered only other GPU types,
// while a stopped one is offered both classes.
TEST_F(InternalSystemServiceTest, ScaleFormLeavesOutTheCurrentTypeAndTheOtherGpuClass) {
  std::string gpuSmall = instanceType("gpu small", 2.0, 2, "azure", true);
  std::string gpuLarge = instanceType("gpu large", 8.0, 8, "azure", true);
  std::string cpu = instanceType("cpu", 1.0, 1, "azure");
  std::string azureZul = image("zul", "azure", "zul azure");
  std::string started = sys(dao::SystemStatusStarted, azureZul, gpuSmall, userId_);
  std::string stopped = sys(dao::SystemStatusStopped, azureZul, gpuSmall, userId_);
  std::string aws = sys(dao::SystemStatusStopped, zul_, small_, userId_);
  struct Case {
    const char* name;
    std::string id;
    std::vector<std::string> types;
  } cases[] = {
      {"started azure GPU system: GPU types only", started, {"gpu large"}},
      {"stopped azure system: both classes", stopped, {"cpu", "gpu large"}},
      {"aws system: its own cloud, not its type", aws, {"large"}},
  };
  for (const auto& c : cases) {
    auto r =
        service_.GetScaleFormData(withLimits(userId_), withId<in::GetScaleFormDataRequest>(c.id));
    ASSERT_TRUE(r.ok()) << failure(r);
    auto types = keys(r.response()->system_types(), [](const auto& t) { return t.text(); });
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, c.types) << c.name;
  }
  // The limits are the caller's: an administrator who already runs a large system is not offered
  // it for another user's system.
  sys(dao::SystemStatusStopped, zul_, large_, adminId_);
  auto r =
      service_.GetScaleFormData(withLimits(adminId_), withId<in::GetScaleFormDataRequest>(aws));
  ASSERT_TRUE(r.ok()) << failure(r);
  // Nothing is left: small is the system's own type, and large is at the administrator's limit of
  // one.
  EXPECT_EQ(r.response()->system_types_size(), 0);
}

// Both cases succeed at the RPC level and set the response's error field. For the failed system
// that error has an empty type and message, and the system's status becomes -199.
TEST_F(InternalSystemServiceTest, ForceDestroyWritesOffOnlyAFailedSystem) {
  std::string failed = sys(dao::SystemStatusFailed, zul_, small_, userId_);
  exec(
      "UPDATE systems SET in_transition = true, can_fail = true, "
      "failed_notification_sent_at = now() WHERE id = $1",
      {failed});
  std::string stopped = sys(dao::SystemStatusStopped, zul_, small_, userId_);
  struct Case {
    std::string id, errorType, errorMessage, statusAfter;
  } cases[] = {
      {failed, "", "", "-199"},
      {stopped, "precondition_failed", "Trying to force-terminate system which is not failed",
       std::to_string(dao::SystemStatusStopped)},
  };
  for (const auto& c : cases) {
    auto r = service_.ForceDestroy(admin(), withId<in::ForceDestroySystemRequest>(c.id));
    ASSERT_TRUE(r.ok()) << failure(r);
    EXPECT_TRUE(r.response()->has_error());
    EXPECT_EQ(r.response()->error().type(), c.errorType);
    EXPECT_EQ(r.response()->error().message(), c.errorMessage);
    EXPECT_EQ(systemStatus(c.id), c.statusAfter);
  }
  // The write-off also clears the transition and can_fail flags and the failure-notification
  // timestamp.
  EXPECT_EQ(one("SELECT in_transition::text || can_fail::text || "
                "(failed_notification_sent_at IS NULL)::text FROM systems WHERE id = $1",
                {failed}),
            "falsefalsetrue");
}

TEST_F(InternalSystemServiceTest, ListsLeaveOutTerminatedSystemsAndDeletedModels) {
  std::string live = sys(dao::SystemStatusStopped, zul_, small_, userId_);
  std::string gone = sys(dao::SystemStatusTerminated, zul_, small_, userId_);
  // md5(random()) gives each model its own key, so several models can hang off one system.
  auto model = [&](const std::string& systemId, int status) {
    return one(
        "INSERT INTO zul_models(system, key, status, instance_type, "
        "instance_type_cloud_identifier, price_per_hour, compute_units, gpu) "
        "VALUES ($1, md5(random()::text), $2, $3, 'small-id', 1.5, 2, false) RETURNING id",
        {systemId, status, small_});
  };
  std::string kept = model(live, 0);
  model(live, -1000);
  model(gone, 0);

  // Only the terminated system is left out of ListAll.
  auto systems = service_.ListAll(admin(), {});
  ASSERT_TRUE(systems.ok()) << failure(systems);
  EXPECT_EQ(keys(systems.response()->systems(), [](const auto& s) { return s.id(); }),
            std::vector<std::string>{live});
  auto models = service_.ListAllModels(admin(), {});
  ASSERT_TRUE(models.ok()) << failure(models);
  // The model with status -1000 and the model on the terminated system are both left out. The
  // owner reported is the owner of the model's system.
  ASSERT_EQ(models.response()->models_size(), 1);
  EXPECT_EQ(models.response()->models(0).id(), kept);
  EXPECT_EQ(models.response()->models(0).owner_id(), userId_);
}

// A missing file reads as the default text and is created with mode 0644. A write is parsed as
// TOML first, and text that does not parse leaves the previous content in place.
TEST_F(InternalSystemServiceTest, TemplateIsCreatedReadAndReplacedWhole) {
  auto read = [&] {
    auto r = service_.GetDefaultConfigToml(admin(), {});
    EXPECT_TRUE(r.ok()) << failure(r);
    return r.ok() ? r.response()->config_toml() : std::string("<failed>");
  };
  auto write = [&](const std::string& text) {
    in::UpdateDefaultConfigTomlRequest req;
    req.set_config_toml(text);
    return failure(service_.UpdateDefaultConfigToml(admin(), req));
  };
  auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(templatePath_.c_str(), &st), 0);
    // Keeps the permission and special bits only, dropping the file-type bits.
    return st.st_mode & 07777;
  };

  EXPECT_EQ(read(), "# This file is empty by default. #");  // missing: default, parents made
  EXPECT_EQ(mode(), 0644u);

  const std::string text = "[server]\nport = 8080\nname = \"zul\" # kept as sent\n";
  struct Case {
    std::string text, answer, stored;
  } cases[] = {
      {text, "", text},
      {"key =\n", "internal: ", text},  // no value: not TOML, the file is unchanged
      {"", "", ""},                     // an empty document is valid
      {"[a]\n[a]\n", "internal: ", ""},
  };
  for (const auto& c : cases) {
    // Only a prefix is compared, because what follows "internal: " is the parser's own message.
    EXPECT_EQ(write(c.text).substr(0, c.answer.size()), c.answer) << c.text;
    EXPECT_EQ(read(), c.stored) << c.text;
  }
  // An existing file keeps its mode; no temporary file is left beside it.
  ASSERT_EQ(::chmod(templatePath_.c_str(), 0600), 0);
  EXPECT_EQ(write(text), "");
  EXPECT_EQ(mode(), 0600u);
  // Only the template is expected in its directory, so a replace must not leave any other file
  // behind.
  int files = 0;
  for (const auto& e : fs::directory_iterator(fs::path(templatePath_).parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(InternalSystemServiceTest, TemplateFailuresAreInternalErrors) {
  // An empty path makes both read and write fail before any file is touched.
  svc::SystemService unset(daos_, svc::ConfigTomlTemplate(""));
  EXPECT_EQ(failure(unset.GetDefaultConfigToml(admin(), {})),
            "internal: products.zul.configTomlTemplatePath must be set");
  EXPECT_EQ(failure(unset.UpdateDefaultConfigToml(admin(), {})),
            "internal: products.zul.configTomlTemplatePath must be set");

  // A directory where the file should be cannot be read.
  fs::create_directories(templatePath_);
  auto r = service_.GetDefaultConfigToml(admin(), {});
  EXPECT_EQ(failure(r).substr(0, 10), "internal: ");
}

// The two texts differ in length and content, so a torn or mixed read matches neither. The file
// holds a before the reader starts, so the reader never finds it missing.
TEST_F(InternalSystemServiceTest, AReaderNeverMeetsAPartlyWrittenTemplate) {
  const std::string a = "a = \"" + std::string(200000, 'a') + "\"\n";
  const std::string b = "b = \"" + std::string(300000, 'b') + "\"\n";
  svc::ConfigTomlTemplate tmpl(templatePath_);
  ASSERT_TRUE(tmpl.replace(a).ok());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The writer alternates b and a over 40 replaces while the main thread keeps reading until
    // done is set.
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(tmpl.replace(i % 2 ? a : b).ok());
    done = true;
  });
  int bad = 0;
  while (!done) {
    auto text = tmpl.read();
    if (!text.ok() || (*text != a && *text != b)) ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace corvik::testing
