#pragma once
// Running the built programs in process tests: a scratch directory laid out as the service
// expects ("work" as the working directory, "../VERSION.in" beside it), a configuration that passes
// validation on the test PostgreSQL and a given Redis with the stand-in Terraform, and helpers to wait for
// output, ports and exit.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/own_redis.h"
#include "tests/support/raw_client.h"
#include "tests/support/test_env.h"
#include "tests/support/wait.h"
#include "tests/support/files.h"

extern char** environ;

namespace corvik::testing {

using namespace std::chrono_literals;

// Runs a shell command and returns its standard output and error.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A program started in a scratch directory laid out as the service expects: the working directory
// "work" with "../VERSION.in" beside it. Its output goes to a file.
class Process {
 public:
  // `redis` is the address of the Redis the program is configured with: a server of the test's
  // own (OwnRedis), as the service's job queue namespace is fixed and programs sharing a Redis
  // would take each other's jobs.
  Process(const std::string& binary, const TempDir& dir, const std::string& dbName,
          const std::string& redis, std::map<std::string, std::string> env)
      : log_(dir.path() / ("output-" + std::to_string(counter_++) + ".log")) {
    std::filesystem::path work = dir.path() / "work";
    std::filesystem::create_directories(work);
    std::ofstream(dir.path() / "VERSION.in") << "7.1.0\n";
    writeConfig(work, dir.path() / "logs", dbName, redis);

    // One entry per name, the test's own values winning over the defaults below and over the
    // inherited ones (the C library reads the first entry of a name, so a duplicate would be lost).
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.rfind("CORVIK_", 0) == 0) continue;
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      merged[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    merged["AWS_ACCESS_KEY_ID"] = "AKIAFAKEKEYFORTESTS0";
    merged["AWS_SECRET_ACCESS_KEY"] = "fake-secret-key-for-process-tests";
    merged["AWS_REGION"] = "eu-west-1";
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : merged) envText.push_back(k + "=" + v);
    child_.start({binary}, {.output = log_, .cwd = work, .env = std::move(envText)});
  }

  std::string output() const { return readFile(log_); }

  // A configuration that passes validation, on the test PostgreSQL and `redis`, with the stand-ins
  // for Terraform and Packer and key files that exist.
  static void writeConfig(const std::filesystem::path& work, const std::filesystem::path& logs,
                          const std::string& dbName, const std::string& redis) {
    std::ofstream(work / "id_rsa") << "private\n";
    std::ofstream(work / "id_rsa.pub") << "public\n";
    db::ConnParams pg = adminParams();
    auto param = [&](std::string_view key) {
      for (const auto& [k, v] : pg.keywords) {
        if (k == key) return v;
      }
      return std::string();
    };
    std::ofstream(work / "config.yaml")
        << "logs: {dir: \"" << logs.string() << "\"}\n"
        << "redis: {connection: {protocol: tcp, address: \"" << redis << "\"}}\n"
        << "db: {connection: {drivername: postgres, host: \"" << param("host")
        << "\", port: " << param("port") << ", user: \"" << param("user") << "\", password: \""
        << param("password") << "\", dbname: \"" << dbName << "\", sslmode: disable}}\n"
        << "terraform: {path: \"" << CORVIK_SOURCE_DIR << "/tests/fakes/terraform\"}\n"
        << "packer: {path: \"" << CORVIK_SOURCE_DIR << "/tests/fakes/packer\"}\n"
        << R"(ssh: {publicKey: id_rsa.pub, privateKey: id_rsa}
auth:
  token: {secret: process-test-token-secret}
  ldap: {enabled: true, host: 127.0.0.1, port: 389, baseDN: "dc=x", baseDNGroup: "dc=x",
         bindDN: "cn=a,dc=x", bindPassword: pw, implicitGrant: false, adminsGroup: admins,
         usersGroup: users}
providers:
  aws: {enabled: true, owner: o, vpcId: v, sgId: s, subnetId: n, publicIpEnabled: false,
        packerInstanceType: t3.micro}
mailing: {enabled: false}
)";
  }

  // Waits until the output holds `text`; false after `limit`.
  bool waitFor(std::string_view text, std::chrono::milliseconds limit = 10s) const {
    return eventually([&] { return output().find(text) != std::string::npos; }, limit, 20ms);
  }

  // Waits until `port` accepts connections.
  bool waitListening(int port) const {
    bool listening = false;
    eventually(
        [&] {
          listening = RawConnection(port).connected();
          return listening || !const_cast<Process*>(this)->running();
        },
        10s, 20ms);
    return listening;
  }

  void signal(int sig) const { child_.signal(sig); }
  pid_t pid() const { return child_.pid(); }
  bool running() { return child_.running(); }
  // The wait status, or -1 when the process is still running after `limit`.
  int waitExit(std::chrono::milliseconds limit = 10s) { return child_.waitExit(limit); }

  // The number of threads the process runs now.
  int threads() const {
    std::string status = readFile("/proc/" + std::to_string(child_.pid()) + "/status");
    size_t at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path log_;
  Child child_;
};

// The output line that carries `message`, or empty text.
inline std::string lineWith(const std::string& output, std::string_view message) {
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(message) != std::string::npos) return line;
  }
  return {};
}

// The messages appear in this order in the output.
inline void expectInOrder(const std::string& output, const std::vector<std::string>& messages) {
  size_t pos = 0;
  for (const std::string& m : messages) {
    size_t at = output.find(m, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << m << "\n" << output;
    pos = at + m.size();
  }
}

inline bool exitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

}  // namespace corvik::testing
