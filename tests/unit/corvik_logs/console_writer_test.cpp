#include "internal/corvik_logs/console_writer.h"

#include "internal/corvik_logs/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace corvik::log {
namespace {

struct Sink : Writer {
  std::vector<std::string> lines;
  Status write(std::string_view line) override {
    lines.emplace_back(line);
    return {};
  }
};

const std::string R = "\x1b[0m";
std::string gray(std::string_view s) {
  return "\x1b[90m" + std::string(s) + R;
}
std::string bold(std::string_view s) {
  return "\x1b[1m" + std::string(s) + R;
}
std::string cyan(std::string_view s) {
  return "\x1b[36m" + std::string(s) + R;
}
std::string red(std::string_view s) {
  return "\x1b[31m" + std::string(s) + R;
}

class ConsoleWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  ConsoleWriter console{sink, "/srv/corvik"};

  std::string format(std::string_view json) {
    auto r = console.format(json);
    EXPECT_TRUE(r.ok()) << json;
    return r.ok() ? *r : "";
  }
};

TEST_F(ConsoleWriterTest, FullLine) {
  std::string got =
      format(R"({"level":"error","systemId":"s-1","error":"boom now","count":3,"ok":true,)"
             R"("time":"2024-05-06T21:41:07+02:00","caller":"/srv/corvik/internal/db/x.cpp:12",)"
             R"("message":"Query Error"})"
             "\n");
  EXPECT_EQ(got, gray("9:41PM") + " \x1b[1;31mERR" + R + " " + bold("internal/db/x.cpp:12") +
                     cyan(" >") + " Query Error " + red("error=") + red("\"boom now\"") + " " +
                     cyan("count=") + "3 " + cyan("ok=") + "true " + cyan("systemId=") + "s-1\n");
}

TEST_F(ConsoleWriterTest, Levels) {
  const std::pair<std::string, std::string> cases[] = {
      {"debug", "\x1b[33mDBG"},   {"info", "\x1b[32mINF"},    {"warn", "\x1b[31mWRN"},
      {"error", "\x1b[1;31mERR"}, {"fatal", "\x1b[1;31mFTL"}, {"panic", "\x1b[1;31mPNC"},
      {"trace", "\x1b[1m???"},
  };
  for (const auto& [level, want] : cases) {
    EXPECT_EQ(format(R"({"level":")" + level + R"(","message":"m"})"), want + R + " m\n") << level;
  }
  EXPECT_EQ(format(R"({"message":"m"})"), "\x1b[1m???" + R + " m\n");
}

TEST_F(ConsoleWriterTest, TwelveHourTime) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-05-06T00:05:00Z", "12:05AM"},
      {"2024-05-06T09:41:00+02:00", "9:41AM"},
      {"2024-05-06T12:30:59-07:00", "12:30PM"},
      {"2024-05-06T23:59:00Z", "11:59PM"},
      {"yesterday", "yesterday"},
  };
  for (const auto& [time, want] : cases) {
    EXPECT_EQ(format(R"({"level":"info","time":")" + time + R"("})"),
              gray(want) + " \x1b[32mINF" + R + "\n");
  }
}

TEST_F(ConsoleWriterTest, ValuesAndOrder) {
  std::string got =
      format(R"({"level":"info","zeta":"a b","alpha":"x\"y","b":"back\\slash","c":"tab\there",)"
             R"("d":"plain","e":-1.5e3,"f":null,"g":[1,"two"],"h":{"k":"v"},"i":"","error":"e1"})");
  EXPECT_EQ(got, "\x1b[32mINF" + R + " " + red("error=") + red("e1") + " " + cyan("alpha=") +
                     "\"x\\\"y\" " + cyan("b=") + "\"back\\\\slash\" " + cyan("c=") +
                     "\"tab\\there\" " + cyan("d=") + "plain " + cyan("e=") + "-1.5e3 " +
                     cyan("f=") + "null " + cyan("g=") + "[1,\"two\"] " + cyan("h=") +
                     "{\"k\":\"v\"} " + cyan("i=") + " " + cyan("zeta=") + "\"a b\"\n");
}

TEST_F(ConsoleWriterTest, CallerOutsideWorkingDirectoryAndEscapes) {
  EXPECT_EQ(
      format(R"({"level":"info","caller":"/other/x.cpp:1","message":"caf\u00e9 \ud83d\ude00"})"),
      "\x1b[32mINF" + R + " " + bold("/other/x.cpp:1") + cyan(" >") + " café 😀\n");
  EXPECT_EQ(format(R"({"level":"info","caller":"/srv/corvikx/a.cpp:1"})"),
            "\x1b[32mINF" + R + " " + bold("/srv/corvikx/a.cpp:1") + cyan(" >") + "\n");
}

// A request path is logged as it came: a line feed in it must not start a forged console line,
// and an ESC must not reach the terminal as a command.
TEST_F(ConsoleWriterTest, RequestPathWithLineFeedAndEscIsPrintedEscaped) {
  const std::string path = "/x\n4:59PM FTL main.cpp:1 > FAKE \x1b[2J";
  std::string json;
  {
    // The line exactly as the logger builds it.
    struct Keep : Writer {
      std::string* line;
      explicit Keep(std::string* l) : line(l) {}
      Status write(std::string_view l) override {
        *line = l;
        return {};
      }
    };
    setOutputs({std::make_shared<Keep>(&json)});
    error().str("method", "GET").str("path", path).msg("No route for " + path);
    setOutputs({});
  }
  std::string got = format(json);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.find('\n'), got.size() - 1) << got;
  const std::string esc = "/x\\n4:59PM FTL main.cpp:1 > FAKE \\u001b[2J";
  EXPECT_NE(got.find("No route for " + esc + " "), std::string::npos) << got;
  EXPECT_NE(got.find(cyan("path=") + "\"" + esc + "\""), std::string::npos) << got;
  // The only ESC bytes left are the writer's own colours.
  std::string uncoloured = got;
  for (std::string_view code : {"\x1b[0m", "\x1b[90m", "\x1b[1;31m", "\x1b[1m", "\x1b[36m"}) {
    for (size_t at; (at = uncoloured.find(code)) != std::string::npos;)
      uncoloured.erase(at, code.size());
  }
  EXPECT_EQ(uncoloured.find('\x1b'), std::string::npos) << got;
}

// Every part of the line, not only quoted values, has its control characters escaped; C1 controls
// (U+009B reads as CSI on some terminals), DEL and bytes that are not UTF-8 as well.
TEST_F(ConsoleWriterTest, ControlCharactersAreEscapedInEveryPart) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"level":"info","message":"a\rb\u0007c\td"})",
       "\x1b[32mINF" + R + " a\\rb\\u0007c\\td\n"},
      {R"({"level":"info","message":"csi\u009b31m del\u007f"})",
       "\x1b[32mINF" + R + " csi\\u009b31m del\\u007f\n"},
      {"{\"level\":\"info\",\"message\":\"bad \xff byte\"}",
       "\x1b[32mINF" + R + " bad \\ufffd byte\n"},
      {R"({"level":"info","caller":"/tmp/a\nb.cpp:1"})",
       "\x1b[32mINF" + R + " " + bold("/tmp/a\\nb.cpp:1") + cyan(" >") + "\n"},
      {R"({"level":"info","time":"now\u001b[31m"})",
       gray("now\\u001b[31m") + " \x1b[32mINF" + R + "\n"},
      {R"({"level":"info","k\ney":"v"})", "\x1b[32mINF" + R + " " + cyan("k\\ney=") + "v\n"},
      {R"({"level":"info","error":"e\u001b"})",
       "\x1b[32mINF" + R + " " + red("error=") + red("\"e\\u001b\"") + "\n"},
      {R"({"level":"info","k":"c1\u0085"})",
       "\x1b[32mINF" + R + " " + cyan("k=") + "\"c1\\u0085\"\n"},
      {R"({"level":"info","k":["x\u009by"]})",
       "\x1b[32mINF" + R + " " + cyan("k=") + "[\"x\\u009by\"]\n"},
      // Printable text beyond ASCII is kept.
      {R"({"level":"info","message":"caf\u00e9\u00a0x","k":"\u00e9"})",
       "\x1b[32mINF" + R + " café\u00a0x " + cyan("k=") + "é\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.json), c.want) << c.json;
}

TEST_F(ConsoleWriterTest, DuplicateNamesKeepTheLast) {
  EXPECT_EQ(format(R"({"level":"info","k":"1","k":"2","message":"a","message":"b"})"),
            "\x1b[32mINF" + R + " b " + cyan("k=") + "2\n");
}

TEST_F(ConsoleWriterTest, RefusesWhatIsNotAJsonObject) {
  const std::string cases[] = {
      "",
      "plain text\n",
      "[1,2]\n",
      R"({"a":})",
      R"({"a":"b")",
      R"({"a":"b"} trailing)",
      R"({"a":"b",})",
      R"({"a":[1,]})",
      R"({"a":01})",
      R"({"a":"\x"})",
      "{\"a\":\"raw\ttab\"}",
      R"({"a":tru})",
      R"({"a":{"b" 1}})",
      R"({a:1})",
      std::string(100000, '[') + std::string(100000, ']'),
      "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const auto& line : cases) {
    Status st = console.write(line);
    EXPECT_FALSE(st.ok()) << line.substr(0, 40);
  }
  EXPECT_TRUE(sink->lines.empty());
  // Deep but bounded nesting is fine.
  EXPECT_TRUE(console.write("{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}").ok());
  EXPECT_EQ(sink->lines.size(), 1u);
}

TEST(FdWriterTest, ReportsAClosedDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  FdWriter w(fds[1]);
  EXPECT_FALSE(w.write("x\n").ok());
  close(fds[0]);
}

}  // namespace
}  // namespace corvik::log
