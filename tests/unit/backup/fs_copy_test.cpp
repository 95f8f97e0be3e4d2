// Joining archive names below a directory, and the merging directory copy.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "backup/fs_copy.h"
#include "tests/support/test_env.h"

namespace corvik::backup {
namespace {

// joinBelow resolves "." and ".." by text. A leading slash is taken as relative to base. Any name
// that climbs above base yields nullopt, even when it passes through the root first, as "/../evil"
// does. "." resolves to base itself.
TEST(JoinBelow, ResolvesDotsAndKeepsEverythingBelowTheBase) {
  const fs::path base = "tmp-restore";
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"top/db.dump", "tmp-restore/top/db.dump"},
      {"/etc/x", "tmp-restore/etc/x"},
      {"top/./a/../b", "tmp-restore/top/b"},
      {"top/../../evil", std::nullopt},
      {"../evil", std::nullopt},
      {"/../evil", std::nullopt},
      {"a/../../../x", std::nullopt},
      {".", "tmp-restore"},
  };
  for (const auto& c : cases) {
    auto got = joinBelow(base, c.name);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.name << " -> " << got->string();
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->string(), *c.want) << c.name;
    }
  }
}

void write(const fs::path& p, const std::string& content, unsigned mode) {
  // Parent directories are created first, because ofstream does not create them.
  fs::create_directories(p.parent_path());
  // chmod runs after the file is written, so its mode is exactly the one given, whatever the
  // process umask is.
  std::ofstream(p) << content;
  ::chmod(p.c_str(), mode);
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
  return st.st_mode & 07777;
}

// copyDir merges into dst: files only in dst stay, and files present in both are replaced.
// sameModes copies the source modes. privateModes makes each directory 0700, including the new top
// directory, and each file 0600.
TEST(CopyDir, MergesReplacesAndAppliesChosenModes) {
  testing::TempDir dir;
  const fs::path src = dir.path() / "src", dst = dir.path() / "dst";
  write(src / "a", "new a", 0644);
  write(src / "sub" / "b", "b", 0755);
  write(dst / "a", "old a longer content", 0600);
  write(dst / "only-here", "stays", 0640);

  ASSERT_TRUE(copyDir(src, dst, sameModes()).ok());
  EXPECT_EQ(read(dst / "a"), "new a");  // truncated, not overwritten in place
  EXPECT_EQ(mode(dst / "a"), 0644u);
  EXPECT_EQ(mode(dst / "sub" / "b"), 0755u);
  EXPECT_EQ(read(dst / "only-here"), "stays");

  const fs::path priv = dir.path() / "private";
  ASSERT_TRUE(copyDir(src, priv, privateModes()).ok());
  EXPECT_EQ(mode(priv), 0700u);
  EXPECT_EQ(mode(priv / "sub"), 0700u);
  EXPECT_EQ(mode(priv / "sub" / "b"), 0600u);
}

// copyDir keeps going after an entry fails: y is copied between two failures, and both failing
// paths appear in one error text.
TEST(CopyDir, GoesOnPastFailingEntriesAndReportsThemTogether) {
  testing::TempDir dir;
  const fs::path src = dir.path() / "src", dst = dir.path() / "dst";
  write(src / "x", "x", 0644);
  write(src / "y", "y", 0644);
  write(src / "z", "z", 0644);
  // Directories where the source has files: both copies fail, the one between still happens.
  fs::create_directories(dst / "x");
  fs::create_directories(dst / "z");
  Status st = copyDir(src, dst, sameModes());
  ASSERT_FALSE(st.ok());
  const std::string text = st.error().text();
  EXPECT_NE(text.find((dst / "x").string()), std::string::npos) << text;
  EXPECT_NE(text.find((dst / "z").string()), std::string::npos) << text;
  // The text holds exactly two newlines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(read(dst / "y"), "y");
}

}  // namespace
}  // namespace corvik::backup
