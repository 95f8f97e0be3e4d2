#include "internal/utils/exec.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/utils/interrupt.h"
#include "tests/support/test_env.h"
#include "tests/support/wait.h"

namespace corvik::utils {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class ExecTest : public ::testing::Test {
 protected:
  // With nobody subscribed, an interrupt takes its default effect and would end the test binary.
  void SetUp() override {
    keepAlive_ = onInterrupt([] {});
  }
  void TearDown() override { removeInterruptCallback(keepAlive_); }

  ExecOperation op(const std::string& script, std::chrono::nanoseconds timeout = 20s) {
    ExecOperation o;
    o.logsIdKey = "systemId";
    o.logsIdValue = "sys-42";
    o.logsOutDir = (dir_.path() / "logs" / "nested").string();
    o.logsOutFileName = "run.log";
    o.timeout = timeout;
    o.workingDir = dir_.path().string();
    o.commandName = "/bin/sh";
    o.arguments = {"-c", script};
    return o;
  }
  std::string outFile() {
    std::ifstream in(dir_.path() / "logs" / "nested" / "run.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Delivers an interrupt once the script has signalled that it runs (by creating `marker`).
  std::thread interruptWhenStarted(const std::string& marker) {
    auto path = dir_.path() / marker;
    return std::thread([path] {
      corvik::testing::eventually([&] { return std::filesystem::exists(path); });
      simulateInterruptForTest();
    });
  }

  corvik::testing::TempDir dir_;
  uint64_t keepAlive_ = 0;
};

TEST_F(ExecTest, MirrorsBothStreamsToLogAndFile) {
  corvik::testing::LogCapture cap;
  Status st = execWithLiveLogs(op("echo hello; echo oops >&2; printf 'no newline at end'"));
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::string file = outFile();
  EXPECT_THAT(file, HasSubstr("out: hello\n"));
  EXPECT_THAT(file, HasSubstr("err: oops\n"));
  EXPECT_THAT(file, HasSubstr("out: no newline at end\n"));
  std::string log = cap.text();
  EXPECT_THAT(log, HasSubstr("\"level\":\"info\",\"systemId\":\"sys-42\""));
  EXPECT_THAT(log, HasSubstr("\"message\":\"out: hello\""));
  EXPECT_THAT(log, HasSubstr("\"message\":\"err: oops\""));
  EXPECT_THAT(log, HasSubstr("Logs will be in "));
  // The file holds unfiltered output of the programs: only the owner may read it.
  struct stat sb {};
  ASSERT_EQ(stat((dir_.path() / "logs" / "nested" / "run.log").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(ExecTest, SecondRunStartsWithAnEmptyFile) {
  ASSERT_TRUE(execWithLiveLogs(op("echo first")).ok());
  ASSERT_TRUE(execWithLiveLogs(op("echo second")).ok());
  EXPECT_EQ(outFile(), "out: second\n");
}

TEST_F(ExecTest, NonZeroExitIsTheProgramsFailure) {
  corvik::testing::LogCapture cap;
  Status st = execWithLiveLogs(op("echo bad >&2; exit 3"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "exit status 3");
  EXPECT_TRUE(cap.contains("\"message\":\"Operation error\""));
}

TEST_F(ExecTest, StartFailureIsReportedAndLaterInterruptsDoNotRunTheAction) {
  corvik::testing::LogCapture cap;
  std::atomic<int> actions{0};
  ExecOperation o = op("");
  o.commandName = "/nonexistent/terraform";
  o.onInterrupted = [&] { ++actions; };
  Status st = execWithLiveLogs(o);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(cap.contains("\"message\":\"Cannot start cmd\""));
  simulateInterruptForTest();
  EXPECT_EQ(actions.load(), 0);
}

TEST_F(ExecTest, TimeoutKillsTheWholeGroupEvenWhenAGrandchildHoldsThePipes) {
  corvik::testing::LogCapture cap;
  auto started = std::chrono::steady_clock::now();
  // The grandchild keeps both pipes open long after its parent would exit.
  Status st = execWithLiveLogs(op("(sleep 30; echo late) & sleep 30", 500ms));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrorCode::kTimeout));
  EXPECT_TRUE(cap.contains("\"message\":\"Operation timed out\""));
  EXPECT_LT(took, 10s);
}

TEST_F(ExecTest, TimeoutWinsOverAnInterrupt) {
  corvik::testing::LogCapture cap;
  auto t = interruptWhenStarted("started");
  Status st = execWithLiveLogs(op("touch started; sleep 30", 1s));
  t.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrorCode::kTimeout));
  EXPECT_TRUE(cap.contains("Interrupt received"));
}

TEST_F(ExecTest, InterruptWithoutActionLetsTheProgramFinishButReportsInterrupted) {
  corvik::testing::LogCapture cap;
  auto t = interruptWhenStarted("started");
  Status st = execWithLiveLogs(op("touch started; sleep 0.5; echo done"));
  t.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(isInterrupted(st.error()));
  EXPECT_EQ(st.error().text(), "interrupted");
  EXPECT_THAT(outFile(), HasSubstr("out: done\n"));
  EXPECT_TRUE(cap.contains("\"level\":\"warn\",\"systemId\":\"sys-42\""));
  EXPECT_TRUE(cap.contains("Operation interrupted, will retry"));
}

TEST_F(ExecTest, InterruptWithActionKillsAtOnceAndRunsTheActionOnce) {
  std::atomic<int> actions{0};
  ExecOperation o = op("touch started; sleep 30; echo never");
  o.onInterrupted = [&] { ++actions; };
  auto t = interruptWhenStarted("started");
  auto started = std::chrono::steady_clock::now();
  Status st = execWithLiveLogs(o);
  t.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(isInterrupted(st.error()));
  EXPECT_EQ(actions.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(outFile().find("never"), std::string::npos);
}

TEST_F(ExecTest, LongOutputWithoutNewlinesDoesNotBlockTheProgram) {
  corvik::testing::LogCapture cap;
  Status st = execWithLiveLogs(op("head -c 204800 /dev/zero | tr '\\0' 'x' >&2; echo fin", 20s));
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::string file = outFile();
  // 200 KB arrive as pieces of at most 64 KiB, nothing lost.
  size_t xs = 0;
  for (char c : file) xs += c == 'x';
  EXPECT_EQ(xs, 204800u);
  EXPECT_THAT(file, HasSubstr("out: fin\n"));
}

TEST_F(ExecTest, ChildInheritsNoDescriptorsBeyondTheStandardThree) {
  int fd = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, like a careless library would
  ASSERT_GE(fd, 3);
  Status st = execWithLiveLogs(op("ls /proc/self/fd"));
  ::close(fd);
  ASSERT_TRUE(st.ok());
  // ls itself opens one descriptor for the directory it lists.
  std::string file = outFile();
  EXPECT_THAT(file, HasSubstr("out: 0\nout: 1\nout: 2\nout: 3\n"));
  EXPECT_EQ(file.find("out: 4\n"), std::string::npos) << file;
}

TEST(RunCombined, CollectsBothStreamsAndFailsOnTimeoutOrStatus) {
  auto ok = runCombined("/bin/sh", {"-c", "echo a; echo b >&2"}, "", 5s);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->output, "a\nb\n");

  std::string out;
  auto bad = runCombined("/bin/sh", {"-c", "echo partial; exit 2"}, "", 5s, &out);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "exit status 2");
  EXPECT_EQ(out, "partial\n");

  auto slow = runCombined("/bin/sh", {"-c", "(sleep 30) & sleep 30"}, "", 300ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().is(ErrorCode::kTimeout));

  EXPECT_FALSE(runCombined("no-such-program-here", {}, "", 1s).ok());

  // No time limit at all: the program runs to its end.
  auto unlimited = runCombined("/bin/sh", {"-c", "sleep 0.2; echo done"}, "", 0s);
  ASSERT_TRUE(unlimited.ok()) << unlimited.error().text();
  EXPECT_EQ(unlimited->output, "done\n");
}

TEST(RunCombined, ChildEnvironmentReachesOnlyTheChild) {
  ::setenv("CORVIK_EXEC_TEST_KEEP", "kept", 1);
  ::setenv("CORVIK_EXEC_TEST_OVER", "parent", 1);
  auto r = runCombined(
      "/bin/sh",
      {"-c", "echo \"$CORVIK_EXEC_TEST_KEEP $CORVIK_EXEC_TEST_OVER $CORVIK_EXEC_TEST_NEW\""}, "",
      5s, nullptr, {{"CORVIK_EXEC_TEST_OVER", "child"}, {"CORVIK_EXEC_TEST_NEW", "a b=c"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->output, "kept child a b=c\n");
  EXPECT_STREQ(::getenv("CORVIK_EXEC_TEST_OVER"), "parent");
  EXPECT_EQ(::getenv("CORVIK_EXEC_TEST_NEW"), nullptr);
  // The variable is not duplicated: the child sees one entry.
  auto count = runCombined("/bin/sh", {"-c", "env | grep -c '^CORVIK_EXEC_TEST_OVER='"}, "", 5s,
                           nullptr, {{"CORVIK_EXEC_TEST_OVER", "child"}});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->output, "1\n");
}

}  // namespace
}  // namespace corvik::utils
