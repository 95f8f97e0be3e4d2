#include "internal/embedded/file_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "assets/file_sets.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"

namespace corvik::assets {
const embedded::FileSet& fixtureSet();
}

namespace corvik::embedded {
namespace {

using ::testing::UnorderedElementsAre;

const FileSet& set() {
  return assets::fixtureSet();
}

using corvik::testing::readFile;

TEST(FileSet, ReadsByNameWithEitherSeparator) {
  auto a = set().asset("templates/aws/main.tf");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "provider \"aws\" {}\n");
  auto b = set().asset("templates\\aws\\main.tf");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);

  auto missing = set().asset("templates\\nope.tf");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Asset templates\\nope.tf not found");
  EXPECT_EQ(set().assetInfo("nope").error().text(), "AssetInfo nope not found");

  // Binary content survives the round trip through the generator.
  auto blob = set().asset("dist/blob");
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(*blob, readFile(std::filesystem::path(CORVIK_SOURCE_DIR) /
                            "tests/unit/embedded/fixture/dist/blob"));
}

TEST(FileSet, InfoComesFromTheManifest) {
  auto tf = set().assetInfo("templates/aws/main.tf");
  ASSERT_TRUE(tf.ok());
  EXPECT_EQ(tf->name, "templates/aws/main.tf");
  EXPECT_EQ(tf->mode, 0664u);
  EXPECT_EQ(tf->modTime, 1600000000);
  EXPECT_EQ(tf->size, 18);
  auto page = set().assetInfo("dist/index.html");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->mode, 0644u);
  EXPECT_EQ(page->modTime, 1600000100);
}

TEST(FileSet, DirectoryListing) {
  struct Case {
    std::string name;
    std::vector<std::string> want;  // empty: failure
  } cases[] = {
      {"", {"dist", "templates", "zul-config.toml"}},
      {"templates", {"aws", "azure"}},
      {"templates/azure", {"public_ip"}},
      {"templates/aws/main.tf", {}},  // a file
      {"templates/", {}},             // trailing separator
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    auto got = set().assetDir(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), "Asset " + c.name + " not found");
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      std::sort(got->begin(), got->end());
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  EXPECT_EQ(set().assetNames().size(), 10u);
}

TEST(FileSet, RestoresTreesAndSingleFilesWithModesAndTimes) {
  corvik::testing::TempDir dir;
  ::umask(022);
  ASSERT_TRUE(set().restoreAssets(dir.path().string(), "templates").ok());
  auto deep = dir.path() / "templates/azure/public_ip/main.tf";
  EXPECT_EQ(readFile(deep), "public ip\n");
  struct stat st {};
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0664 less the creation mask
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "templates/aws/variables.tf"));

  // A single file, directly in the target directory; an existing file is overwritten.
  std::ofstream(dir.path() / "zul-config.toml") << "old content that is longer";
  ASSERT_TRUE(set().restoreAssets(dir.path().string(), "zul-config.toml").ok());
  EXPECT_EQ(readFile(dir.path() / "zul-config.toml"), "zul = 1\n");

  auto missing = set().restoreAssets(dir.path().string(), "nothing/here");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Asset nothing/here not found");
}

TEST(FileSet, OpenGivesFilesAndDirectoriesWithFullPathNames) {
  auto root = set().open("/");
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(root->isDir);
  std::vector<std::string> names;
  for (const auto& c : root->children) names.push_back(c.name);
  EXPECT_THAT(names, UnorderedElementsAre("dist", "templates", "zul-config.toml"));

  auto sub = set().open("dist/sub");
  ASSERT_TRUE(sub.ok());
  ASSERT_EQ(sub->children.size(), 3u);
  EXPECT_EQ(sub->children[0].name, "dist/sub/a.txt");

  auto page = set().open("/dist/index.html");
  ASSERT_TRUE(page.ok());
  EXPECT_FALSE(page->isDir);
  EXPECT_EQ(page->content, "<html>index</html>\n");

  auto none = set().open("/dist/none");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(ErrorCode::kNotFound));
}

// Facts come from the generated table: a file whose stored bytes cannot be decompressed still has
// its facts and listing entry, while reading it fails with the name.
TEST(FileSet, FactsNeedNoDecompression) {
  static const unsigned char kGarbage[] = {0x1f, 0x8b, 0x08, 0x00, 0xde, 0xad};
  static const StoredFile kFiles[] = {{"d/broken.txt", kGarbage, sizeof kGarbage, 42, 0640, 7}};
  FileSet broken(kFiles);

  auto info = broken.assetInfo("d/broken.txt");
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->size, 42);
  EXPECT_EQ(info->mode, 0640u);
  EXPECT_EQ(info->modTime, 7);
  auto dir = broken.open("d");
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(dir->children.size(), 1u);
  EXPECT_EQ(dir->children[0].size, 42);

  for (int i = 0; i < 2; ++i) {  // the failure is kept, not turned into empty content
    auto file = broken.open("/d/broken.txt");
    ASSERT_FALSE(file.ok());
    EXPECT_THAT(
        file.error().text(),
        ::testing::StartsWith("Asset d/broken.txt can't read by error: read \"d/broken.txt\""));
  }
  EXPECT_FALSE(broken.asset("d/broken.txt").ok());
}

// Served files are decompressed once and shared by every request, also concurrent ones.
TEST(FileSet, OpenSharesOneCopyAcrossRequests) {
  std::vector<std::string_view> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto f = set().open("/dist/blob");
      if (f.ok()) seen[i] = f->content;
    });
  }
  for (auto& t : threads) t.join();
  auto want = set().asset("dist/blob");
  ASSERT_TRUE(want.ok());
  for (auto v : seen) {
    EXPECT_EQ(v, *want);
    EXPECT_EQ(v.data(), seen[0].data());
  }
}

// The program's own sets carry the facts their consumers rely on.
TEST(FileSet, ProgramSetsCarryTheirFacts) {
  auto config = assets::zulAssets().asset("zul-config.toml");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(*config, "# This file is empty by default #");

  const int64_t kAssetsTime = 1578582802;  // 2020-01-09 15:13:22 UTC
  const int64_t kDistTime = 1578582940;    // 2020-01-09 15:15:40 UTC
  struct Case {
    const FileSet& set;
    std::string name;
    uint32_t mode;
    int64_t modTime;
  } cases[] = {
      {assets::zulAssets(), "zul-config.toml", 0664, kAssetsTime},
      {assets::webclientAssets(), "dist/index.html", 0644, kDistTime},
      {assets::webclientAssets(), "dist/images/favico.png", 0644, kDistTime},
      {assets::webclientAssets(), "assets/favico.png", 0644, kAssetsTime},
      {assets::webclientAssets(), "assets/corvik_logo.png", 0644, kAssetsTime},
  };
  for (const auto& c : cases) {
    auto info = c.set.assetInfo(c.name);
    ASSERT_TRUE(info.ok()) << c.name;
    EXPECT_EQ(info->mode, c.mode) << c.name;
    EXPECT_EQ(info->modTime, c.modTime) << c.name;
  }
  // Every file of the browser client, whatever the bundle's name, is 0644.
  for (const auto& name : assets::webclientAssets().assetNames()) {
    EXPECT_EQ(assets::webclientAssets().assetInfo(name)->mode, 0644u) << name;
  }
}

}  // namespace
}  // namespace corvik::embedded
