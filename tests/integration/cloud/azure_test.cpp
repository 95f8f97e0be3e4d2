/*
 * Runs the Azure operations against a fake token endpoint and a fake Resource Manager on loopback,
 * with a migrated database holding the system rows. FakeAzure gives a token only for the expected
 * credentials and answers Resource Manager requests from routes keyed by "METHOD /path". AzureTest
 * points the options at both fakes and keeps poll delays in milliseconds. It creates the owner,
 * instance type and image rows that every system row joins. Each test registers routes, calls one
 * operation on ops_, then checks the requests the fakes saw, the returned Status and the vm_status
 * and product_status columns.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/providers/azure/azure.h"
#include "tests/integration/cloud/fake_http.h"
#include "tests/integration/dao/dao_fixture.h"

namespace corvik::testing {
namespace {

using namespace corvik::azure;
using nlohmann::json;
using Route = std::function<HttpReply(const HttpRequest&)>;

// Path prefix of every machine in subscription sub-1 and group corvik-rg, the same values the
// fixture puts in the options; tests append the machine name and the action.
constexpr const char* kVm =
    "/subscriptions/sub-1/resourceGroups/corvik-rg/providers/Microsoft.Compute/virtualMachines/";

HttpReply jsonReply(int status, const json& body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  return {status, body.dump(), std::move(headers)};
}
// Resource Manager error shape with a code; several tests look for that code or the HTTP status in
// the returned error text.
HttpReply armError(int status, const std::string& code) {
  return jsonReply(status, {{"error", {{"code", code}, {"message", "it went wrong"}}}});
}
// Status entries keep the order given, so the sync test can show the result does not depend on
// whether the power or provisioning entry comes first.
HttpReply instanceView(const std::vector<std::string>& codes) {
  json statuses = json::array();
  for (const auto& c : codes) statuses.push_back({{"code", c}, {"level", "Info"}});
  return jsonReply(200, {{"statuses", statuses}});
}

// The token endpoint and Resource Manager on the loopback interface. The token is given only for
// the test's service principal and the Resource Manager scope, and Resource Manager answers only
// requests that carry it; the answers come from the test's routes ("METHOD /path").
class FakeAzure {
 public:
  // Keys compare against path(), which carries no query, so "POST .../start" matches however
  // api-version is passed; tests that care check r.target instead.
  std::map<std::string, Route> routes;
  // Compared with the client_secret form field; tests change the client's secret in options_, not
  // this one.
  std::string secret = "s3cret";

  // Both URLs end in '/', so accepted() and the options can append "operations/<name>" or resource
  // paths directly.
  std::string authorityUrl() const { return authority_.url() + "/"; }
  std::string armUrl() const { return arm_.url() + "/"; }
  std::vector<HttpRequest> armRequests() const { return arm_.requests(); }
  // Counts every request to the authority, refused ones included.
  size_t tokensGiven() const { return authority_.requests().size(); }
  // Counts over all requests since construction, so a fixture reused across loop cases must use
  // distinct routes to keep counts per case.
  size_t count(const std::string& route) const {
    size_t n = 0;
    for (const auto& r : arm_.requests()) n += r.method + " " + r.path() == route;
    return n;
  }
  // A route that answers with each reply in turn, the last one repeating.
  static Route inTurn(std::vector<HttpReply> replies) {
    // Held through shared pointers so every copy of the returned std::function advances the same
    // counter.
    auto shared = std::make_shared<std::vector<HttpReply>>(std::move(replies));
    auto next = std::make_shared<size_t>(0);
    return [shared, next](const HttpRequest&) {
      return (*shared)[std::min((*next)++, shared->size() - 1)];
    };
  }

 private:
  // Malformed requests get 400 before the secret is checked, so only a well-formed request with a
  // wrong secret yields invalid_client and its description.
  HttpReply token(const HttpRequest& r) {
    auto form = parseForm(r.body);
    // The scope must be the fake Resource Manager's URL plus "/.default", so the client has to
    // derive the scope from its resourceManager option.
    if (r.method != "POST" || r.path() != "/tenant-1/oauth2/v2.0/token" ||
        form["grant_type"] != "client_credentials" || form["client_id"] != "client-1" ||
        form["scope"] != arm_.url() + "/.default")
      return jsonReply(400, {{"error", "invalid_request"}});
    if (form["client_secret"] != secret)
      return jsonReply(401, {{"error", "invalid_client"},
                             {"error_description", "Invalid client secret provided."}});
    return jsonReply(200,
                     {{"access_token", "tok-123"}, {"expires_in", 3599}, {"token_type", "Bearer"}});
  }
  // The bearer check comes before route lookup, so no test route ever runs for a request without
  // the token.
  HttpReply resource(const HttpRequest& r) {
    if (r.header("Authorization") != "Bearer tok-123")
      return armError(401, "InvalidAuthenticationToken");
    auto it = routes.find(r.method + " " + r.path());
    // Unregistered paths answer 404; the disk and network interface tests rely on this for
    // machines they have no route for.
    if (it == routes.end()) return armError(404, "ResourceNotFound");
    return it->second(r);
  }

  // Declared after routes and secret so those exist before any handler can run, and destroyed
  // before them since members are destroyed in reverse order.
  FakeHttpServer authority_{[this](const HttpRequest& r) { return token(r); }};
  FakeHttpServer arm_{[this](const HttpRequest& r) { return resource(r); }};
};

class AzureTest : public DaoTest {
 protected:
  // Members initialise in declaration order, so options_ exists before ops_. The lambda returns
  // options_ by value on each call, so changes a test makes later, such as clientSecret or
  // azureWaitWithoutDeadline, reach the next operation.
  AzureTest()
      : systems_(db_, {}),
        instanceTypes_(db_),
        ops_([this] { return options_; }, systems_, instanceTypes_) {
    options_.arm.authorityHost = azure_.authorityUrl();
    options_.arm.resourceManager = azure_.armUrl();
    options_.arm.tenantId = "tenant-1";
    options_.arm.clientId = "client-1";
    options_.arm.clientSecret = "s3cret";
    options_.arm.subscriptionId = "sub-1";
    // Millisecond delays for the default poll and the three retries keep the polling tests fast.
    options_.arm.timings.azurePollDefault = std::chrono::milliseconds(1);
    options_.arm.timings.azurePollRetry = {
        std::chrono::milliseconds(1), std::chrono::milliseconds(2), std::chrono::milliseconds(3)};
    options_.resourceGroup = "corvik-rg";
    options_.location = "westeurope";
    owner_ = user("ada");
    // The fixture's insert gives this type the cloud identifier "Standard_D4s_v3-id".
    type_ = instanceType("Standard_D4s_v3", 0.2, 4, "azure");
    image_ = image("zul", "azure");
  }

  // Inserts a system named ds1 and, unless cloudId is nullopt, sets cloud_id. The default
  // "corvik-ds1" matches the kVm routes. The row is read back through SystemDao so the test passes
  // the same object the operations would load.
  dao::SystemDO system(std::optional<std::string> cloudId = "corvik-ds1") {
    std::string id =
        DaoTest::system({.owner = owner_, .instanceType = type_, .image = image_, .name = "ds1"});
    if (cloudId) exec("UPDATE systems SET cloud_id = $1 WHERE id = $2", {*cloudId, id});
    auto found = systems_.FindById(id);
    EXPECT_TRUE(found.ok() && *found);
    return **found;
  }
  // Both columns joined by a space, '-' for NULL; a started machine reads "399 200".
  std::string statuses(const std::string& id) {
    return one(
        "SELECT coalesce(vm_status::text, '-') || ' ' || coalesce(product_status::text, '-') "
        "FROM systems WHERE id = $1",
        {id});
  }
  // An accepted operation whose status is polled at /operations/<name>.
  HttpReply accepted(const std::string& name) {
    return {
        202,
        "",
        {{"Azure-AsyncOperation", azure_.armUrl() + "operations/" + name}, {"Retry-After", "0"}}};
  }
  static HttpReply opStatus(const std::string& status) {
    json body = {{"status", status}};
    // Only Failed carries an error body; the failure case expects its code in the returned text.
    if (status == "Failed")
      body["error"] = {{"code", "AllocationFailed"}, {"message", "no capacity"}};
    return jsonReply(200, body);
  }

  FakeAzure azure_;
  AzureOptions options_;
  dao::SystemDao systems_;
  dao::InstanceTypeDao instanceTypes_;
  AzureOperations ops_;
  std::string owner_, type_, image_;
};

// ---- Start, stop and the long-running operations --------------------------------------------

TEST_F(AzureTest, StartWaitsForTheOperationOverSeveralPolls) {
  auto s = system();
  // The action must carry api-version 2017-03-30 in the query string; a mismatch fails the
  // expectation but still answers.
  azure_.routes[std::string("POST ") + kVm + "corvik-ds1/start"] = [&](const HttpRequest& r) {
    EXPECT_NE(r.target.find("api-version=2017-03-30"), std::string::npos) << r.target;
    return accepted("op-start");
  };
  azure_.routes["GET /operations/op-start"] =
      FakeAzure::inTurn({opStatus("InProgress"), opStatus("InProgress"), opStatus("Succeeded")});
  Status st = ops_.StartSystem(cloud::Deadline::in(std::chrono::minutes(1)), s);
  ASSERT_TRUE(st.ok()) << st.error().text();
  // Two InProgress replies and one Succeeded: the wait stops at the first Succeeded, so exactly
  // three polls.
  EXPECT_EQ(azure_.count("GET /operations/op-start"), 3u);
  EXPECT_EQ(statuses(s.Id), "399 200");
}

TEST_F(AzureTest, OperationsThatFailOrCannotBeFollowedAreFailures) {
  struct Case {
    const char* name;
    std::vector<HttpReply> polls;
    const char* failure;  // empty: success
    size_t pollCount;
  } cases[] = {
      {"ends as failed",
       {opStatus("InProgress"), opStatus("Failed")},
       "ended as Failed: Code=\"AllocationFailed\"",
       2},
      {"ends as canceled", {opStatus("Canceled")}, "ended as Canceled", 1},
      // Three failed polls are retried, the fourth ends the wait.
      {"polls fail three times",
       {armError(500, "InternalError"), armError(503, "x"), armError(429, "TooManyRequests"),
        opStatus("Succeeded")},
       "",
       4},
      {"polls fail four times",
       {armError(500, "InternalError")},
       "polling the operation failed",
       4},
      {"operation vanished", {armError(404, "NotFound")}, "StatusCode=404", 1},
  };
  // Each case gets its own operation name because count() sees requests from earlier cases too.
  int n = 0;
  for (const auto& c : cases) {
    auto s = system();
    std::string op = "op" + std::to_string(n++);
    // Captures op by reference; the route is replaced each iteration before StopSystem runs, so it
    // always answers with the current name.
    azure_.routes[std::string("POST ") + kVm + "corvik-ds1/deallocate"] = [&](const HttpRequest&) {
      return accepted(op);
    };
    azure_.routes["GET /operations/" + op] = FakeAzure::inTurn(c.polls);
    // The failure path syncs from this view; a running machine stores 399.
    azure_.routes[std::string("GET ") + kVm + "corvik-ds1/instanceView"] = [](const HttpRequest&) {
      return instanceView({"ProvisioningState/succeeded", "PowerState/running"});
    };
    Status st = ops_.StopSystem(cloud::Deadline::in(std::chrono::minutes(1)), s);
    // An empty failure string marks a case that must succeed.
    if (*c.failure) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_NE(st.error().text().find(c.failure), std::string::npos) << st.error().text();
      // The error path stores the state it reads.
      EXPECT_EQ(statuses(s.Id), "399 400") << c.name;
    } else {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().text();
      EXPECT_EQ(statuses(s.Id), "499 400");
    }
    EXPECT_EQ(azure_.count("GET /operations/" + op), c.pollCount) << c.name;
  }
}

TEST_F(AzureTest, WaitsEndAtTheDeadlineAndFollowOnlyResourceManagerAddresses) {
  auto s = system();
  azure_.routes[std::string("POST ") + kVm + "corvik-ds1/start"] = [&](const HttpRequest&) {
    return accepted("slow");
  };
  azure_.routes["GET /operations/slow"] = [](const HttpRequest&) { return opStatus("InProgress"); };
  // InProgress forever with a 150 ms deadline must end as kTimeout, not as a generic failure.
  Status st = ops_.StartSystem(cloud::Deadline::in(std::chrono::milliseconds(150)), s);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrorCode::kTimeout)) << st.error().text();

  // Without a deadline of the caller the wait has its own limit.
  options_.arm.timings.azureWaitWithoutDeadline = std::chrono::milliseconds(100);
  st = ops_.StartSystem(cloud::Deadline::none(), s);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrorCode::kTimeout)) << st.error().text();
  EXPECT_NE(st.error().text().find("did not complete in time"), std::string::npos)
      << st.error().text();

  // An operation address on another host never gets the token.
  FakeHttpServer elsewhere([](const HttpRequest&) { return opStatus("Succeeded"); });
  azure_.routes[std::string("POST ") + kVm + "corvik-ds1/start"] = [&](const HttpRequest&) {
    return HttpReply{202, "", {{"Azure-AsyncOperation", elsewhere.url() + "/operations/x"}}};
  };
  st = ops_.StartSystem(cloud::Deadline::none(), s);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("refusing to poll"), std::string::npos);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(AzureTest, ATokenThatIsRefusedStopsBeforeResourceManager) {
  auto s = system();
  // The token endpoint then answers 401 invalid_client, whose description the error must carry.
  options_.arm.clientSecret = "wrong";
  testing::LogCapture capture;
  Status st = ops_.StartSystem(cloud::Deadline::none(), s);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("Invalid client secret provided."), std::string::npos);
  // No Resource Manager request at all: the call stops once the token is refused.
  EXPECT_TRUE(azure_.armRequests().empty());
  // The secret itself is never written to the log.
  EXPECT_FALSE(capture.contains("wrong"));
  // The sync of the error path stores -1000 and reports no failure of its own.
  EXPECT_EQ(statuses(s.Id), "-1000 100");
  // A direct sync with the bad secret also returns an unknown status without an error.
  auto r = ops_.SyncVMStatus(cloud::Deadline::none(), s);
  EXPECT_EQ(r.status, dao::VMStatusUnknown);
  EXPECT_FALSE(r.error);
}

// ---- State ---------------------------------------------------------------------------------

TEST_F(AzureTest, SyncTakesThePowerStateFirstThenTheProvisioningState) {
  struct Case {
    HttpReply answer;
    int32_t want;
    const char* logged;
  } cases[] = {
      {instanceView({"ProvisioningState/succeeded", "PowerState/deallocated"}), 499,
       "System status is PowerState/deallocated"},
      {instanceView({"PowerState/deallocated", "ProvisioningState/succeeded"}), 499, ""},
      {instanceView({"PowerState/running"}), 399, ""},
      {instanceView({"PowerState/starting"}), 300, ""},
      {instanceView({"PowerState/deallocating"}), 400, ""},
      {instanceView({"ProvisioningState/creating"}), 200, ""},
      {instanceView({"ProvisioningState/deleting"}), -100, ""},
      {instanceView({"ProvisioningState/succeeded"}), 399, ""},
      {instanceView({"ProvisioningState/succeeded", "PowerState/stopped"}), -1000,
       "unknown azure status code PowerState/stopped"},
      {instanceView({"OSState/generalized"}), -1000,
       "PowerState nor ProvisioningState was returned"},
      {jsonReply(200, json::object()), -1000, "Cannot sync VM state"},
      {armError(404, "ResourceNotFound"), -199,
       "System does not exist in cloud, treating as terminated"},
      {armError(500, "InternalError"), -1000, "Cannot get InstanceView"},
  };
  // Each case gets a fresh system row; the route captures c by reference and is replaced before
  // each sync.
  for (const auto& c : cases) {
    auto s = system();
    azure_.routes[std::string("GET ") + kVm + "corvik-ds1/instanceView"] = [&](const HttpRequest&) {
      return c.answer;
    };
    testing::LogCapture capture;
    auto r = ops_.SyncVMStatus(cloud::Deadline::none(), s);
    EXPECT_EQ(r.status, c.want) << c.answer.body;
    // A failed query is stored as -1000 and is no failure of the sync.
    EXPECT_FALSE(r.error) << c.answer.body;
    // The stored column always equals the returned status, including for failed queries.
    EXPECT_EQ(one("SELECT vm_status FROM systems WHERE id = $1", {s.Id}), std::to_string(c.want));
    EXPECT_TRUE(capture.contains("Syncing VM state"));
    if (*c.logged) {
      EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
    }
  }
}

// With no cloud_id the name is "corvik-" plus the system name and is stored; an existing cloud_id
// is returned unchanged. Neither case calls Resource Manager.
TEST_F(AzureTest, EnsureCloudIdNamesTheMachine) {
  auto unnamed = system(std::nullopt);
  EXPECT_EQ(ops_.EnsureCloudId(unnamed).valueOr(std::nullopt), "corvik-ds1");
  EXPECT_EQ(one("SELECT cloud_id FROM systems WHERE id = $1", {unnamed.Id}), "corvik-ds1");
  auto named = system("corvik-older-name");
  EXPECT_EQ(ops_.EnsureCloudId(named).valueOr(std::nullopt), "corvik-older-name");
  EXPECT_TRUE(azure_.armRequests().empty());
}

// ---- Resize, images, disks, addresses -------------------------------------------------------

TEST_F(AzureTest, ScaleSendsOnlyLocationAndSizeToTheMachineNamedAfterTheSystem) {
  // The cloud_id differs from "corvik-ds1" on purpose: the PUT must still target the machine named
  // after the system.
  auto s = system("corvik-other");
  s.NewInstanceType = instanceType("Standard_E8s_v3", 0.5, 8, "azure");
  json sent;
  azure_.routes[std::string("PUT ") + kVm + "corvik-ds1"] = [&](const HttpRequest& r) {
    sent = json::parse(r.body);
    return jsonReply(200, {{"properties", {{"provisioningState", "Updating"}}}});
  };
  // One Updating and one Succeeded reply, so exactly two GETs prove the wait stops at Succeeded.
  azure_.routes[std::string("GET ") + kVm + "corvik-ds1"] =
      FakeAzure::inTurn({jsonReply(200, {{"properties", {{"provisioningState", "Updating"}}}}),
                         jsonReply(200, {{"properties", {{"provisioningState", "Succeeded"}}}})});
  Status st = ops_.ScaleSystem(cloud::Deadline::none(), s);
  ASSERT_TRUE(st.ok()) << st.error().text();
  // vmSize is the instance type's cloud identifier ("Standard_E8s_v3-id"), and nothing but
  // location and size is sent.
  EXPECT_EQ(sent,
            json({{"location", "westeurope"},
                  {"properties", {{"hardwareProfile", {{"vmSize", "Standard_E8s_v3-id"}}}}}}));
  EXPECT_EQ(azure_.count(std::string("GET ") + kVm + "corvik-ds1"), 2u);
}

TEST_F(AzureTest, DeleteImageDeletesTheLastSegmentInTheConfiguredGroup) {
  dao::ImageDO image;
  image.Id = "img-7";
  image.Cloud = "azure";
  // The identifier names other-rg, but the delete goes to corvik-rg: only its last segment, zul-7,
  // is used.
  image.CloudIdentifier =
      "/subscriptions/sub-1/resourceGroups/other-rg/providers/Microsoft.Compute/images/zul-7";
  const std::string route =
      "DELETE "
      "/subscriptions/sub-1/resourceGroups/corvik-rg/providers/Microsoft.Compute/images/zul-7";
  azure_.routes[route] = [&](const HttpRequest&) {
    return HttpReply{
        202, "", {{"Location", azure_.armUrl() + "operations/img"}, {"Retry-After", "0"}}};
  };
  // Polled through the Location header: a 202 keeps waiting, the 200 ends it, hence two polls.
  azure_.routes["GET /operations/img"] = FakeAzure::inTurn({{202, ""}, {200, ""}});
  Status st = ops_.DeleteImage(cloud::Deadline::none(), image);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(azure_.count("GET /operations/img"), 2u);

  // A 409 on the delete itself makes the operation fail and log the image id as a field.
  azure_.routes[route] = [](const HttpRequest&) { return armError(409, "Conflict"); };
  testing::LogCapture capture;
  st = ops_.DeleteImage(cloud::Deadline::none(), image);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(capture.contains("Cannot get future for delete operation"));
  EXPECT_TRUE(capture.contains("\"azureImageId\":\"img-7\""));
}

TEST_F(AzureTest, DeleteDiskRemovesTheOsDisk) {
  auto s = system();
  // The OS disk name is the cloud_id plus "-osdisk1"; a 204 counts as success.
  azure_.routes
      ["DELETE /subscriptions/sub-1/resourceGroups/corvik-rg/providers/"
       "Microsoft.Compute/disks/corvik-ds1-osdisk1"] = [](const HttpRequest&) {
    return HttpReply{204, ""};
  };
  EXPECT_TRUE(ops_.DeleteDisk(cloud::Deadline::none(), s).ok());
  auto other = system("corvik-gone");
  // No route for corvik-gone, so the fake answers 404 and the delete fails.
  EXPECT_FALSE(ops_.DeleteDisk(cloud::Deadline::none(), other).ok());
}

TEST_F(AzureTest, DisassociateClearsEveryPublicAddressAndKeepsTheRest) {
  auto s = system();
  // The interface name is the cloud_id plus "-nic".
  const std::string nic =
      "/subscriptions/sub-1/resourceGroups/corvik-rg/providers/"
      "Microsoft.Network/networkInterfaces/corvik-ds1-nic";
  json read = {{"name", "corvik-ds1-nic"},
               {"etag", "W/\"1\""},
               {"location", "westeurope"},
               {"properties",
                {{"ipConfigurations",
                  {{{"name", "primary"},
                    {"properties",
                     {{"privateIPAddress", "10.0.0.4"}, {"publicIPAddress", {{"id", "/pip/1"}}}}}},
                   {{"name", "secondary"}, {"properties", {{"privateIPAddress", "10.0.0.5"}}}}}}}}};
  json sent;
  // Captures read by reference, so reassigning read below changes what later GETs return.
  azure_.routes["GET " + nic] = [&](const HttpRequest& r) {
    EXPECT_NE(r.target.find("api-version=2017-10-01"), std::string::npos);
    return jsonReply(200, read);
  };
  azure_.routes["PUT " + nic] = [&](const HttpRequest& r) {
    sent = json::parse(r.body);
    return accepted("nic");
  };
  azure_.routes["GET /operations/nic"] = [](const HttpRequest&) { return opStatus("Succeeded"); };
  ASSERT_TRUE(ops_.DisassociateNetworkInterface(cloud::Deadline::none(), s).ok());
  json want = read;
  // The PUT must be the read document minus the primary configuration's publicIPAddress, keeping
  // etag, location and the secondary configuration.
  want["properties"]["ipConfigurations"][0]["properties"].erase("publicIPAddress");
  EXPECT_EQ(sent, want);

  // No IP configurations: nothing to send.
  read = {{"name", "corvik-ds1-nic"}, {"properties", json::object()}};
  // Reset so that any PUT in the next call would show.
  sent = nullptr;
  ASSERT_TRUE(ops_.DisassociateNetworkInterface(cloud::Deadline::none(), s).ok());
  EXPECT_TRUE(sent.is_null());

  // The interface is gone: a warning, and the destroy goes on.
  azure_.routes.erase("GET " + nic);
  testing::LogCapture capture;
  ASSERT_TRUE(ops_.DisassociateNetworkInterface(cloud::Deadline::none(), s).ok());
  EXPECT_TRUE(
      capture.contains("Cannot find network interface, therefore cannot disassociate Public IP"));
  EXPECT_TRUE(capture.contains("\"level\":\"warn\""));
}

}  // namespace
}  // namespace corvik::testing
