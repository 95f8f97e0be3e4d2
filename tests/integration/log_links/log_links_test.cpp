/*
 * Tests the log-file links. LogsService::List names each file in the log directory and stores a
 * fresh Redis-backed link for it, and the logServer handler resolves a link id through Redis to a
 * file and returns that file. Each test gets its own temporary directory with a few log files, one
 * subdirectory and one file outside the log directory. The service and the handler share the
 * fixture's Redis pool, so links made by the listing or by link() are visible to downloads.
 * Refusals come back as 400 responses with empty bodies, while an unreachable Redis gives 500.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/cache/redis.h"
#include "internal/corvik_server/handlers/log_server.h"
#include "services/v_internal/logs_service.h"
#include "tests/support/test_env.h"

namespace corvik::testing {
namespace {

using ::testing::ElementsAre;

class LogLinksTest : public ::testing::Test {
 protected:
  // The members are constructed before SetUp, so the service and handler already hold the logs_
  // path. The directory only has to exist by the time a test calls them.
  void SetUp() override {
    logs_ = dir_.path() / "logs";
    std::filesystem::create_directories(logs_ / "aws" / "images");
    std::ofstream(logs_ / "server.log") << "line one\nline two\n";
    std::ofstream(logs_ / "server-2026-01-01.log.gz") << "\x1f\x8b compressed";
    std::ofstream(logs_ / "a.gz.old") << "old";
    std::ofstream(dir_.path() / "secret.txt") << "outside the log directory";
  }

  // Context whose caller has the given role. In these tests List accepts 1000 and refuses 100.
  twirp::Context as(int role) {
    twirp::Context ctx;
    ctx.setCaller(request::Caller{.id = "u1", .role = role, .status = 100});
    return ctx;
  }
  // After a failed call this returns an empty response, so the test records the failure instead of
  // dereferencing a missing response.
  rpc::v_internal::LogsListResponse list() {
    auto r = service_.List(as(1000), {});
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r.response() : rpc::v_internal::LogsListResponse{};
  }
  http::BufferedResponse download(const std::string& url, const std::string& query = "") {
    http::Request r;
    r.method = "GET";
    // The handler is given only the id, so the "/logs/" prefix of a listed url is stripped first.
    r.path = url.substr(std::string("/logs/").size());
    r.rawQuery = query;
    http::BufferedResponse w;
    server_(r, w);
    return w;
  }
  // Stores an arbitrary value under a fresh key of the link-id shape, with a 60-second expiry.
  // This feeds the handler path values that List would never produce.
  std::string link(const std::string& value) {
    std::string id = "00000000-0000-4000-8000-" + randomHex(6);
    auto conn = redis_.get();
    EXPECT_TRUE(conn->command({"SETEX", id, "60", value}).ok());
    return "/logs/" + id;
  }

  TempDir dir_;
  std::filesystem::path logs_;
  cache::RedisPool redis_{cache::RedisOptions{.address = redisAddress()}};
  services::v_internal::LogsService service_{redis_, (dir_.path() / "logs").string()};
  http::Handler server_ = server::handlers::logServer(redis_, (dir_.path() / "logs").string());
};

TEST_F(LogLinksTest, ListingGivesFilesInNameOrderWithFreshLinks) {
  auto first = list();
  std::vector<std::string> names;
  for (const auto& f : first.log_files()) names.push_back(f.name());
  EXPECT_THAT(names, ElementsAre("a.gz.old", "server-2026-01-01.log.gz", "server.log"));
  EXPECT_FALSE(first.log_files(0).viewable());  // ".gz" anywhere in the name
  EXPECT_FALSE(first.log_files(1).viewable());
  EXPECT_TRUE(first.log_files(2).viewable());
  // 18 is the byte count written in SetUp: "line one\n" and "line two\n" are 9 bytes each.
  EXPECT_EQ(first.log_files(2).size(), 18);

  auto second = list();
  // Each listing issues new ids, and the links from both listings still download.
  ASSERT_NE(first.log_files(2).url(), second.log_files(2).url());
  for (const auto& url : {first.log_files(2).url(), second.log_files(2).url()}) {
    auto w = download(url);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "line one\nline two\n");
    EXPECT_EQ(w.headers().get("Content-Disposition"), "attachment; filename=server.log");
  }
  auto conn = redis_.get();
  // substr(6) drops "/logs/" to leave the Redis key. The expected TTL sits just under 600 seconds,
  // with slack for the time the test has taken.
  auto ttl = conn->command({"TTL", first.log_files(2).url().substr(6)});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, 590);
  EXPECT_LE(ttl->integer, 600);

  // A caller with role 100 is refused with failed_precondition instead of getting a listing.
  auto refused = service_.List(as(100), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error()->code(), "failed_precondition");
  EXPECT_EQ(refused.error()->msg(), "Unauthorized");
}

TEST_F(LogLinksTest, DownloadsAndRefusals) {
  std::string url = list().log_files(2).url();
  struct Case {
    std::string query;
    bool disposition;
  };
  // Only the exact string "view=true" leaves out Content-Disposition. Other casings, other values
  // and a missing query all make the file an attachment.
  for (const Case& c :
       {Case{"view=true", false}, Case{"view=TRUE", true}, Case{"view=1", true}, Case{"", true}}) {
    auto w = download(url, c.query);
    EXPECT_EQ(w.status(), 200) << c.query;
    EXPECT_EQ(w.headers().has("Content-Disposition"), c.disposition) << c.query;
  }

  struct Refusal {
    std::string url;
    int status;
  };
  const Refusal refusals[] = {
      {"/logs/00000000-0000-4000-8000-000000000000", 400},  // no entry
      {"/logs/", 400},
      {"/logs/ai_brisel_corvik:jobs:start_system", 400},  // not a link id: never looked up
      {link("../secret.txt"), 400},                       // values that would leave the directory
      {link("/etc/passwd"), 400},
      {link(".."), 400},
      {link("aws/images"), 400},
      {link("aws"), 400},  // a directory
      {link("gone.log"), 400},
  };
  // Every refusal also has an empty body, so no part of any file leaks through an error.
  for (const Refusal& r : refusals) {
    auto w = download(r.url);
    EXPECT_EQ(w.status(), r.status) << r.url;
    EXPECT_TRUE(w.body().empty()) << r.url;
  }

  // A Redis that cannot be reached is a server failure.
  cache::RedisPool down{cache::RedisOptions{.address = "127.0.0.1:1"}};
  // Nothing listens on loopback port 1, so the Redis lookup itself fails.
  http::Handler broken = server::handlers::logServer(down, logs_.string());
  http::Request r;
  r.method = "GET";
  r.path = "00000000-0000-4000-8000-000000000000";
  http::BufferedResponse w;
  broken(r, w);
  EXPECT_EQ(w.status(), 500);
}

// A log directory that does not exist fails the listing as internal rather than returning an empty
// list.
TEST_F(LogLinksTest, UnreadableDirectoryFailsTheListing) {
  services::v_internal::LogsService missing{redis_, (dir_.path() / "nope").string()};
  LogCapture logs;
  auto r = missing.List(as(1000), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->code(), "internal");
  EXPECT_TRUE(logs.contains("Cannot read log dir"));
}

}  // namespace
}  // namespace corvik::testing
