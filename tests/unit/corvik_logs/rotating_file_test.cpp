/*
 * Tests RotatingFile against a manual clock: 20-byte lines and a 100-byte maximum make each
 * rotation point exact, and the expected backup names follow from the clock. Backups are named by
 * UTC rotation time to the millisecond, optionally compressed, and pruned by count and age, while
 * files not matching the rotated pattern are left alone. The helpers share one clock between the
 * test and the options, list a directory in sorted order and read gzip files back. Each test calls
 * waitForCleanupForTest before inspecting the directory so clean-up work has finished.
 */
#include "internal/corvik_logs/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "tests/support/test_env.h"
#include "tests/support/files.h"

namespace corvik::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024-01-02T03:04:05.000Z
const system_clock::time_point kStart = system_clock::from_time_t(1704164645);

// A clock standing at kStart; copies share it.
struct ManualClock {
  // Shared so the options handed to RotatingFile and each copy of this wrapper see the same time;
  // it starts at zero and is moved to kStart.
  std::shared_ptr<timing::ManualClock> c = [] {
    auto clock = std::make_shared<timing::ManualClock>(0);
    clock->set(kStart);
    return clock;
  }();
  void advance(system_clock::duration d) const { c->advance(d); }
};

using corvik::testing::readFile;

// A failed open is recorded as a test failure but returns an empty string, so the comparison that
// follows still reports.
std::string gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  EXPECT_NE(gz, nullptr) << p;
  if (!gz) return "";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// Sorted so tests can compare whole listings; the timestamp names sort in time order and sort
// before corvik.log.
std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// 6 + 5 + 6 + 2 + 1 characters make 20 bytes for i up to 999999, so five lines fill the 100-byte
// maximum exactly.
std::string lineOf(int i) {  // 20 bytes
  char buf[32];
  snprintf(buf, sizeof buf, "{\"n\":\"line %06d\"}\n", i);
  return buf;
}

RotatingFile::Options options(const fs::path& dir, const ManualClock& clock) {
  RotatingFile::Options o;
  o.dir = dir;
  // With no backup count or age set, every backup is kept, as the uncompressed test shows.
  o.maxSizeBytes = 100;
  o.clock = clock.c;
  return o;
}

TEST(RotatingFileTest, OptionsFromSettings) {
  auto o = RotatingFile::fromFileOptions(
      {.dir = "/l", .maxSizeMB = 1, .maxBackups = 15, .maxAgeDays = 60, .compress = true});
  EXPECT_EQ(o.dir, "/l");
  // One megabyte is taken as 1048576 bytes; the file name defaults to corvik.log.
  EXPECT_EQ(o.maxSizeBytes, 1048576);
  EXPECT_EQ(o.maxBackups, 15);
  EXPECT_EQ(o.maxAgeDays, 60);
  EXPECT_TRUE(o.compress);
  EXPECT_EQ(o.fileName, "corvik.log");
}

TEST(RotatingFileTest, RotatesKeepsBackupsAndCompresses) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "logs" / "nested";
  ManualClock clock;
  auto o = options(dir, clock);
  o.maxBackups = 3;
  o.compress = true;
  RotatingFile file(o);

  // 5 lines of 20 bytes fill a file exactly; the 6th rotates. 40 lines: 7 rotations.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(file.write(lineOf(i)).ok());
    // The clock moves after each write, so line i is written at kStart plus i seconds.
    clock.advance(1s);
  }
  file.waitForCleanupForTest();

  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The nested directories were created by RotatingFile; the log file itself is expected at 0644.
  EXPECT_EQ(st.st_mode & 0777, 0744 & ~umask(022));
  ASSERT_EQ(stat(file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);

  // The last three rotations survive, compressed, named by their UTC rotation time.
  // Rotation k happens at the write of line 5k, at kStart + 5k seconds.
  EXPECT_EQ(listDir(dir),
            (std::vector<std::string>{"corvik-2024-01-02T03-04-30.000.log.gz",
                                      "corvik-2024-01-02T03-04-35.000.log.gz",
                                      "corvik-2024-01-02T03-04-40.000.log.gz", "corvik.log"}));
  // With three backups kept, the rotations at :10, :15, :20 and :25 were removed.
  std::string want;
  for (int i = 20; i < 25; ++i) want += lineOf(i);  // the file the rotation at :30 set aside
  EXPECT_EQ(gunzip(dir / "corvik-2024-01-02T03-04-30.000.log.gz"), want);
  want.clear();
  for (int i = 35; i < 40; ++i) want += lineOf(i);
  EXPECT_EQ(readFile(file.path()), want);
}

TEST(RotatingFileTest, KeepsAllWithoutLimitsAndUncompressed) {
  testing::TempDir tmp;
  ManualClock clock;
  RotatingFile file(options(tmp.path(), clock));
  for (int i = 0; i < 23; ++i) {
    ASSERT_TRUE(file.write(lineOf(i)).ok());
    clock.advance(1500ms);
  }
  file.waitForCleanupForTest();
  auto names = listDir(tmp.path());
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "corvik-2024-01-02T03-04-12.500.log");
  std::string all;
  for (const auto& n : names) all += readFile(tmp.path() / n);
  // 23 lines of 20 bytes: no line was lost across the uncompressed backups.
  EXPECT_EQ(all.size(), 23u * 20);
}

TEST(RotatingFileTest, RemovesBackupsOlderThanMaxAge) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  ManualClock clock;
  auto o = options(dir, clock);
  // Against kStart the cutoff is two days earlier, 2023-12-31T03:04:05.000, which the names below
  // straddle.
  o.maxAgeDays = 2;
  RotatingFile file(o);
  auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "old\n"; };
  touch("corvik-2023-12-31T03-04-04.999.log");     // older than two days: removed
  touch("corvik-2023-12-31T03-04-05.999.log.gz");  // within two days: kept
  touch("corvik-2023-12-01T00-00-00.000.log.gz");  // removed, compressed or not
  touch("corvik-2023-12-01T00-00-00.000.txt");     // not a rotated name: left alone
  touch("other-2023-12-01T00-00-00.000.log");
  touch("corvik-2023-13-01.log");

  ASSERT_TRUE(file.write(lineOf(1)).ok());  // first open runs the clean-up
  file.waitForCleanupForTest();
  // Names with another prefix or extension, or an impossible month, do not count as backups and
  // stay.
  EXPECT_EQ(listDir(dir),
            (std::vector<std::string>{
                "corvik-2023-12-01T00-00-00.000.txt", "corvik-2023-12-31T03-04-05.999.log.gz",
                "corvik-2023-13-01.log", "corvik.log", "other-2023-12-01T00-00-00.000.log"}));

  // Time passes: the remaining backup ages out at the next rotation.
  clock.advance(24h);
  // The first line plus four more make 100 bytes, so the fifth rotates at 2024-01-03T03:04:05, and
  // the new cutoff of 2024-01-01 removes the 2023 backup.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(file.write(lineOf(i)).ok());
  file.waitForCleanupForTest();
  auto names = listDir(dir);
  EXPECT_EQ(std::count(names.begin(), names.end(), "corvik-2023-12-31T03-04-05.999.log.gz"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "corvik-2024-01-03T03-04-05.000.log"), 1);
}

TEST(RotatingFileTest, FileAndItsCompressedFormCountOnce) {
  testing::TempDir tmp;
  ManualClock clock;
  auto o = options(tmp.path(), clock);
  o.maxBackups = 1;
  RotatingFile file(o);
  std::ofstream(tmp.path() / "corvik-2024-01-01T00-00-00.000.log") << "a\n";
  std::ofstream(tmp.path() / "corvik-2024-01-01T00-00-00.000.log.gz") << "partial";
  std::ofstream(tmp.path() / "corvik-2023-01-01T00-00-00.000.log") << "b\n";
  ASSERT_TRUE(file.write(lineOf(1)).ok());
  file.waitForCleanupForTest();
  // With one backup allowed, the 2024 pair counts as one backup and both forms stay, while the
  // older 2023 file is removed.
  EXPECT_EQ(listDir(tmp.path()),
            (std::vector<std::string>{"corvik-2024-01-01T00-00-00.000.log",
                                      "corvik-2024-01-01T00-00-00.000.log.gz", "corvik.log"}));
}

TEST(RotatingFileTest, AppendsToAnExistingFileAndRotatesWhenItWouldFill) {
  testing::TempDir tmp;
  ManualClock clock;
  const fs::path current = tmp.path() / "corvik.log";
  std::ofstream(current) << std::string(60, 'x');
  {
    RotatingFile file(options(tmp.path(), clock));
    // The second instance reopens an 80-byte file, and the test expects its 20-byte write to
    // rotate the file first.
    ASSERT_TRUE(file.write(lineOf(1)).ok());  // 80 bytes: appended
    file.waitForCleanupForTest();
  }
  EXPECT_EQ(readFile(current), std::string(60, 'x') + lineOf(1));
  EXPECT_EQ(listDir(tmp.path()).size(), 1u);
  {
    RotatingFile file(options(tmp.path(), clock));
    ASSERT_TRUE(file.write(lineOf(2)).ok());  // would reach exactly 100: rotated first
    file.waitForCleanupForTest();
  }
  EXPECT_EQ(readFile(current), lineOf(2));
  // The clock was never advanced, so the backup carries kStart.
  EXPECT_EQ(readFile(tmp.path() / "corvik-2024-01-02T03-04-05.000.log"),
            std::string(60, 'x') + lineOf(1));
}

TEST(RotatingFileTest, RefusesALineLongerThanTheMaximum) {
  testing::TempDir tmp;
  ManualClock clock;
  RotatingFile file(options(tmp.path(), clock));
  // A 101-byte line is refused with an error; it neither rotates nor disturbs the 100 bytes
  // already written.
  ASSERT_TRUE(file.write(std::string(100, 'y')).ok());  // exactly the maximum is fine
  Status st = file.write(std::string(101, 'z'));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("exceeds maximum file size"), std::string::npos);
  file.waitForCleanupForTest();
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"corvik.log"});
  EXPECT_EQ(readFile(file.path()), std::string(100, 'y'));
}

TEST(RotatingFileTest, RotationKeepsTheFileMode) {
  testing::TempDir tmp;
  ManualClock clock;
  RotatingFile file(options(tmp.path(), clock));
  ASSERT_TRUE(file.write(lineOf(1)).ok());
  ASSERT_EQ(chmod(file.path().c_str(), 0600), 0);
  // The first line plus four more fill the file, and the fifth rotates; the new file must carry
  // over the 0600 set above.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(file.write(lineOf(i)).ok());
  struct stat st {};
  ASSERT_EQ(stat(file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  file.waitForCleanupForTest();
}

// A clock that stands still: rotations in the same millisecond get distinct names, so no
// rotated file is overwritten and no line is lost.
TEST(RotatingFileTest, RotationsWithinOneMillisecondLoseNothing) {
  testing::TempDir tmp;
  ManualClock clock;
  RotatingFile file(options(tmp.path(), clock));
  // Fifty lines rotate nine times at one instant: the second backup takes .001, and the nine
  // backups plus the current file make ten.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(file.write(lineOf(i)).ok());
  file.waitForCleanupForTest();
  auto names = listDir(tmp.path());
  EXPECT_EQ(names.size(), 10u);
  EXPECT_EQ(names[1], "corvik-2024-01-02T03-04-05.001.log");
  std::string all;
  for (const auto& n : names) all += readFile(tmp.path() / n);
  EXPECT_EQ(all.size(), 50u * 20);
}

TEST(RotatingFileTest, ConcurrentLinesStayWholeAndComplete) {
  testing::TempDir tmp;
  RotatingFile::Options o;
  o.dir = tmp.path();
  // 1000 bytes hold exactly 50 lines per file.
  o.maxSizeBytes = 1000;
  RotatingFile file(o);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(file.write(lineOf(t * kLines + i)).ok());
    });
  }
  for (auto& th : threads) th.join();
  file.waitForCleanupForTest();
  std::map<std::string, int> seen;
  for (const auto& n : listDir(tmp.path())) {
    std::string text = readFile(tmp.path() / n);
    EXPECT_LE(text.size(), 1000u);
    // Files are cut into 20-byte pieces; a torn or interleaved line would yield pieces that are
    // not whole lines, so the map would grow past 2000 entries.
    for (size_t pos = 0; pos < text.size(); pos += 20) seen[text.substr(pos, 20)]++;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int i = 0; i < kThreads * kLines; ++i) EXPECT_EQ(seen[lineOf(i)], 1) << i;
}

TEST(RotatingFileTest, ReportsAnUnusableDirectoryOnEveryWrite) {
  testing::TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  ManualClock clock;
  // The path runs under a regular file, so creating the directory fails with ENOTDIR, and each
  // write must report it again.
  RotatingFile file(options(tmp.path() / "file" / "logs", clock));
  for (int i = 0; i < 3; ++i) {
    Status st = file.write(lineOf(i));
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find("Not a directory"), std::string::npos) << st.error().text();
  }
}

}  // namespace
}  // namespace corvik::log
