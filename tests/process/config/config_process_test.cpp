// Starts the real `server` in a scratch working directory with configurations it must refuse, and
// checks that it ends with exit status 1 after logging every problem, with "Config is invalid" as
// its last line and no secret in its output.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/test_env.h"
#include "tests/support/wait.h"

namespace corvik::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// One console line, whether the console shows JSON or coloured text.
struct Line {
  std::string level;    // "debug", "info", "warn", "error", "fatal" or "" when unknown
  std::string message;  // the message for JSON lines; the whole line otherwise
  std::string text;     // the line without colours
};

std::string stripColours(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !isalpha(static_cast<unsigned char>(s[i]))) ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

Line parseLine(std::string_view raw) {
  Line l;
  l.text = stripColours(raw);
  l.message = l.text;
  if (!l.text.empty() && l.text.front() == '{') {
    auto j = nlohmann::json::parse(l.text, nullptr, false);
    if (j.is_object()) {
      l.level = j.value("level", "");
      l.message = j.value("message", "");
    }
    return l;
  }
  // "3:14PM ERR caller > message ...": the level is the second word.
  static const std::map<std::string, std::string> kShort = {
      {"DBG", "debug"}, {"INF", "info"}, {"WRN", "warn"}, {"ERR", "error"}, {"FTL", "fatal"}};
  std::istringstream words(l.text);
  std::string time, level;
  words >> time >> level;
  if (auto it = kShort.find(level); it != kShort.end()) l.level = it->second;
  return l;
}

struct Outcome {
  int exitStatus = -1;
  std::string output;
  std::vector<Line> lines;
};

// The scratch layout: <dir>/VERSION.in for the version fallback and <dir>/work as the working
// directory.
class ServerRun {
 public:
  ServerRun() { std::filesystem::create_directories(work()); }

  std::filesystem::path work() const { return dir_.path() / "work"; }

  void writeFile(const std::filesystem::path& relative, std::string_view text) {
    auto path = work() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  Outcome run(const std::map<std::string, std::string>& env = {}) {
    std::ofstream(dir_.path() / "VERSION.in") << "7.1.0\n";
    std::vector<std::string> envText = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string()};
    // The test command's sweep finds a server left behind by this mark.
    if (const char* mark = std::getenv("TEST_RUN_MARK")) {
      envText.push_back(std::string("TEST_RUN_MARK=") + mark);
    }
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string binary = CORVIK_BINARY_DIR "/server";
    auto logPath = dir_.path() / "output.log";

    pid_t pid = fork();
    if (pid == 0) {
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      if (chdir(work().c_str()) != 0) _exit(127);
      char* argv[] = {binary.data(), nullptr};
      execve(binary.c_str(), argv, envp.data());
      _exit(127);
    }
    Outcome out;
    int status = 0;
    const auto limit = scaledLimit(30s);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "server did not end within " << limit.count() << " ms";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    out.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    out.output = ss.str();
    std::istringstream lines(out.output);
    for (std::string l; std::getline(lines, l);) {
      if (!l.empty()) out.lines.push_back(parseLine(l));
    }
    return out;
  }

 private:
  TempDir dir_;
};

std::vector<std::string> messagesAt(const Outcome& o, std::string_view level) {
  std::vector<std::string> out;
  for (const auto& l : o.lines) {
    if (l.level == level) out.push_back(l.message);
  }
  return out;
}

TEST(ConfigProcessTest, InvalidConfigEndsWithStatusOneAfterEveryProblem) {
  ServerRun run;
  run.writeFile("config.yaml", R"(
logs:
  dir: ../logs
db:
  connection:
    password: hunter2-db-password
auth:
  token:
    secret: token-secret-value
  activeDirectory:
    enabled: true
    security: TLS
tls:
  certFile: cert.pem
)");
  Outcome o = run.run();
  ASSERT_EQ(o.exitStatus, 1) << o.output;

  const std::vector<std::string> problems = {
      "At least one of providers.azure.enabled, providers.aws.enabled must be set",
      "auth.activeDirectory.server must be set",
      "auth.activeDirectory.baseDN must be set",
      "auth.activeDirectory.administratorsGroup must be set",
      "auth.activeDirectory.usersGroup must be set",
      "auth.activeDirectory.security must be one of none, start_tls, tls",
      "redis.connection.protocol must be set",
      "redis.connection.address must be set",
      "db.connection.drivername must be set",
      "db.connection.host must be set",
      "db.connection.port must be set",
      "db.connection.user must be set",
      "db.connection.dbname must be set",
      "db.connection.sslmode must be set",
      "ssh.publicKey must be set",
      "ssh.privateKey must be set",
      "Both tls.certFile and tls.keyFile must be set to use HTTPS",
  };
  std::vector<std::string> errors;
  for (const auto& l : o.lines) {
    if (l.level == "error") errors.push_back(l.message);
  }
  if (!o.lines.empty() && o.lines.front().text.front() == '{') {
    EXPECT_EQ(errors, problems) << o.output;
  } else {
    // Coloured console: each problem is on an error line of its own, in order.
    ASSERT_EQ(errors.size(), problems.size()) << o.output;
    for (size_t i = 0; i < problems.size(); ++i) EXPECT_THAT(errors[i], HasSubstr(problems[i]));
  }

  // Every problem comes before the one fatal line, which is the last line.
  ASSERT_FALSE(o.lines.empty());
  const Line& last = o.lines.back();
  EXPECT_EQ(last.level, "fatal") << o.output;
  EXPECT_THAT(last.text, HasSubstr("Config is invalid"));
  EXPECT_THAT(last.text, HasSubstr("config is invalid"));
  EXPECT_EQ(messagesAt(o, "fatal").size(), 1u);

  // The start-up lines before it: build information, where the file was read from, the dump.
  EXPECT_THAT(o.output, HasSubstr("Build Information"));
  EXPECT_THAT(o.output, HasSubstr("7.1.0-SNAPSHOT"));
  EXPECT_THAT(o.output, HasSubstr("Reading config from ./"));
  EXPECT_THAT(o.output, HasSubstr("[FILTERED]"));
  EXPECT_THAT(o.output, Not(HasSubstr("hunter2-db-password")));
  EXPECT_THAT(o.output, Not(HasSubstr("token-secret-value")));

  // Nothing reached a log file: it is only opened after the settings were accepted.
  EXPECT_FALSE(std::filesystem::exists(run.work() / "../logs/corvik.log"));
}

TEST(ConfigProcessTest, MissingConfigFileIsFatal) {
  ServerRun run;
  Outcome o = run.run();
  ASSERT_EQ(o.exitStatus, 1) << o.output;
  ASSERT_FALSE(o.lines.empty());
  EXPECT_EQ(o.lines.back().level, "fatal") << o.output;
  EXPECT_THAT(o.lines.back().text, HasSubstr("Cannot read config"));
  EXPECT_THAT(o.lines.back().text, HasSubstr("Not Found in"));
  EXPECT_THAT(o.lines.back().text, HasSubstr(run.work().string()));
}

TEST(ConfigProcessTest, ConfigDirAndKeysFromTheEnvironment) {
  ServerRun run;
  // A file in the working directory that would pass the login check is not the one read.
  run.writeFile("config.yaml", "auth:\n  ldap:\n    enabled: true\n");
  run.writeFile("conf/config.json", R"({"logs": {"dir": "/from/file"}})");
  Outcome o = run.run({{"CORVIK_CONFIG_DIR", "conf"},
                       {"CORVIK_LOGS_DIR", ""},
                       {"CORVIK_AUTH_TOKEN_SECRET", "from-env"}});
  ASSERT_EQ(o.exitStatus, 1) << o.output;
  EXPECT_THAT(o.output, HasSubstr("Reading config from conf"));
  auto errors = messagesAt(o, "error");
  ASSERT_FALSE(errors.empty()) << o.output;
  EXPECT_THAT(errors.front(), HasSubstr("At least one of auth.activeDirectory.enabled, "
                                        "auth.awsCognito.enabled, auth.azureAD.enabled, "
                                        "auth.ldap.enabled must be set"));
  std::string all;
  for (const auto& e : errors) all += e + "\n";
  EXPECT_THAT(all, Not(HasSubstr("logs.dir must be set")));  // the file's, not the empty variable's
  EXPECT_THAT(all, Not(HasSubstr("auth.token.secret must be set")));  // from the environment
  EXPECT_THAT(all, HasSubstr("db.connection.password must be set"));
  EXPECT_EQ(o.lines.back().level, "fatal");
  EXPECT_THAT(o.lines.back().text, HasSubstr("Config is invalid"));
}

}  // namespace
}  // namespace corvik::testing
