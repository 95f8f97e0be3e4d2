/*
 * Tests of the job-argument lookups. findFromJob reads a text argument from a job, calls a finder
 * with it, and turns a missing argument, a finder error or an absent row into distinct failures;
 * handleReadError then classifies each as done or retried. MapFinder and LoginFinder mimic
 * data-access finders over std::map, failing on demand, and MapFinder also counts its calls, so
 * each path is reached without a database. Further tests cover the log message of each lookup
 * kind, the owner's Azure id carried by system lookups, and the email-job variant.
 */
#include "internal/bg/lookups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "tests/support/test_env.h"

namespace corvik::bg {
namespace {

using ::testing::HasSubstr;

struct Rec {
  std::string Id;
  std::string Owner;
};
struct Login {
  std::string AzureId;
};

// Finders of the data-access objects' shape over a map; `broken` makes every call fail.
struct MapFinder {
  std::map<std::string, Rec> rows;
  bool broken = false;
  // Mutable because FindById is const; the count shows whether a lookup reached the finder at all.
  mutable int calls = 0;
  Result<std::optional<Rec>> FindById(const std::string& id) const {
    ++calls;
    if (broken) return fail("connection refused");
    auto it = rows.find(id);
    // An absent key is a successful empty optional, not an error; the lookup is what turns it into
    // not-found.
    if (it == rows.end()) return std::optional<Rec>();
    return std::optional<Rec>(it->second);
  }
};
struct LoginFinder {
  std::map<std::string, Login> rows;
  bool broken = false;
  Result<std::optional<Login>> FindByUserId(const std::string& userId) const {
    if (broken) return fail("login data unreadable");
    auto it = rows.find(userId);
    if (it == rows.end()) return std::optional<Login>();
    return std::optional<Login>(it->second);
  }
};

// The name and id are fixed; `args` may be nullopt to model a job without any arguments.
work::Job jobWith(std::optional<work::Q> args) {
  work::Job job;
  job.name = "start_system";
  job.id = "0123456789abcdef01234567";
  job.args = std::move(args);
  return job;
}

TEST(LookupsTest, ArgumentsFindersAndHandlerResults) {
  // One row, s1 owned by u1; the cases look up s1, s9 or nothing.
  MapFinder systems{{{"s1", Rec{"s1", "u1"}}}};
  struct Case {
    const char* what;
    std::optional<work::Q> args;
    bool broken;
    bool found;
    bool done;              // handleReadError gives success
    const char* errorText;  // part of the failure's text
  };
  // A missing row counts as done, so it is not retried. A finder error and every argument problem
  // are not done.
  const Case cases[] = {
      {"found", work::Q{{"systemId", "s1"}}, false, true, true, ""},
      {"gone", work::Q{{"systemId", "s9"}}, false, false, true,
       "system with id s9 cannot be found"},
      {"finder fails", work::Q{{"systemId", "s1"}}, true, false, false, "connection refused"},
      {"no args", std::nullopt, false, false, false, "argument systemId is missing or not text"},
      {"missing key", work::Q{{"userId", "u1"}}, false, false, false, "missing or not text"},
      {"not text", work::Q{{"systemId", int64_t{5}}}, false, false, false, "missing or not text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    systems.broken = c.broken;
    // The call count is reset per case, so the argument cases can prove the finder was never
    // reached.
    systems.calls = 0;
    auto job = jobWith(c.args);
    auto r = findFromJob(job, "systemId", systems, kSystemLookup);
    ASSERT_EQ(r.ok(), c.found);
    if (c.found) {
      EXPECT_EQ(r->Owner, "u1");
      continue;
    }
    EXPECT_THAT(r.error().text(), HasSubstr(c.errorText));
    // `done` says whether handleReadError turns the failure into success, ending the job instead
    // of retrying it.
    EXPECT_EQ(handleReadError(r.error()).ok(), c.done);
    // An argument failure never reaches the finder.
    if (std::string_view(c.errorText).find("argument") != std::string_view::npos ||
        std::string_view(c.errorText).find("missing") != std::string_view::npos) {
      EXPECT_EQ(systems.calls, 0);
    }
  }
}

TEST(LookupsTest, NotFoundIsLoggedWithTheKindsMessage) {
  corvik::testing::LogCapture cap;
  MapFinder none;
  auto sys = jobWith(work::Q{{"systemId", "s7"}});
  // An empty finder makes each lookup kind fail with not-found.
  EXPECT_FALSE(findFromJob(sys, "systemId", none, kSystemLookup).ok());
  auto img = jobWith(work::Q{{"imageId", "i7"}});
  auto image = getImageFromJob(img, none);
  ASSERT_FALSE(image.ok());
  EXPECT_TRUE(isObjectNotFound(image.error()));
  auto usr = jobWith(work::Q{{"userId", "u7"}});
  EXPECT_FALSE(getUserFromJob(usr, none).ok());
  std::string log = cap.text();
  // System and user lookups log a fixed message naming their kind, while the image lookup logs the
  // not-found text as its message.
  EXPECT_THAT(log, HasSubstr("\"message\":\"Cannot find system\""));
  EXPECT_THAT(log, HasSubstr("\"message\":\"image with id i7 cannot be found\""));
  EXPECT_THAT(log, HasSubstr("\"message\":\"Cannot find user\""));
  EXPECT_THAT(log, HasSubstr("user with id u7 cannot be found"));
}

TEST(LookupsTest, SystemLookupCarriesTheOwnersAzureId) {
  // u2 has no login row, so s2's lookup succeeds with an empty principalId.
  MapFinder systems{{{"s1", Rec{"s1", "u1"}}, {"s2", Rec{"s2", "u2"}}}};
  LoginFinder logins{{{"u1", Login{"aad-object-1"}}}};
  auto withLogin = jobWith(work::Q{{"systemId", "s1"}});
  auto a = getSystemFromJob(withLogin, systems, logins);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->principalId, "aad-object-1");
  EXPECT_EQ(a->system.Id, "s1");

  auto otherMethod = jobWith(work::Q{{"systemId", "s2"}});
  auto b = getSystemFromJob(otherMethod, systems, logins);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->principalId, "");

  // A failing login read fails the whole system lookup, and handleReadError keeps it for a retry.
  logins.broken = true;
  auto c = getSystemFromJob(withLogin, systems, logins);
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(handleReadError(c.error()).ok());  // retried
}

TEST(LookupsTest, EmailJobArgumentGoesThroughTheAccessor) {
  corvik::testing::LogCapture cap;
  MapFinder systems{{{"s1", Rec{"s1", "u1"}}}};
  auto good = jobWith(work::Q{{"systemId", "s1"}, {"notificationType", int64_t{100}}});
  EXPECT_TRUE(getSystemFromEmailJob(good, systems).ok());
  // Without systemId the email lookup fails, is not treated as done, and logs why.
  auto bad = jobWith(work::Q{{"notificationType", int64_t{100}}});
  auto r = getSystemFromEmailJob(bad, systems);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(handleReadError(r.error()).ok());
  EXPECT_TRUE(cap.contains("Cannot get system id from job args"));
}

}  // namespace
}  // namespace corvik::bg
