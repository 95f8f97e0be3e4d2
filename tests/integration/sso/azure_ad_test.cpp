/*
 * Tests the Azure AD sign-in. Given an access token, it reads the user's profile from Graph at
 * /v1.0/me, then that user's app role assignments at /beta/users/<id>/appRoleAssignments, and
 * yields role 1000 or 100. A local fake server stands in for Graph, and `GraphFake` answers with
 * data only for the bearer token "good". The fixture points the options at the fake and sets a
 * fixed application object id and administrator role id. A refusal from Graph counts as wrong
 * credentials; empty tokens, undecodable answers, missing ids, unreachable and slow servers fail
 * without that mark.
 */
#include "internal/auth/sso/azure_ad.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/directory/ldap_directory.h"
#include "tests/support/fake_http.h"
#include "tests/support/test_env.h"

namespace corvik::auth::sso {
namespace {

using nlohmann::json;
using testing::FakeHttp;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::LogCapture;

constexpr const char* kApp = "app-object-1";
constexpr const char* kAdminRole = "role-admin-1";

// Graph as the sign-in sees it: the profile and the role assignments of whoever holds "good".
class GraphFake {
 public:
  json profile = {{"id", "obj-1"},
                  {"displayName", "Jane Roe"},
                  {"userPrincipalName", "jane@corp.example"},
                  {"mail", "jane.roe@example.org"},
                  {"jobTitle", "ignored"}};
  json assignments = {{"value", json::array()}};

  // The token check comes first, so a wrong token gets 401 on any path; unknown paths with the
  // right token get 404.
  FakeResponse answer(const FakeRequest& r) const {
    if (!r.hasHeader("Authorization: Bearer good")) {
      return {.status = 401, .body = R"({"error":{"code":"InvalidAuthenticationToken"}})"};
    }
    if (r.target == "/v1.0/me") return {.status = 200, .body = profile.dump()};
    // Matches any user id, so the assignments answered do not depend on the id the profile gave.
    if (r.target.rfind("/beta/users/", 0) == 0) return {.status = 200, .body = assignments.dump()};
    return {.status = 404, .body = "{}"};
  }
};

class AzureADTest : public ::testing::Test {
 protected:
  // The initial handler reads graph_ through `this`; tests that need other data install a new
  // handler with setGraph instead of editing graph_.
  AzureADTest() : server_([this](const FakeRequest& r) { return graph_.answer(r); }) {
    opts_.graphUrl = server_.url();
    opts_.enterpriseApplicationObjectId = kApp;
    opts_.adminRoleId = kAdminRole;
  }
  // The fake reads `graph_` on its own thread; change it only through here.
  void setGraph(const GraphFake& g) {
    // Captures a copy of `g`, so later edits to the caller's GraphFake never reach the server
    // thread.
    server_.setHandler([g](const FakeRequest& r) { return g.answer(r); });
  }

  GraphFake graph_;
  FakeHttp server_;
  AzureADOptions opts_;
};

json assignment(const std::string& resource, const std::string& role) {
  return {{"id", "x"}, {"appRoleId", role}, {"resourceId", resource}};
}

TEST_F(AzureADTest, ProfileAndRoleFromGraph) {
  auto id = validateAzureToken(opts_, "good");
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(id->profile.Id, "obj-1");
  EXPECT_EQ(id->profile.DisplayName, "Jane Roe");
  EXPECT_EQ(id->profile.UserPrincipalName, "jane@corp.example");
  EXPECT_EQ(id->profile.Mail, "jane.roe@example.org");
  // The fixture's assignment list is empty, which gives the ordinary role 100.
  EXPECT_EQ(id->role, 100);
  // Exactly two requests, profile first, and the bearer token is passed on the second as well.
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1.0/me");
  EXPECT_EQ(reqs[1].target, "/beta/users/obj-1/appRoleAssignments");
  EXPECT_TRUE(reqs[1].hasHeader("Authorization: Bearer good"));
}

TEST_F(AzureADTest, AssignmentsDecideTheRole) {
  struct Case {
    const char* name;
    json value;
    int role;
  };
  // Lists by json::array: a braced list of one json value is a copy of it for one compiler and a
  // list of it for another.
  const std::vector<Case> cases = {
      {"administrator role on the application", json::array({assignment(kApp, kAdminRole)}), 1000},
      {"among other assignments",
       json::array({assignment("other", "r"), assignment(kApp, kAdminRole)}),
       1000},
      {"administrator role on another resource",
       json::array({assignment("other-app", kAdminRole)}),
       100},
      {"another role on the application", json::array({assignment(kApp, "role-reader")}), 100},
      {"the two halves in different assignments",
       json::array({assignment(kApp, "role-reader"), assignment("other-app", kAdminRole)}),
       100},
      {"ids differing in case", json::array({assignment("APP-OBJECT-1", "ROLE-ADMIN-1")}), 100},
      {"no assignment", json::array(), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFake g;
    g.assignments = {{"value", c.value}};
    setGraph(g);
    auto id = validateAzureToken(opts_, "good");
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_EQ(id->role, c.role);
  }
}

TEST_F(AzureADTest, UnsetAdministratorSettingsNeverGrantAdministrator) {
  GraphFake g;
  g.assignments = {{"value", json::array({json::object()})}};  // an assignment without ids
  setGraph(g);
  // With both settings empty, an assignment without either id must not count as a match of two
  // empty values.
  opts_.enterpriseApplicationObjectId.clear();
  opts_.adminRoleId.clear();
  auto id = validateAzureToken(opts_, "good");
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(id->role, 100);
}

TEST_F(AzureADTest, EmptyTokenSendsNothing) {
  auto id = validateAzureToken(opts_, "");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().text(), "AzureAD access token not provided");
  EXPECT_FALSE(isWrongCredentials(id.error()));
  // The empty token fails before any request reaches Graph, and it is not marked as wrong
  // credentials.
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(AzureADTest, RefusedTokenIsWrongCredentials) {
  LogCapture log;
  auto id = validateAzureToken(opts_, "expired-token");
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(isWrongCredentials(id.error()));
  EXPECT_EQ(id.error().text(), "Response status not OK, was 401");
  // The response body is logged as escaped JSON and the status as a quoted text, while the token
  // itself never appears in the log.
  EXPECT_TRUE(
      log.contains("Response: {\\\"error\\\":{\\\"code\\\":\\\"InvalidAuthenticationToken\\\"}}"))
      << log.text();
  EXPECT_TRUE(log.contains("\"Response: 401\""));
  EXPECT_FALSE(log.contains("expired-token")) << "the token stays out of the log";
  // The 401 on the profile ends the flow after a single request.
  EXPECT_EQ(server_.count(), 1u);
}

TEST_F(AzureADTest, RefusedAssignmentsAreWrongCredentials) {
  // Only the /beta/ path is refused, so this checks that a refusal of the second request is also
  // wrong credentials.
  server_.setHandler([g = graph_](const FakeRequest& r) {
    if (r.target.rfind("/beta/", 0) == 0) return FakeResponse{.status = 403, .body = "{}"};
    return g.answer(r);
  });
  auto id = validateAzureToken(opts_, "good");
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(isWrongCredentials(id.error()));
  EXPECT_EQ(id.error().text(), "Response status not OK, was 403");
}

TEST_F(AzureADTest, ProfileIdIsOnePathSegment) {
  GraphFake g;
  // An id with slashes, a query, a fragment, a space and a percent sign; the expected target shows
  // each of these percent-encoded inside a single path segment.
  g.profile["id"] = "../../v1.0/users?$top=999#x y%";
  setGraph(g);
  auto id = validateAzureToken(opts_, "good");
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(id->profile.Id, "../../v1.0/users?$top=999#x y%");
  EXPECT_EQ(server_.requests().at(1).target,
            "/beta/users/..%2F..%2Fv1.0%2Fusers%3F%24top%3D999%23x%20y%25/appRoleAssignments");
}

TEST_F(AzureADTest, ProfileWithoutIdIsRefusedBeforeTheRoleRequest) {
  GraphFake g;
  g.profile.erase("id");
  setGraph(g);
  auto id = validateAzureToken(opts_, "good");
  ASSERT_FALSE(id.ok());
  EXPECT_FALSE(isWrongCredentials(id.error()));
  // Only the profile request is sent, and the failure is not marked as wrong credentials.
  EXPECT_EQ(server_.count(), 1u);
}

TEST_F(AzureADTest, UndecodableAnswersFailPlainly) {
  struct Case {
    const char* name;
    std::string profile;
    std::string assignments;
  };
  const std::vector<Case> cases = {
      {"profile not JSON", "<html>", "{}"},
      {"profile a list", "[]", "{}"},
      {"display name a number", R"({"id":"o","displayName":5})", "{}"},
      {"assignments not a list", R"({"id":"o"})", R"({"value":{}})"},
      {"assignment ids not texts", R"({"id":"o"})", R"({"value":[{"appRoleId":1}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any target other than /v1.0/me gets the assignments body, so each case breaks only the
    // document it names.
    server_.setHandler([c](const FakeRequest& r) {
      return FakeResponse{.status = 200,
                          .body = r.target == "/v1.0/me" ? c.profile : c.assignments};
    });
    auto id = validateAzureToken(opts_, "good");
    ASSERT_FALSE(id.ok());
    EXPECT_FALSE(isWrongCredentials(id.error()));
  }
}

TEST(GraphDocuments, PropertiesMatchWithoutRegardToCase) {
  auto p = decodeGraphProfile(
      R"({"ID":"o-2","DisplayName":"Max","USERPRINCIPALNAME":"max@corp.example","mail":null})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Id, "o-2");
  EXPECT_EQ(p->DisplayName, "Max");
  EXPECT_EQ(p->UserPrincipalName, "max@corp.example");
  // A null mail decodes as an empty text rather than failing.
  EXPECT_EQ(p->Mail, "");
  EXPECT_EQ(azureEmail(*p), "max@corp.example") << "without mail the principal name is the email";
  EXPECT_EQ(azureEmail({.UserPrincipalName = "u@corp", .Mail = "m@corp"}), "m@corp");

  // An exact match wins over one that differs only in case.
  auto both = decodeGraphProfile(R"({"Mail":"upper@x","mail":"exact@x"})");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->Mail, "exact@x");

  auto a = decodeAppRoleAssignments(
      R"({"@odata.nextLink":"https://next","Value":[{"APPROLEID":"r","resourceid":"s"}]})");
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].appRoleId, "r");
  EXPECT_EQ((*a)[0].resourceId, "s");
}

TEST(GraphTransport, UnreachableAndSlowGraphFailPlainly) {
  AzureADOptions opts;
  {
    // The server is destroyed at the end of this block, so nothing answers at its URL afterwards;
    // the failure is logged and not marked as wrong credentials.
    FakeHttp closed([](const FakeRequest&) { return FakeResponse{}; });
    opts.graphUrl = closed.url();
  }
  LogCapture log;
  auto down = validateAzureToken(opts, "good");
  ASSERT_FALSE(down.ok());
  EXPECT_FALSE(isWrongCredentials(down.error()));
  EXPECT_TRUE(log.contains("Cannot exec request"));

  FakeHttp slow([](const FakeRequest&) {
    return FakeResponse{
        .status = 200, .body = R"({"id":"o"})", .delay = std::chrono::milliseconds(3000)};
  });
  opts.graphUrl = slow.url();
  // A 200 ms timeout against a 3000 ms delay must end in kTimeout, again not marked as wrong
  // credentials.
  opts.timeout = std::chrono::milliseconds(200);
  auto late = validateAzureToken(opts, "good");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().is(ErrorCode::kTimeout)) << late.error().text();
  EXPECT_FALSE(isWrongCredentials(late.error()));
}

}  // namespace
}  // namespace corvik::auth::sso
