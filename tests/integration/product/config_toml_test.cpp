// The Zul configuration file against its storage link, compared as parsed TOML, and the global
// template file.
#include "internal/product/config_toml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/corvik_config/toml_text.h"
#include "tests/support/test_env.h"

namespace corvik::product {
namespace {

namespace fs = std::filesystem;

dao::SystemDO storage(int32_t status) {
  dao::SystemDO s;
  s.Id = "storage-1";
  s.Status = status;
  s.PrivateIp = std::string("10.1.2.3");
  return s;
}

// Failure is reported with EXPECT, not ASSERT, and an empty table comes back instead, so the
// calling comparison still runs and fails with the text attached.
toml::table parsed(const std::string& text) {
  auto doc = config::parseTomlText(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? std::move(*doc) : toml::table{};
}

// A base file with a comment, two top-level keys and a [logging] table, holding none of the
// storage keys; the cases add those keys to it.
constexpr const char* kBase = R"(# product settings
authentication_method = "local"
max_runtime_minutes = 1440

[logging]
level = "info"
)";

// The check compares type as well as value. An integer 1 written as 1.0, the boolean false written
// as the string "false", and keys that sit only inside a table each count as a mismatch. For a
// stopped system, only the presence of the address key decides in these cases. Text that does not
// parse answers false, so no rewrite is asked for.
TEST(StorageParams, CheckAnswersByTypeAndValue) {
  struct Case {
    const char* name;
    std::string text;
    int32_t status;
    bool needsUpdate;
  };
  // insert(0, ...) puts the three keys in front, at top level; appended after the "[logging]"
  // header, they would belong to that table.
  const std::string all = std::string(kBase).insert(0,
                                                    "brisel_storage_address = \"10.1.2.3:9999\"\n"
                                                    "brisel_storage_tls_enabled = false\n"
                                                    "make_taffle_scoring_pipeline = 1\n");
  const Case cases[] = {
      {"started, all three equal", all, dao::SystemStatusStarted, false},
      {"started, none present", kBase, dao::SystemStatusStarted, true},
      {"started, other address",
       "brisel_storage_address = \"10.9.9.9:9999\"\nbrisel_storage_tls_enabled = false\n"
       "make_taffle_scoring_pipeline = 1\n",
       dao::SystemStatusStarted, true},
      {"started, pipeline as 1.0",
       "brisel_storage_address = \"10.1.2.3:9999\"\nbrisel_storage_tls_enabled = false\n"
       "make_taffle_scoring_pipeline = 1.0\n",
       dao::SystemStatusStarted, true},
      {"started, tls as quoted text",
       "brisel_storage_address = \"10.1.2.3:9999\"\nbrisel_storage_tls_enabled = \"false\"\n"
       "make_taffle_scoring_pipeline = 1\n",
       dao::SystemStatusStarted, true},
      {"started, keys only inside a table",
       "[x]\nbrisel_storage_address = \"10.1.2.3:9999\"\nbrisel_storage_tls_enabled = false\n"
       "make_taffle_scoring_pipeline = 1\n",
       dao::SystemStatusStarted, true},
      {"stopped, address present", all, dao::SystemStatusStopped, true},
      {"stopped, address absent", kBase, dao::SystemStatusStopped, false},
      {"not TOML", "this is = = not toml", dao::SystemStatusStarted, false},
  };
  // Streaming the case name makes a failing row identify itself.
  for (const auto& c : cases) {
    EXPECT_EQ(storageConfigNeedsUpdate(c.text, storage(c.status)), c.needsUpdate) << c.name;
  }
}

TEST(StorageParams, RewriteSetsOrRemovesTheKeysAndKeepsTheRest) {
  const std::string linked = std::string(kBase).insert(
      0,
      "brisel_storage_address = \"10.9.9.9:9999\"\nbrisel_storage_tls_enabled = true\n"
      "make_taffle_scoring_pipeline = 1.0\n");

  // The linked file has a different address, TLS set to true and the pipeline key as a float.
  // Starting the rewrite should replace all three with the expected values and types and keep
  // every other key. The comparison is made on parsed tables, so comments and layout are not
  // checked.
  auto started = GetConfigTomlContentWithStorageParams(linked, storage(dao::SystemStatusStarted));
  ASSERT_TRUE(started.ok());
  toml::table want = parsed(kBase);
  want.insert_or_assign("brisel_storage_address", "10.1.2.3:9999");
  want.insert_or_assign("brisel_storage_tls_enabled", false);
  // The explicit int64_t makes the expected node a TOML integer, which the type-sensitive check
  // above requires.
  want.insert_or_assign("make_taffle_scoring_pipeline", int64_t{1});
  EXPECT_EQ(parsed(*started), want) << *started;
  // A rewritten file has to pass the same check, so it is not rewritten again.
  EXPECT_FALSE(storageConfigNeedsUpdate(*started, storage(dao::SystemStatusStarted)));

  // Stopped: only the address goes.
  auto stopped = GetConfigTomlContentWithStorageParams(linked, storage(dao::SystemStatusStopped));
  ASSERT_TRUE(stopped.ok());
  // The expected result is the linked file minus the address: TLS true and the float pipeline
  // value are left as they were.
  toml::table kept = parsed(linked);
  kept.erase("brisel_storage_address");
  EXPECT_EQ(parsed(*stopped), kept) << *stopped;
  EXPECT_FALSE(storageConfigNeedsUpdate(*stopped, storage(dao::SystemStatusStopped)));
}

// The rewritten file holds what the machine's file held, also strings that the TOML library's own
// choice of form would change; a document it cannot write back faithfully is a failure.
TEST(StorageParams, RewriteKeepsEveryStringOrFails) {
  // TOML drops the newline right after an opening """, so the value starts at the second newline:
  // "\nafter a blank line '''". Because the value holds ''', it cannot be written back as a
  // literal multi-line string.
  const std::string linked = "note = \"\"\"\n\nafter a blank line '''\"\"\"\n" + std::string(kBase);
  auto started = GetConfigTomlContentWithStorageParams(linked, storage(dao::SystemStatusStarted));
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_EQ(parsed(*started)["note"].value_or(std::string()), "\nafter a blank line '''")
      << *started;

  testing::LogCapture logs;
  // A quoted key that contains an apostrophe is expected to make the rewrite fail rather than
  // return altered text, and the failure is logged.
  auto quoted = GetConfigTomlContentWithStorageParams("\"it's\" = 1\n" + std::string(kBase),
                                                      storage(dao::SystemStatusStarted));
  ASSERT_FALSE(quoted.ok()) << *quoted;
  EXPECT_TRUE(logs.contains("Cannot dump new config.toml")) << logs.text();
}

TEST(StorageParams, TextThatIsNotTomlComesBackUnchangedWithAnErrorLine) {
  testing::LogCapture logs;
  // A machine's file nested deep enough to end the parser is refused before it, the same way.
  std::string deep;
  // A dotted key of 50000 segments, "a.a.a...": the first pass adds no dot.
  for (int i = 0; i < 50000; ++i) deep += i ? ".a" : "a";
  // An unclosed array and the over-deep key both come back unchanged with an ok status, and the
  // check asks for no update, so a caller leaves the machine's file alone.
  for (const std::string& broken : {std::string("a = [1, 2\n"), deep + " = 1\n"}) {
    auto out = GetConfigTomlContentWithStorageParams(broken, storage(dao::SystemStatusStarted));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, broken);
    EXPECT_FALSE(storageConfigNeedsUpdate(broken, storage(dao::SystemStatusStarted)));
  }
  EXPECT_TRUE(logs.contains("Cannot parse config.toml, will not add Storage params"));
  EXPECT_TRUE(logs.contains("nested deeper than 100 levels"));
}

// Each test runs with the working directory moved into a fresh temporary directory, so relative
// template paths resolve and get created there.
class TemplateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory is saved before it is changed, so TearDown can restore it for the tests
    // that follow.
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_); }
  testing::TempDir dir_;
  fs::path old_;
};

TEST_F(TemplateFile, EmptySettingFails) {
  // An empty path setting is an error, and the message names the setting key that was passed in.
  auto path = GetConfigTomlTemplatePath("products.zul.configTomlTemplatePath", "");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().text(), "products.zul.configTomlTemplatePath must be set");
}

TEST_F(TemplateFile, MissingFileIsCreatedWithTheDefaultAndExistingOneIsKept) {
  // The relative path has directories that do not exist yet. The call resolves the path against
  // the working directory and creates the file.
  auto path = GetConfigTomlTemplatePath("k", "configs/zul/config.toml");
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(*path, (dir_.path() / "configs/zul/config.toml").string());
  auto content = GetConfigTomlTemplateContent("k", "configs/zul/config.toml");
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, "# This file is empty by default. #");

  // Overwriting the file and reading it again shows that an existing template is returned as it is
  // and is not replaced by the default.
  std::ofstream(*path, std::ios::trunc) << "a = 1\n";
  content = GetConfigTomlTemplateContent("k", "configs/zul/config.toml");
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, "a = 1\n");
}

}  // namespace
}  // namespace corvik::product
