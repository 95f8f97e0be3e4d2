/*
 * Tests the logging front end: a test installs Writer objects with setOutputs, builds an entry
 * from a level function and chained field setters, and inspects what each writer received. Sink
 * collects each line under a mutex, and Broken fails each write so console failure paths can be
 * driven. TearDown empties the outputs so writers from one test never receive another test's
 * lines. The tests cover the JSON layout and key order, escaping of hostile text, entries without
 * a message, secret filtering before fan-out, console-then-file order, setup stages and the fatal
 * exit.
 */
#include "internal/corvik_logs/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "internal/corvik_logs/console_writer.h"
#include "internal/corvik_logs/setup.h"
#include "tests/support/test_env.h"
#include "tests/support/files.h"

namespace corvik::log {
namespace {

namespace fs = std::filesystem;

// Collects each line it is given; the mutex guards the vector against writes arriving from more
// than one thread.
struct Sink : Writer {
  std::mutex mu;
  std::vector<std::string> lines;
  Status write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {};
  }
};

// Fails every write with a fixed text, which the console test later expects to find on stderr.
struct Broken : Writer {
  Status write(std::string_view) override { return fail("disk on fire"); }
};

using corvik::testing::readFile;

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { setOutputs({}); }
};

TEST_F(LogTest, JsonLineLayout) {
  auto sink = std::make_shared<Sink>();
  setOutputs({sink});
  int line = __LINE__ + 2;
  // clang-format off
  info().str("systemId", "s\"1").i64("n", -3).u64("u", 7).boolean("ok", true).f64("r", 0.5)
      .json("obj", R"({"a":[1]})").strs("list", {"x", "y"}).err(Error("boom"))
      .msg("Started");
  // clang-format on
  debug().str("k", "v").msg("");
  // Two lines means the debug entry was written too, even though its message is empty.
  ASSERT_EQ(sink->lines.size(), 2u);

  const std::string& first = sink->lines[0];
  ASSERT_EQ(first.back(), '\n');
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);
  std::smatch m;
  // The pattern fixes the key order: level first, fields in call order, err() as "error", then
  // time (seconds, with Z or an offset), caller and message; raw JSON is embedded unquoted and the
  // quote in the value is escaped.
  ASSERT_TRUE(std::regex_match(
      first, m,
      std::regex(R"re(\{"level":"info","systemId":"s\\"1","n":-3,"u":7,"ok":true,"r":0.5,)re"
                 R"re("obj":\{"a":\[1\]\},"list":\["x","y"\],"error":"boom",)re"
                 R"re("time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))",)re"
                 R"re("caller":"([^"]*)","message":"Started"\}\n)re")))
      << first;
  // The third group is the caller, a path from the repository root plus the line number.
  EXPECT_EQ(m[3].str(), "tests/unit/corvik_logs/log_test.cpp:" + std::to_string(line));

  // An empty message is left out.
  auto second = nlohmann::ordered_json::parse(sink->lines[1]);
  std::vector<std::string> keys;
  for (auto& [k, v] : second.items()) keys.push_back(k);
  // ordered_json keeps the written order, so this shows message is absent while time and caller
  // are still appended.
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "k", "time", "caller"}));
  EXPECT_EQ(second["level"], "debug");
}

// Logged text is often outside input: every line stays one line of valid UTF-8 JSON.
TEST_F(LogTest, ControlCharactersAndBrokenUtf8StayInsideTheJsonString) {
  auto sink = std::make_shared<Sink>();
  setOutputs({sink});
  // The input mixes a newline, an escape sequence, a lone 0xff, a truncated two-byte lead, CR LF
  // and U+2028.
  info().str("path", "/a\n\x1b[2J\xff\xc3").msg("line\r\nbreak \xe2\x80\xa8");
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& line = sink->lines[0];
  // Each invalid byte becomes its own U+FFFD, and control characters are escaped rather than
  // written raw.
  EXPECT_NE(line.find(R"("path":"/a\n\u001b[2J\ufffd\ufffd")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("message":"line\r\nbreak \u2028")"), std::string::npos) << line;
  auto parsed = nlohmann::json::parse(line);  // throws on invalid UTF-8
  // After parsing, each replacement character comes back as its three UTF-8 bytes.
  EXPECT_EQ(parsed["path"], "/a\n\x1b[2J\xef\xbf\xbd\xef\xbf\xbd");
}

TEST_F(LogTest, NothingIsWrittenWithoutAMessage) {
  auto sink = std::make_shared<Sink>();
  setOutputs({sink});
  { auto e = warn().str("k", "v"); }
  EXPECT_TRUE(sink->lines.empty());
  warn().msgf("{} of {}", 1, 2);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find(R"("message":"1 of 2")"), std::string::npos);
}

TEST_F(LogTest, EveryOutputGetsTheFilteredLine) {
  auto a = std::make_shared<Sink>(), b = std::make_shared<Sink>();
  setOutputs({a, b});
  // The password value in the query must be replaced before fan-out, so both sinks receive the
  // same filtered text.
  info().str("url", "/x?password=hunter2").msg("m");
  ASSERT_EQ(a->lines.size(), 1u);
  EXPECT_EQ(a->lines, b->lines);
  EXPECT_EQ(a->lines[0].find("hunter2"), std::string::npos);
  EXPECT_NE(a->lines[0].find("password=[FILTERED]"), std::string::npos);
}

// The console first, then the file: a console that fails must not keep the line from the file.
TEST_F(LogTest, ALineReachesTheFileWhenTheConsoleFails) {
  testing::TempDir tmp;
  auto console = std::make_shared<ConsoleWriter>(std::make_shared<Broken>());
  RotatingFile::Options o;
  o.dir = tmp.path();
  auto file = std::make_shared<RotatingFile>(o);
  // The console is listed first; its writer always fails, and the line must still reach the file.
  setOutputs({console, file});

  ::testing::internal::CaptureStderr();
  info().msg("still in the file");
  // writeLine passes a raw line through; the file keeps it as written while stderr reports it as
  // not valid.
  writeLine("not json\n");
  std::string err = ::testing::internal::GetCapturedStderr();

  std::string text = readFile(tmp.path() / "corvik.log");
  EXPECT_NE(text.find("\"message\":\"still in the file\""), std::string::npos);
  EXPECT_NE(text.find("not json\n"), std::string::npos);
  EXPECT_NE(err.find("disk on fire"), std::string::npos) << err;
  EXPECT_NE(err.find("invalid log line"), std::string::npos) << err;
  // Outputs are cleared and the file's clean-up awaited before TempDir removes the directory.
  setOutputs({});
  file->waitForCleanupForTest();
}

TEST_F(LogTest, SetupWritesConsoleThenFile) {
  testing::TempDir tmp;
  ::testing::internal::CaptureStdout();
  setupConsole();
  info().str("phase", "console").msg("before settings");
  // From here lines go to the console and to corvik.log under the new directory; the earlier line
  // went only to the console.
  setupConsoleAndFile({.dir = (tmp.path() / "logs").string(),
                       .maxSizeMB = 1,
                       .maxBackups = 2,
                       .maxAgeDays = 1,
                       .compress = true});
  error().str("phase", "both").msg("after settings");
  setOutputs({});
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_NE(out.find("before settings"), std::string::npos) << out;
  // The console renders the error level as bold red ERR and field names in cyan after the message.
  EXPECT_NE(out.find("\x1b[1;31mERR\x1b[0m"), std::string::npos) << out;
  EXPECT_NE(out.find("after settings \x1b[36mphase=\x1b[0mboth\n"), std::string::npos) << out;
  std::string file = readFile(tmp.path() / "logs" / "corvik.log");
  EXPECT_EQ(file.find("before settings"), std::string::npos);
  EXPECT_NE(file.find("\"message\":\"after settings\""), std::string::npos);
}

TEST_F(LogTest, FatalReachesBothOutputsThenExits) {
  testing::TempDir tmp;
  const fs::path consoleFile = tmp.path() / "console.txt";
  // The block runs in a child process, so the descriptor and outputs exist only there; fatal()
  // must write to both before exiting with code 1, and the parent then reads the files.
  EXPECT_EXIT(
      {
        int fd = open(consoleFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        RotatingFile::Options o;
        o.dir = tmp.path();
        o.compress = true;
        setOutputs({std::make_shared<ConsoleWriter>(std::make_shared<FdWriter>(fd)),
                    std::make_shared<RotatingFile>(o)});
        fatal().err(Error("cannot go on")).msg("Config is invalid");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(readFile(consoleFile).find("Config is invalid"), std::string::npos);
  EXPECT_NE(readFile(tmp.path() / "corvik.log").find(R"("level":"fatal","error":"cannot go on")"),
            std::string::npos);
}

}  // namespace
}  // namespace corvik::log
