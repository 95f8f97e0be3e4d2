// The users' system reads through the RPC transport in the process, each next to pgbench running
// the very statements the call runs (as the call logs them, with its transactions), prepared
// (`-M prepared`), with the same 64 concurrent clients on the same database of 10,000 systems of
// 100 users:
//
//   Get        public SystemService/Get of one system, JSON and protobuf      target >= 0.8
//   List       public SystemService/List, one user's 100 systems (JSON)       target >= 0.9
//   ListAll    internal SystemService/ListAll, all 10,000 systems, JSON and
//              protobuf                                                       target >= 0.8
//
// Each pair runs back to back in the same sitting; the line gives both rates, their ratio, the CPU
// per call of this process and of the PostgreSQL server for each side, and the load average
// after the pair (the machine may be shared: compare ratios, not rates). It also counts the
// sessions the pool opened during the timed run (target 0: after the warm-up a steady load
// reuses the pool's connections, each new one costing a password exchange).
//
// Usage: bench_system_list [seconds] [call...]   (default 10 s and every call, e.g. "ListAll-json";
// the test server of scripts/services.sh). A call named twice runs twice, in the order given.

#include <libpq-fe.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench/seeded_systems.h"
#include "internal/corvik_logs/log.h"
#include "internal/corvik_server/allocator.h"
#include "internal/corvik_server/http.h"
#include "internal/corvik_server/server_options.h"
#include "internal/db/dao/daos.h"
#include "internal/db/database.h"
#include "services/v2/system_service.h"
#include "services/v_internal/system_service.h"
#include "tests/support/test_env.h"
#include "work/recording_enqueuer.h"

namespace {

using namespace corvik;
using Clock = std::chrono::steady_clock;
constexpr int kClients = 64;
constexpr int kSystems = 10000;
constexpr int kUsers = 100;

// Statement lines are formatted as in production, then dropped.
struct Discard final : log::Writer {
  Status write(std::string_view) override { return {}; }
};

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What the server's connection writer does with an answer: each piece is copied into the send
// buffer, which goes out (here: is dropped) whenever it reaches the streaming threshold. Holding the
// whole body, as BufferedResponse does, would charge the calls a copy the server never makes.
class WireLikeResponse final : public corvik::http::ResponseWriter {
 public:
  corvik::http::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    size_ += data.size();
    while (!data.empty()) {
      const size_t take = std::min(data.size(), corvik::server::kStreamThreshold - buf_.size());
      buf_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (buf_.size() >= corvik::server::kStreamThreshold) buf_.clear();
    }
  }
  int status() const override { return status_; }
  size_t bodySize() const { return size_; }

 private:
  corvik::http::Headers headers_;
  int status_ = 0;
  size_t size_ = 0;
  std::string buf_;
};

// CPU of the PostgreSQL server: its live processes plus the backends it has reaped.
double serverCpuSeconds() {
  const char* run = getenv("CORVIK_RUN_DIR");
  std::ifstream pidFile(std::string(run ? run : "/tmp/corvik-run") + "/pg/data/postmaster.pid");
  long postmaster = 0;
  if (!(pidFile >> postmaster)) return 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> f;
    std::string field;
    for (char ch : text.substr(close + 2)) {
      if (ch == ' ') {
        f.push_back(field);
        field.clear();
      } else {
        field += ch;
      }
    }
    f.push_back(field);
    if (f.size() < 15) continue;
    long pid = std::atol(entry.path().filename().c_str());
    long ppid = std::atol(f[1].c_str());
    // Fields after the name: state ppid ... utime(11) stime(12) cutime(13) cstime(14).
    if (pid == postmaster) {
      total += std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14]);
    } else if (ppid == postmaster) {
      total += std::stod(f[11]) + std::stod(f[12]);
    }
  }
  return total / tick;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Rate {
  double perSecond = 0;
  double cpuPerCall = 0;  // this process (ours) or pgbench, microseconds
  double serverCpuPerCall = 0;
  int64_t newSessions = 0;  // opened by our pool during the run
};

// One call: the service's server and a request to it.
struct Call {
  std::string name;
  double target;
  std::function<bool()> once;
  std::vector<std::string> statements;  // the pgbench script's lines
  std::vector<std::string> defines;     // -D name=value
};

Rate runOurs(const Call& call, int seconds, const db::Database& pool) {
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false};
  const int64_t opened0 = pool.connectionsOpened();
  double cpu0 = cpuSeconds(RUSAGE_SELF), server0 = serverCpuSeconds();
  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (Clock::now() < deadline) {
        if (!call.once()) failed = true;
        ++calls;
      }
    });
  }
  for (auto& t : clients) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    fmt::print(stderr, "{}: a call failed\n", call.name);
    std::exit(1);
  }
  double n = static_cast<double>(calls);
  return {n / elapsed, (cpuSeconds(RUSAGE_SELF) - cpu0) / n * 1e6,
          (serverCpuSeconds() - server0) / n * 1e6, pool.connectionsOpened() - opened0};
}

Rate runPgbench(const Call& call, int seconds, const std::filesystem::path& dir) {
  std::string script = (dir / (call.name + ".sql")).string();
  {
    std::ofstream out(script);
    for (const auto& s : call.statements) out << s << ";\n";
  }
  std::string command =
      fmt::format("pgbench -n -M prepared -c {} -j 8 -T {} -f {}", kClients, seconds, script);
  for (const auto& d : call.defines) command += " -D '" + d + "'";
  command += " 2>&1";
  double cpu0 = cpuSeconds(RUSAGE_CHILDREN), server0 = serverCpuSeconds();
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  std::smatch m;
  std::smatch done;
  if (!std::regex_search(out, m, std::regex(R"(tps = ([0-9.]+))")) ||
      !std::regex_search(out, done,
                         std::regex(R"(number of transactions actually processed: ([0-9]+))"))) {
    fmt::print(stderr, "pgbench: {}\n", out);
    std::exit(1);
  }
  double tx = std::stod(done[1]);
  return {std::stod(m[1]), (cpuSeconds(RUSAGE_CHILDREN) - cpu0) / tx * 1e6,
          (serverCpuSeconds() - server0) / tx * 1e6};
}

// The statements one call runs, from its statement lines, as a pgbench script: placeholders
// become variables given with -D. `wrap` puts the transaction statements around them that the
// call runs without a line of their own.
void scriptFromLog(
    Call& call,
    const std::function<std::vector<std::string>(const std::vector<std::string>&)>& wrap) {
  testing::LogCapture capture;
  if (!call.once()) {
    fmt::print(stderr, "{}: the call failed\n", call.name);
    std::exit(1);
  }
  std::vector<std::string> statements;
  int variable = 0;
  for (const auto& line : capture.lines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("query")) continue;
    std::string sql = j["query"].get<std::string>();
    const auto& args = j["args"];
    for (size_t i = args.size(); i >= 1; --i) {
      std::string name = fmt::format("v{}", ++variable);
      const auto& a = args[i - 1];
      call.defines.push_back(name + "=" + (a.is_string() ? a.get<std::string>() : a.dump()));
      std::string placeholder = fmt::format("${}", i);
      for (size_t at; (at = sql.find(placeholder)) != std::string::npos;)
        sql.replace(at, placeholder.size(), ":" + name);
    }
    statements.push_back(sql);
  }
  call.statements = wrap(statements);
}

std::string body(const google::protobuf::Message& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the service runs it: large answers mapped on their own, one arena per core.
  server::limitAllocatorRetention();
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
  auto tdb = testing::TestDatabase::migrated("corvik_bench");
  auto conn = db::connect(tdb->params());
  if (!conn.ok()) {
    fmt::print(stderr, "connect: {}\n", conn.error().text());
    return 1;
  }
  PGconn* c = conn->get();
  bench::seedSystems(c, kSystems, kUsers);
  // A stopped system (no product to ask for its models) and its owner, who has 100.
  PGresult* res = PQexec(c, "SELECT id, owner FROM systems WHERE status = 399 LIMIT 1");
  if (PQntuples(res) != 1) {
    fmt::print(stderr, "no stopped system seeded\n");
    return 1;
  }
  std::string systemId = PQgetvalue(res, 0, 0), userId = PQgetvalue(res, 0, 1);
  PQclear(res);

  // pgbench reaches the same database through libpq's environment.
  const std::pair<const char*, const char*> env[] = {{"host", "PGHOST"},
                                                     {"port", "PGPORT"},
                                                     {"user", "PGUSER"},
                                                     {"password", "PGPASSWORD"},
                                                     {"dbname", "PGDATABASE"}};
  for (const auto& [key, var] : env) {
    std::string v = tdb->params().get(key);
    if (!v.empty()) setenv(var, v.c_str(), 1);
  }

  // One idle connection per client, as the service keeps one per handler thread.
  db::Database database(tdb->params(), db::PoolOptions{.maxIdle = kClients});
  dao::Daos daos(database, dao::SystemSettings{});
  work::RecordingEnqueuer enqueuer;
  auto v2 = rpc::v2::newSystemServiceServer(
      std::make_shared<services::v2::SystemService>(daos, enqueuer, nullptr));
  auto internal =
      rpc::v_internal::newSystemServiceServer(std::make_shared<services::v_internal::SystemService>(
          daos, services::v_internal::ConfigTomlTemplate("")));
  auto user = daos.user.FindByIdWithInstanceLimits(userId);
  if (!user.ok()) {
    fmt::print(stderr, "user: {}\n", user.error().text());
    return 1;
  }
  request::Caller caller{user->Id, user->Name, user->Email, user->Role, user->Status, {}};
  request::Caller admin = caller;
  admin.role = dao::UserRoleAdmin;

  auto post = [](const twirp::TwirpServer& server, const std::string& path,
                 const request::Caller& who, bool json, const std::string& payload,
                 size_t minSize) {
    return [&server, path, who, json, payload, minSize] {
      http::Request req;
      req.method = "POST";
      req.path = path;
      req.headers.set("Content-Type", json ? "application/json" : "application/protobuf");
      req.body = payload;
      req.context.setCaller(who);
      WireLikeResponse w;
      server.serveHTTP(req, w);
      return w.status() == 200 && w.bodySize() >= minSize;
    };
  };
  rpc::v2::SystemDetailsRequest get;
  get.set_id(systemId);
  const std::string getJson = "{\"id\":\"" + systemId + "\"}";
  const char* kGet = "/twirp/ai.brisel.corvik.v2.SystemService/Get";
  const char* kList = "/twirp/ai.brisel.corvik.v2.SystemService/List";
  const char* kListAll = "/twirp/api.brisel.corvik.internal.SystemService/ListAll";
  std::vector<Call> calls = {
      {"Get-json", 0.8, post(*v2, kGet, caller, true, getJson, 100)},
      {"Get-protobuf", 0.8, post(*v2, kGet, caller, false, body(get), 50)},
      {"List-json", 0.9, post(*v2, kList, caller, true, "{}", 100 * 100)},
      {"ListAll-json", 0.8, post(*internal, kListAll, admin, true, "{}", kSystems * 100)},
      {"ListAll-protobuf", 0.8,
       post(*internal, kListAll, admin, false, body(rpc::v_internal::SystemsListRequest()),
            kSystems * 50)},
  };
  // Get reads the system and its tag values on the shared handle, its open session in a
  // transaction of its own, then the stored models; the lists read systems and tag values in one
  // read-only transaction.
  auto getWrap = [](const std::vector<std::string>& s) {
    std::vector<std::string> out;
    for (const auto& q : s) {
      bool session = q.find("FROM sessions WHERE system") != std::string::npos;
      if (session) out.push_back("BEGIN");
      out.push_back(q);
      if (session) out.push_back("COMMIT");
    }
    return out;
  };
  auto listWrap = [](const std::vector<std::string>& s) {
    std::vector<std::string> out{"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"};
    out.insert(out.end(), s.begin(), s.end());
    out.push_back("COMMIT");
    return out;
  };
  for (auto& call : calls) {
    bool isGet = call.name.rfind("Get", 0) == 0;
    if (isGet) {
      scriptFromLog(call, getWrap);
    } else {
      scriptFromLog(call, listWrap);
    }
  }

  log::setOutputs({std::make_shared<Discard>()});
  testing::TempDir dir;
  fmt::print("{} systems of {} users, {} clients, {} s per side\n", kSystems, kUsers, kClients,
             seconds);
  std::vector<const Call*> order;
  for (const auto& call : calls)
    if (only.empty()) order.push_back(&call);
  for (const auto& name : only) {
    auto it =
        std::find_if(calls.begin(), calls.end(), [&](const Call& c) { return c.name == name; });
    if (it == calls.end()) {
      fmt::print(stderr, "no call named {}\n", name);
      return 1;
    }
    order.push_back(&*it);
  }
  for (const Call* c : order) {
    const Call& call = *c;
    // Untimed first, as pgbench leaves out its connecting: the pool's 64 connections opened (each
    // paying its password exchange), the call's statements prepared on each, the allocator's
    // arenas grown to the call's answers.
    (void)runOurs(call, 2, database);
    Rate ours = runOurs(call, seconds, database);
    Rate pg = runPgbench(call, seconds, dir.path());
    double ratio = ours.perSecond / pg.perSecond;
    fmt::print(
        "{:<17} ours {:>8.0f} calls/s (cpu/call: ours {:.0f} us, server {:.0f} us) | pgbench "
        "{:>8.0f} tps (cpu/tx: pgbench {:.0f} us, server {:.0f} us) | ratio {:.2f} (target >= "
        "{:.1f}: {}) | new sessions {} (target 0: {}) | load {}\n",
        call.name, ours.perSecond, ours.cpuPerCall, ours.serverCpuPerCall, pg.perSecond,
        pg.cpuPerCall, pg.serverCpuPerCall, ratio, call.target,
        ratio >= call.target ? "met" : "NOT met", ours.newSessions,
        ours.newSessions == 0 ? "met" : "NOT met", loadAverage());
    std::fflush(stdout);
  }
  log::setOutputs({});
  return 0;
}
