/*
 * Connects a system record with its product's machine. Adapters waits until the product answers,
 * reports whether it is idle, and keeps its config.toml in step between the machine and the
 * database. ZUL is reached through an HTTP sign-in followed by one JSON-RPC call, while
 * ProductBRISEL3 and ProductBRISELStorage are reached through their "/3/Jobs" page. config.toml
 * moves by scp, and restarts go over ssh, both run through shell_. retry repeats one request with
 * a fixed delay, and the anonymous helpers supply addresses, cookies and the JSON field maps the
 * answers decode into.
 */
#include "internal/product/adapters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "internal/cloud/ssh.h"
#include "internal/corvik_logs/log.h"
#include "internal/httpclient/http_client.h"
#include "internal/product/config_toml.h"
#include "internal/providers/cloud.h"
#include "internal/text/ascii.h"
#include "internal/text/hex.h"
#include "internal/utils/fs.h"

namespace corvik::product {
namespace {

namespace fs = std::filesystem;

// The newer shape of the models result, tried when the older shape fails: the list sits under
// "models".
struct ModelsResult170 {
  std::optional<std::vector<dao::ZULModelJSON>> Models;
  static const formats::JsonFields<ModelsResult170>& jsonFields() {
    static const auto f =
        formats::JsonFields<ModelsResult170>().field("models", &ModelsResult170::Models);
    return f;
  }
};

// A JSON-RPC answer: its id and its result.
template <typename T>
struct RpcAnswer {
  // The JSON-RPC id, optional in the decoded answer.
  std::optional<int64_t> Id;
  T Result;
  static const formats::JsonFields<RpcAnswer>& jsonFields() {
    static const auto f = formats::JsonFields<RpcAnswer>()
                              .field("id", &RpcAnswer::Id)
                              .field("result", &RpcAnswer::Result);
    return f;
  }
};

// Up to version 1.6.3 the result is the list itself.
using ZULModelsResponse = RpcAnswer<std::optional<std::vector<dao::ZULModelJSON>>>;
using ZULModelsResponse170 = RpcAnswer<std::optional<ModelsResult170>>;
using IVRAJobsResponse = RpcAnswer<std::vector<IVRAJobsJSON>>;

struct BRISEL3JobsResponse {
  std::vector<BRISEL3Job> Jobs;
  static const formats::JsonFields<BRISEL3JobsResponse>& jsonFields() {
    static const auto f =
        formats::JsonFields<BRISEL3JobsResponse>().field("jobs", &BRISEL3JobsResponse::Jobs);
    return f;
  }
};

// Strips spaces, tabs, CR and LF from both ends; an all-blank string gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Joins arguments with single spaces, e.g. {"-P", "22"} gives "-P 22"; used only for the debug
// log.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// The "name=value" pairs of the answer's cookies, as a Cookie header sends them back. Every call
// signs in afresh, so the store lives only as long as one request pair to one host.
std::string cookieHeader(const httpclient::Response& r) {
  std::string out;
  for (const auto& [name, value] : r.headers) {
    // Header names are compared ignoring case.
    if (!text::equalFold(name, "Set-Cookie")) continue;
    // Keeps only the part before the first ';', so "SID=abc; Path=/" gives "SID=abc". Entries
    // without an '=' are skipped.
    std::string pair = trim(value.substr(0, value.find(';')));
    if (pair.empty() || pair.find('=') == std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out += pair;
  }
  return out;
}

// Fails when IpAddress is unset or empty; callers log the failure with their own message.
Result<std::string> address(const dao::SystemDO& system) {
  if (!system.IpAddress || system.IpAddress->empty()) {
    return fail("system " + system.Id + " has no connection address");
  }
  return *system.IpAddress;
}

// True as soon as one entry has a negative status: {0, -1} gives true, {0, unset} gives false.
bool anyInProgress(const auto& entries) {
  // An entry without a status is not counted as working.
  for (const auto& e : entries)
    if (e.Status && *e.Status < 0) return true;
  return false;
}

}  // namespace

const formats::JsonFields<IVRAJobsJSON>& IVRAJobsJSON::jsonFields() {
  // Only the "status" key is read.
  static const auto f = formats::JsonFields<IVRAJobsJSON>().field("status", &IVRAJobsJSON::Status);
  return f;
}

const formats::JsonFields<BRISEL3Job>& BRISEL3Job::jsonFields() {
  static const auto f = formats::JsonFields<BRISEL3Job>().field("status", &BRISEL3Job::Status);
  return f;
}

// Uses the sleep function from the options when one is set; otherwise it blocks this thread.
void Adapters::sleep(std::chrono::milliseconds d) {
  if (o_.sleep) {
    o_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Every failure is retried alike; the last one is returned.
template <typename F>
auto Adapters::retry(F&& request) -> decltype(request()) {
  // Makes readyTries attempts in all, with readyDelay between them. With readyTries 3 it tries,
  // sleeps, tries, sleeps, tries and returns the third result; a value of 1 or less still makes
  // one attempt.
  for (int left = o_.timings.readyTries;; --left) {
    auto r = request();
    if (r.ok() || left - 1 <= 0) return r;
    sleep(o_.timings.readyDelay);
  }
}

// ZUL first syncs config.toml once, outside the retry, then retries listing its models, which also
// stores them. ProductBRISEL3 retries until its jobs page decodes, and ProductBRISELStorage until
// its jobs page answers at all. An unknown product fails before any request.
Status Adapters::WaitForReady(dao::SystemDO& system, const std::string& sessionId) {
  if (system.Product == dao::ProductZUL) {
    system.LogDebugMsg("Wait for zul ready");
    system.LogDebugMsg("Read config.toml");
    if (Status st = syncConfigToml(system); !st.ok()) return st;
    auto r = retry([&] { return RefreshZULModels(system, sessionId); });
    if (!r.ok()) return r.error();
    return {};
  }
  if (system.Product == dao::ProductBRISEL3) {
    system.LogDebugMsg("Wait for Brisel-3 ready");
    auto r = retry([&] { return getBRISEL3Jobs(system); });
    if (!r.ok()) return r.error();
    return {};
  }
  if (system.Product == dao::ProductBRISELStorage) {
    system.LogDebugMsg("Wait for Brisel Storage to be ready");
    return retry([&] { return pingStorageUi(system); });
  }
  system.LogError().msg("Don't know how to wait for " + system.Product);
  return fail("don't know how to wait for " + system.Product);
}

// Downloads config.toml. When the system links a storage system and storageConfigNeedsUpdate asks
// for it, the text is rewritten, stored in the database and on the record, uploaded, and ZUL is
// restarted. The database write comes before the upload, so a failed upload leaves the rewritten
// text stored.
Status Adapters::syncConfigToml(dao::SystemDO& system) {
  if (Status st = refreshConfigToml(system); !st.ok()) return st;
  if (!system.StorageSystem) return {};
  auto storage = systems_.FindById(*system.StorageSystem);
  if (!storage.ok()) return storage.error();
  // The lookup itself succeeded but found no such storage system.
  if (!*storage) {
    system.LogError()
        .str("storageSystemId", *system.StorageSystem)
        .msg("Cannot find the linked storage system");
    return fail("linked storage system " + *system.StorageSystem + " not found");
  }
  // A record without config.toml text is treated as empty text.
  std::string text = system.ConfigToml.value_or("");
  if (!storageConfigNeedsUpdate(text, **storage)) return {};
  auto rewritten = GetConfigTomlContentWithStorageParams(text, **storage);
  if (!rewritten.ok()) return rewritten.error();
  if (Status st = systems_.UpdateConfigTomlInDb(system.Id, *rewritten); !st.ok()) return st;
  system.ConfigToml = *rewritten;
  if (Status st = UploadConfigToml(system); !st.ok()) return st;
  return RestartZUL(system);
}

// Pairs the machine's access data with the config.toml path for its cloud; either lookup can fail.
Result<Adapters::Machine> Adapters::machine(const dao::SystemDO& system) {
  auto access = cloud::machineAccess(system, o_.system);
  if (!access.ok()) return access.error();
  auto path = providers::VmConfigTomlPath(system.Cloud);
  if (!path.ok()) return path.error();
  return Machine{std::move(*access), *path};
}

// Runs the program locally through shell_ within the timeout. The command line and trimmed output
// go to the debug log, and on failure the output is logged again with the error.
Status Adapters::runRemote(const dao::SystemDO& system, const std::string& program,
                           std::vector<std::string> args, std::chrono::nanoseconds timeout) {
  system.LogDebugMsg(program + " " + joined(args));
  std::string output;
  auto r = shell_.run({program, std::move(args), timeout}, &output);
  system.LogDebugMsg(trim(output));
  if (!r.ok()) {
    system.LogError().err(r.error()).str("output", trim(output)).msg(program + " failed");
    return r.error();
  }
  return {};
}

Status Adapters::refreshConfigToml(dao::SystemDO& system) {
  // A download directory per system id; the copy is read back from it as config.toml.
  std::string dir = "tmp/clouds/" + system.Id + "/";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    system.LogError().err(ec.message()).msg("Cannot create tmp/clouds/" + system.Id);
    return fail("cannot create " + dir + ": " + ec.message());
  }
  auto m = machine(system);
  if (!m.ok()) return m.error();
  // Fails before any scp when the system has no address.
  auto addr = address(system);
  if (!addr.ok()) {
    system.LogError().err(addr.error()).msg("Cannot download config.toml");
    return addr.error();
  }
  auto args = cloud::scpArguments(m->access, m->access.remote(m->configPath), dir);
  if (Status st = runRemote(system, "scp", std::move(args), o_.timings.scpTimeout); !st.ok())
    return st;
  std::string local = dir + "config.toml";
  ::chmod(local.c_str(), 0600);  // the copy may hold the product's secrets
  std::ifstream in(local, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in.is_open() || in.bad()) {
    system.LogError().msg("Cannot read local copy of config.toml");
    return fail("cannot read " + local);
  }
  std::string text = ss.str();
  // The database is updated first, and the in-memory record only after that succeeds.
  if (Status st = systems_.UpdateConfigTomlInDb(system.Id, text); !st.ok()) return st;
  system.ConfigToml = text;
  return {};
}

Status Adapters::UploadConfigToml(dao::SystemDO& system) {
  auto local = system.TmpConfigTomlPath("edit-config");
  if (!local.ok()) return local.error();
  fs::path dir = fs::path(*local).parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    system.LogError().err(ec.message()).msg("Cannot create " + dir.string());
    return fail("cannot create " + dir.string() + ": " + ec.message());
  }
  // The copy may hold secrets of the product: readable by the service only.
  if (Status st = utils::writePrivateFile(*local, system.ConfigToml.value_or("")); !st.ok()) {
    system.LogError().err(st.error()).msg("Cannot write " + *local);
    return st;
  }
  // Removes the whole temporary directory on every return after the write, success or failure, so
  // the private copy does not stay on disk.
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{dir};

  auto m = machine(system);
  if (!m.ok()) return m.error();
  if (!system.IpAddress || system.IpAddress->empty()) {
    Error e("cannot upload config.toml to system which does not have an IpAddress fields set");
    system.LogError().err(e).msg("Cannot upload config.toml");
    return e;
  }
  Status st = runRemote(system, "scp",
                        cloud::scpArguments(m->access, *local, m->access.remote(m->configPath)),
                        o_.timings.scpTimeout);
  if (!st.ok()) {
    (void)systems_.UpdateConfigTomlStatus(system.Id, dao::ConfigTomlStatusFailed);
    return st;
  }
  return {};
}

Status Adapters::RestartZUL(dao::SystemDO& system) {
  auto m = machine(system);
  if (!m.ok()) return m.error();
  auto addr = address(system);
  if (!addr.ok()) {
    system.LogError().err(addr.error()).msg("Cannot restart zul");
    return addr.error();
  }
  // Runs "sudo systemctl restart zul" on the machine over ssh, bounded by sshTimeout.
  return runRemote(system, "ssh",
                   cloud::sshCommandArguments(m->access, "sudo systemctl restart zul"),
                   o_.timings.sshTimeout);
}

// Signs in with the system's credentials in the query string, then sends one JSON-RPC call
// carrying the sign-in's cookies, and returns the raw body. Both requests use the same timeout,
// size cap and no redirects.
Result<std::string> Adapters::execZulRequest(dao::SystemDO& system, const std::string& method) {
  auto addr = address(system);
  if (!addr.ok()) {
    system.LogError().err(addr.error()).msg("Cannot get models");
    return addr.error();
  }
  httpclient::Request login;
  login.method = "POST";
  login.url = "http://" + *addr + ":" + std::to_string(kZulPort) +
              "/login?username=" + text::percentEncode(system.Username.value) +
              "&password=" + text::percentEncode(system.Password.value);
  login.headers = {{"Content-Type", "application/json"}};
  login.timeout = o_.timings.zulJobsRequestTimeout;
  login.maxBodyBytes = o_.maxAnswerBytes;
  login.followRedirects = false;
  system.LogDebugMsg(login.url);
  auto signedIn = httpclient::send(login);
  if (!signedIn.ok()) {
    system.LogError().err(signedIn.error()).msg("Cannot sign in to zul");
    return signedIn.error();
  }

  httpclient::Request rpc;
  rpc.method = "POST";
  rpc.url = "http://" + *addr + ":" + std::to_string(kZulPort) + "/rpc";
  rpc.headers = {{"Content-Type", "application/json"}};
  // The Cookie header is sent only when the sign-in set at least one cookie.
  if (std::string cookies = cookieHeader(*signedIn); !cookies.empty())
    rpc.headers.emplace_back("Cookie", cookies);
  // In fmt the doubled braces are literal, so "api_list_models" gives
  // {"id":1,"method":"api_list_models","params":{"offset":0,"limit":100}}.
  rpc.body = fmt::format(R"({{"id":1,"method":"{}","params":{{"offset":0,"limit":100}}}})", method);
  rpc.timeout = o_.timings.zulJobsRequestTimeout;
  rpc.maxBodyBytes = o_.maxAnswerBytes;
  rpc.followRedirects = false;
  auto answer = httpclient::send(rpc);
  if (!answer.ok()) {
    system.LogError().err(answer.error()).msg("Cannot get models");
    return answer.error();
  }
  return std::move(answer->body);
}

// First decodes the older shape, where the result is the list itself, then the newer one. If both
// fail, the older shape's error is logged and returned.
Result<std::optional<std::vector<dao::ZULModelJSON>>> Adapters::RefreshZULModels(
    dao::SystemDO& system, const std::string& sessionId) {
  auto body = execZulRequest(system, "api_list_models");
  if (!body.ok()) return body.error();
  std::optional<std::vector<dao::ZULModelJSON>> list;
  ZULModelsResponse old;
  Status first = formats::decodeJson(*body, old);
  if (first.ok()) {
    list = std::move(old.Result);
  } else {
    log::debug().msg(
        "ZUL models unmarshal with old schema (<= 1.6.3) failed, try new schema (>= 1.7.0).");
    ZULModelsResponse170 current;
    if (Status second = formats::decodeJson(*body, current); !second.ok()) {
      system.LogError().err(first.error()).msg("Cannot unmarshal JSON with ZUL models");
      return first.error();
    }
    // A null result in the newer shape leaves the list unset.
    if (current.Result) list = std::move(current.Result->Models);
  }
  // Models are stored only when a list came back; an unset list is returned as it is, without
  // storing.
  if (list) {
    if (Status st = models_.PersistModels(*list, system, sessionId); !st.ok()) {
      system.LogError().err(st.error()).msg("Cannot store ZUL models");
      return st.error();
    }
  }
  return list;
}

Result<std::vector<IVRAJobsJSON>> Adapters::RefreshIVRAJobs(dao::SystemDO& system) {
  auto body = execZulRequest(system, "api_list_interpretations");
  if (!body.ok()) return body.error();
  IVRAJobsResponse jobs;
  // The answer's result must decode as a list of entries with a "status".
  if (Status st = formats::decodeJson(*body, jobs); !st.ok()) {
    system.LogError().err(st.error()).msg("Cannot unmarshal IVRA jobs");
    return st.error();
  }
  return std::move(jobs.Result);
}

namespace {

// The "/3/Jobs" page of a Brisel product's interface on the machine.
Result<httpclient::Response> getJobsPage(dao::SystemDO& system, int port,
                                         std::chrono::milliseconds timeout, size_t maxBytes) {
  auto addr = address(system);
  if (!addr.ok()) {
    system.LogError().err(addr.error()).msg("");
    return addr.error();
  }
  httpclient::Request req;
  req.url = fmt::format("http://{}:{}/3/Jobs", *addr, port);
  req.timeout = timeout;
  req.maxBodyBytes = maxBytes;
  req.followRedirects = false;
  system.LogDebugMsg(req.url);
  auto answer = httpclient::send(req);
  if (!answer.ok()) system.LogError().err(answer.error()).msg("");
  return answer;
}

}  // namespace

Result<std::vector<BRISEL3Job>> Adapters::getBRISEL3Jobs(dao::SystemDO& system) {
  auto answer =
      getJobsPage(system, kBrisel3Port, o_.timings.brisel3JobsRequestTimeout, o_.maxAnswerBytes);
  if (!answer.ok()) return answer.error();
  // Any status counts as long as the body is the jobs document.
  BRISEL3JobsResponse jobs;
  if (Status st = formats::decodeJson(answer->body, jobs); !st.ok()) {
    system.LogError().err(st.error()).msg("");
    return st.error();
  }
  return std::move(jobs.Jobs);
}

// Succeeds whenever the page answered; its body is ignored.
Status Adapters::pingStorageUi(dao::SystemDO& system) {
  auto answer =
      getJobsPage(system, kStoragePort, o_.timings.storageJobsRequestTimeout, o_.maxAnswerBytes);
  if (!answer.ok()) return answer.error();
  return {};
}

// ZUL without a session id is logged and reported idle. Otherwise it is idle only when no model
// and no IVRA job has a negative status. ProductBRISEL3 is busy while any job's status is
// "RUNNING", and ProductBRISELStorage is always reported busy. Other products fail.
Result<bool> Adapters::IsIdle(dao::SystemDO& system, const std::string& sessionId) {
  if (system.Product == dao::ProductZUL) {
    if (sessionId.empty()) {
      system.LogError()
          .err("cannot check if system is idle when there is no session in progress")
          .msg("Cannot execute idle check");
      return true;
    }
    // Listing the models also stores them, so each idle check persists the current list.
    auto models = RefreshZULModels(system, sessionId);
    if (!models.ok()) return models.error();
    // When a model is busy the IVRA jobs are not fetched.
    if (*models && anyInProgress(**models)) return false;
    auto jobs = RefreshIVRAJobs(system);
    if (!jobs.ok()) return jobs.error();
    return !anyInProgress(*jobs);
  }
  if (system.Product == dao::ProductBRISEL3) {
    auto jobs = getBRISEL3Jobs(system);
    if (!jobs.ok()) {
      system.LogError().err(jobs.error()).msg("Cannot get Brisel-3 jobs");
      return jobs.error();
    }
    for (const auto& j : *jobs)
      if (j.Status && *j.Status == "RUNNING") return false;
    return true;
  }
  if (system.Product == dao::ProductBRISELStorage) return false;
  std::string text = fmt::format("don't know how to check if '{}' is idle", system.Product);
  system.LogError().msg(text);
  return fail(text);
}

}  // namespace corvik::product
