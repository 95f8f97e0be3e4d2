/*
 * Tests AWS operations against an EC2 fake that runs over loopback HTTP and against a database
 * fixture. FakeEc2 rejects any request whose Signature V4 or API version is wrong. It records the
 * form parameters of each accepted request and answers from handlers that the test installs per
 * action. AwsTest connects AwsOperations to that fake, to the system and instance-type DAOs, and
 * to a Terraform driver whose cloud id answer each test sets. A typical test creates a system row,
 * installs handlers and runs one operation. It then checks the returned status, the order of the
 * recorded actions and the stored statuses.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "internal/providers/aws/aws.h"
#include "tests/integration/cloud/fake_http.h"
#include "tests/integration/dao/dao_fixture.h"

namespace corvik::testing {
namespace {

using namespace corvik::aws;
using ActionHandler = std::function<HttpReply(std::map<std::string, std::string>&)>;

// The fake checks every signature against these credentials, so a client that signs with any other
// secret gets SignatureDoesNotMatch.
const Credentials kCredentials{"AKIDFAKEFORTESTS", "fake/secret+key", ""};

// Builds an EC2-style XML error body, so the client under test sees a typed API error code such as
// InvalidInstanceID.NotFound.
std::string ec2Error(const std::string& code, const std::string& message = "no") {
  return "<?xml version=\"1.0\"?><Response><Errors><Error><Code>" + code + "</Code><Message>" +
         message + "</Message></Error></Errors><RequestID>r-1</RequestID></Response>";
}
HttpReply errorReply(int status, const std::string& code) {
  return {status, ec2Error(code)};
}

// A DescribeInstances answer: one reservation per list, one instance per (code, name).
std::string describeInstances(const std::vector<std::vector<std::pair<int, std::string>>>& rs) {
  std::string out =
      "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
      "<reservationSet>";
  for (const auto& r : rs) {
    out += "<item><reservationId>r-1</reservationId><instancesSet>";
    for (const auto& [code, name] : r) {
      out += "<item><instanceId>i-1</instanceId><instanceState><code>" + std::to_string(code) +
             "</code><name>" + name + "</name></instanceState></item>";
    }
    out += "</instancesSet></item>";
  }
  return out + "</reservationSet></DescribeInstancesResponse>";
}
HttpReply instanceIn(int code, const std::string& name) {
  return {200, describeInstances({{{code, name}}})};
}
// A minimal success body for any action. The tests here check only the action name and the
// outcome, not fields of the response.
HttpReply ok(const std::string& action) {
  return {200, "<" + action + "Response><return>true</return></" + action + "Response>"};
}

// EC2 on the loopback interface: every request must carry a valid Signature V4 of the test
// credentials; the answers come from the test's per-action handlers.
class FakeEc2 {
 public:
  // Handlers keyed by the Action form parameter. The tests replace entries between operations to
  // change what later requests receive.
  std::map<std::string, ActionHandler> actions;

  // Returns a copy taken under the mutex, so callers can iterate while the server thread keeps
  // recording.
  std::vector<std::map<std::string, std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> actionNames() {
    std::vector<std::string> out;
    for (auto& c : calls()) out.push_back(c["Action"]);
    return out;
  }
  size_t count(const std::string& action) {
    size_t n = 0;
    for (auto& a : actionNames()) n += a == action;
    return n;
  }
  std::string url() const { return server_.url(); }

 private:
  // Signature and version checks come before recording, so rejected requests never appear in
  // calls(). A request that passes both but names an action with no handler is recorded and then
  // answered with InvalidAction.
  HttpReply handle(const HttpRequest& r) {
    auto params = parseForm(r.body);
    if (!signatureValid(r)) return errorReply(403, "SignatureDoesNotMatch");
    if (params["Version"] != "2016-11-15") return errorReply(400, "InvalidParameterValue");
    {
      std::lock_guard lock(mu_);
      calls_.push_back(params);
    }
    auto it = actions.find(params["Action"]);
    if (it == actions.end()) return errorReply(400, "InvalidAction");
    return it->second(params);
  }

  // Rebuilds the canonical request from the header names listed under SignedHeaders and recomputes
  // the whole Authorization value with the test credentials, region eu-west-1 and service ec2. Any
  // header or body change, or another secret, breaks the match.
  static bool signatureValid(const HttpRequest& r) {
    std::string auth = r.header("Authorization");
    size_t sh = auth.find("SignedHeaders=");
    if (auth.find("Credential=AKIDFAKEFORTESTS/") == std::string::npos || sh == std::string::npos)
      return false;
    // 14 is the length of "SignedHeaders=". For "SignedHeaders=host;x-amz-date, Signature=…" this
    // takes "host;x-amz-date", the text up to the next comma.
    std::string names = auth.substr(sh + 14, auth.find(',', sh) - sh - 14);
    SigningRequest s;
    s.method = r.method;
    s.path = r.path();
    s.body = r.body;
    size_t start = 0;
    while (start < names.size()) {
      size_t end = names.find(';', start);
      if (end == std::string::npos) end = names.size();
      std::string name = names.substr(start, end - start);
      s.headers.emplace_back(name, r.header(name));
      start = end + 1;
    }
    // Without host and x-amz-date among the signed headers, a signature could be replayed against
    // another host or at another time, so such requests are refused before the comparison.
    if (names.find("host") == std::string::npos || names.find("x-amz-date") == std::string::npos)
      return false;
    return auth == authorization(s, kCredentials, "eu-west-1", "ec2", r.header("X-Amz-Date"));
  }

  std::mutex mu_;
  std::vector<std::map<std::string, std::string>> calls_;
  FakeHttpServer server_{[this](const HttpRequest& r) { return handle(r); }};
};

// Terraform's answer to the cloud id question.
struct TerraformStandIn : terraform::Driver {
  // The result CloudId returns. The default empty string is what the sync treats as having no
  // instance, and asked counts the calls so tests can prove Terraform was not consulted.
  Result<std::string> cloudId = std::string();
  int asked = 0;
  Status Apply(const std::string&, dao::SystemDO&) override { return {}; }
  Status Refresh(const std::string&, const dao::SystemDO&) override { return {}; }
  Status Destroy(const std::string&, const dao::SystemDO&) override { return {}; }
  Result<std::string> PublicIP(const std::string&, const dao::SystemDO&) override {
    return std::string();
  }
  Result<std::string> PrivateIP(const std::string&, const dao::SystemDO&) override {
    return std::string();
  }
  Result<std::string> CloudId(const std::string&, const dao::SystemDO&) override {
    ++asked;
    return cloudId;
  }
};

class AwsTest : public DaoTest {
 protected:
  // Members are built in declaration order, so ec2_ already serves when the body reads its URL,
  // and the DAOs and terraform_ exist before ops_ keeps references to them. The lambda returns
  // options_ at each call, so changes a test makes to options_ apply to the next operation.
  AwsTest()
      : systems_(db_, {}),
        instanceTypes_(db_),
        ops_([this] { return options_; }, systems_, instanceTypes_, terraform_) {
    options_.ec2 = {ec2_.url(),
                    "eu-west-1",
                    kCredentials,
                    std::chrono::milliseconds(5000),
                    3,
                    std::chrono::milliseconds(1)};
    options_.owner = "123456789012";
    // One-millisecond wait delays keep the waiter polls in these tests fast, for example the 40
    // polls of a start that never reaches running.
    options_.timings.awsInstanceWaitDelay = std::chrono::milliseconds(1);
    options_.timings.awsKeyPairWaitDelay = std::chrono::milliseconds(1);
    owner_ = user("ada");
    type_ = instanceType("m5.xlarge", 0.2, 4);
    image_ = image("zul", "aws");
  }

  // A stopped AWS system named ds1 with instance i-1, read back as the jobs read it.
  dao::SystemDO system(std::optional<std::string> cloudId = "i-1",
                       int vmStatus = dao::VMStatusDeallocated) {
    // The row is read back through FindById so the returned object holds exactly what the database
    // stores, including the cloud_id set just above.
    std::string id = DaoTest::system({.owner = owner_,
                                      .instanceType = type_,
                                      .image = image_,
                                      .name = "ds1",
                                      .vmStatus = vmStatus});
    if (cloudId) exec("UPDATE systems SET cloud_id = $1 WHERE id = $2", {*cloudId, id});
    auto found = systems_.FindById(id);
    EXPECT_TRUE(found.ok() && *found);
    return **found;
  }
  // Formats the two status columns as "vm product", with '-' for null; a running instance with an
  // available product reads "399 200".
  std::string statuses(const std::string& id) {
    return one(
        "SELECT coalesce(vm_status::text, '-') || ' ' || coalesce(product_status::text, '-') "
        "FROM systems WHERE id = $1",
        {id});
  }
  // DescribeInstances answers in turn; the last one repeats.
  void describeInTurn(std::vector<HttpReply> replies) {
    // The replies and the index sit behind shared_ptrs so every copy of the stored std::function
    // advances the same sequence. For replies {A, B}, successive calls get A, B, B, B.
    auto shared = std::make_shared<std::vector<HttpReply>>(std::move(replies));
    auto next = std::make_shared<size_t>(0);
    ec2_.actions["DescribeInstances"] = [shared, next](auto&) {
      size_t i = std::min(*next, shared->size() - 1);
      ++*next;
      return (*shared)[i];
    };
  }

  FakeEc2 ec2_;
  AwsOptions options_;
  dao::SystemDao systems_;
  dao::InstanceTypeDao instanceTypes_;
  TerraformStandIn terraform_;
  AwsOperations ops_;
  std::string owner_, type_, image_;
};

// ---- Start and stop ------------------------------------------------------------------------

TEST_F(AwsTest, StartWaitsUntilRunningThroughNotYetKnownAndPendingStates) {
  auto s = system();
  ec2_.actions["StartInstances"] = [](auto& p) {
    EXPECT_EQ(p["InstanceId.1"], "i-1");
    return ok("StartInstances");
  };
  // The first poll sees an instance EC2 does not know yet. The waiter must treat that as "keep
  // waiting", then go through pending to running, which makes three DescribeInstances after the
  // start.
  describeInTurn({errorReply(400, "InvalidInstanceID.NotFound"), instanceIn(0, "pending"),
                  instanceIn(16, "running")});
  Status st = ops_.StartSystem(cloud::Deadline::in(std::chrono::minutes(1)), s);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(statuses(s.Id), "399 200");
  EXPECT_EQ(ec2_.actionNames(),
            (std::vector<std::string>{"StartInstances", "DescribeInstances", "DescribeInstances",
                                      "DescribeInstances"}));
}

TEST_F(AwsTest, WaiterFailuresEndTheOperationAndTheStateReadIsStored) {
  struct Case {
    const char* name;
    bool start;
    int code;
    const char* state;
    const char* stored;
  } cases[] = {
      // A start whose instance stops: the waiter fails at once, the sync stores 400.
      {"start meets stopping", true, 64, "stopping", "400 100"},
      {"start meets terminated", true, 48, "terminated", "-199 100"},
      // A stop whose instance is still pending: the sync then stores 200.
      {"stop meets pending", false, 0, "pending", "200 400"},
  };
  for (const auto& c : cases) {
    auto s = system();
    ec2_.actions["StartInstances"] = [](auto&) { return ok("StartInstances"); };
    ec2_.actions["StopInstances"] = [](auto& p) {
      EXPECT_EQ(p.count("Force"), 0u);
      return ok("StopInstances");
    };
    // A single reply that repeats: the first poll already sees a state from which the waiter can
    // never succeed, so it fails without further polls.
    describeInTurn({instanceIn(c.code, c.state)});
    testing::LogCapture capture;
    auto ctx = cloud::Deadline::in(std::chrono::minutes(1));
    Status st = c.start ? ops_.StartSystem(ctx, s) : ops_.StopSystem(ctx, s);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().text().find("waiter state transitioned to Failure"), std::string::npos)
        << st.error().text();
    EXPECT_EQ(statuses(s.Id), c.stored) << c.name;
    // The error returned to the caller must also have been logged.
    EXPECT_TRUE(capture.contains(st.error().text())) << c.name;
  }
}

TEST_F(AwsTest, WaitersGiveUpAfterTheirLastPollOrAtTheDeadline) {
  auto s = system();
  ec2_.actions["StartInstances"] = [](auto&) { return ok("StartInstances"); };
  describeInTurn({instanceIn(0, "pending")});
  // With no deadline only the waiter's poll limit ends the wait, and the instance stays pending
  // forever.
  Status st = ops_.StartSystem(cloud::Deadline::none(), s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "exceeded max wait time for InstanceRunning waiter");
  // 40 polls, then the error path's one state query.
  EXPECT_EQ(ec2_.count("DescribeInstances"), 41u);
  // The error path's state query saw pending and stored 200 with product status 100.
  EXPECT_EQ(statuses(s.Id), "200 100");

  options_.timings.awsInstanceWaitDelay = std::chrono::milliseconds(50);
  auto t = system();
  // The pending replies still repeat. With 50 ms between polls, a 120 ms deadline runs out after
  // about two polls, before the poll limit.
  st = ops_.StartSystem(cloud::Deadline::in(std::chrono::milliseconds(120)), t);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
}

TEST_F(AwsTest, StopStoresDeallocatedAndKeepsTheProductUnavailable) {
  auto s = system();
  // The row starts as running (399) with product status 300, so the stop visibly changes both
  // columns.
  exec("UPDATE systems SET vm_status = 399, product_status = 300 WHERE id = $1", {s.Id});
  ec2_.actions["StopInstances"] = [](auto&) { return ok("StopInstances"); };
  describeInTurn({instanceIn(64, "stopping"), instanceIn(80, "stopped")});
  ASSERT_TRUE(ops_.StopSystem(cloud::Deadline::none(), s).ok());
  EXPECT_EQ(statuses(s.Id), "499 400");
}

TEST_F(AwsTest, RequestFailuresKeepTheInterfacesErrorAndThrottlingIsRetried) {
  auto s = system();
  // Throttled once, then served.
  int throttled = 0;
  // The counter is captured by reference and shared across calls: the first call gets 503
  // RequestLimitExceeded, every later call succeeds, so exactly one retry is expected.
  ec2_.actions["StartInstances"] = [&](auto&) {
    return throttled++ == 0 ? errorReply(503, "RequestLimitExceeded") : ok("StartInstances");
  };
  describeInTurn({instanceIn(16, "running")});
  ASSERT_TRUE(ops_.StartSystem(cloud::Deadline::none(), s).ok());
  EXPECT_EQ(ec2_.count("StartInstances"), 2u);

  // Unauthorized: not retried, the failure names the code, the sync stores the state it reads.
  auto t = system();
  // After the sync, this row stores 499 and 100, taken from the stopped state that the error path
  // reads back.
  ec2_.actions["StartInstances"] = [](auto&) { return errorReply(403, "UnauthorizedOperation"); };
  describeInTurn({instanceIn(80, "stopped")});
  Status st = ops_.StartSystem(cloud::Deadline::none(), t);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(apiErrorCode(st.error()), "UnauthorizedOperation");
  EXPECT_NE(st.error().text().find("StartInstances"), std::string::npos);
  EXPECT_EQ(statuses(t.Id), "499 100");

  // A wrong secret is refused by the interface.
  options_.ec2.credentials.secretAccessKey = "another secret";
  auto u = system();
  st = ops_.StartSystem(cloud::Deadline::none(), u);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(apiErrorCode(st.error()), "SignatureDoesNotMatch");
}

TEST_F(AwsTest, WithoutCredentialsNoRequestIsMade) {
  auto s = system();
  // Empty credentials must stop the operation before any HTTP request, so the fake records no
  // calls.
  options_.ec2.credentials = {};
  testing::LogCapture capture;
  Status st = ops_.StartSystem(cloud::Deadline::none(), s);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(capture.contains("Cannot create AWS session"));
  EXPECT_TRUE(ec2_.calls().empty());
  // A plain-http endpoint elsewhere than this machine is refused the same way.
  options_.ec2.credentials = kCredentials;
  // A plain-http endpoint on another host is refused in the same way, though this case checks only
  // that the start fails.
  options_.ec2.endpoint = "http://ec2.example.com";
  EXPECT_FALSE(ops_.StartSystem(cloud::Deadline::none(), s).ok());
}

// ---- State ---------------------------------------------------------------------------------

TEST_F(AwsTest, SyncMapsTheWholeStateCode) {
  // An empty failure string means the sync must return no error, and an empty logged string means
  // no log line is checked; both are tested through their first character.
  struct Case {
    HttpReply answer;
    int32_t want;
    const char* failure;  // empty: none
    const char* logged;
  } cases[] = {
      {instanceIn(0, "pending"), 200, "", "VM status is pending"},
      {instanceIn(16, "running"), 399, "", "VM status is running"},
      {instanceIn(32, "shutting-down"), -100, "", ""},
      {instanceIn(48, "terminated"), -199, "", ""},
      {instanceIn(64, "stopping"), 400, "", ""},
      {instanceIn(80, "stopped"), 499, "", ""},
      // Running with a high bit set is not running.
      {instanceIn(272, "running"), -1000, "", "unknown aws status code 272"},
      {{200, describeInstances({{{16, "running"}}, {{16, "running"}}})},
       -1000,
       "DescribeInstances returned invalid output",
       "DescribeInstances returned invalid response"},
      {{200, describeInstances({{{16, "running"}, {80, "stopped"}}})},
       -1000,
       "DescribeInstances returned invalid output",
       ""},
      {{200, describeInstances({})}, -1000, "DescribeInstances returned invalid output", ""},
      // An instance EC2 no longer knows is a failed query, not a terminated machine.
      {errorReply(400, "InvalidInstanceID.NotFound"), -1000, "InvalidInstanceID.NotFound",
       "Cannot describe AWS instance of this system"},
  };
  // Each case gets a new system and its own DescribeInstances reply, and the stored vm_status must
  // equal the returned status even when the sync fails.
  for (const auto& c : cases) {
    auto s = system();
    describeInTurn({c.answer});
    testing::LogCapture capture;
    auto r = ops_.SyncVMStatus(cloud::Deadline::none(), s);
    EXPECT_EQ(r.status, c.want) << c.answer.body;
    EXPECT_EQ(one("SELECT vm_status FROM systems WHERE id = $1", {s.Id}), std::to_string(c.want));
    if (*c.failure) {
      ASSERT_TRUE(r.error) << c.answer.body;
      EXPECT_NE(r.error->text().find(c.failure), std::string::npos) << r.error->text();
    } else {
      EXPECT_FALSE(r.error) << r.error->text();
      // On success the caller's SystemDO is updated in place as well as the database row.
      EXPECT_EQ(s.VMStatus.value, c.want);
    }
    if (*c.logged) {
      EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
    }
  }
}

TEST_F(AwsTest, TerminatedMachinesAndMachinesWithoutInstanceAreTerminated) {
  // Already terminated: no request, no store.
  auto gone = system("i-1", dao::VMStatusTerminated);
  // The row now says running while the object passed in says terminated. Because the row stays 399
  // afterwards, the sync must decide from the object alone and neither ask EC2 nor write.
  exec("UPDATE systems SET vm_status = 399 WHERE id = $1", {gone.Id});
  auto r = ops_.SyncVMStatus(cloud::Deadline::none(), gone);
  EXPECT_EQ(r.status, dao::VMStatusTerminated);
  EXPECT_TRUE(ec2_.calls().empty());
  EXPECT_EQ(one("SELECT vm_status FROM systems WHERE id = $1", {gone.Id}), "399");

  // No cloud id and Terraform knows no instance: terminated, stored, no EC2 request.
  auto none = system(std::nullopt);
  testing::LogCapture capture;
  // With no cloud id, the sync asks Terraform, whose default answer is an empty string, and it
  // treats the empty answer as terminated.
  r = ops_.SyncVMStatus(cloud::Deadline::none(), none);
  EXPECT_EQ(r.status, dao::VMStatusTerminated);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(one("SELECT vm_status FROM systems WHERE id = $1", {none.Id}), "-199");
  EXPECT_TRUE(capture.contains("Cannot obtain InstanceId, probably terminated"));
  EXPECT_TRUE(ec2_.calls().empty());
}

TEST_F(AwsTest, EnsureCloudIdAsksTerraformOnlyWhenTheRecordHasNone) {
  auto known = system("i-1");
  // A record that already holds an id is returned as is, and the asked counter stays 0.
  EXPECT_EQ(ops_.EnsureCloudId(known).valueOr(std::nullopt), "i-1");
  EXPECT_EQ(terraform_.asked, 0);

  auto found = system(std::nullopt);
  terraform_.cloudId = std::string("i-0abc");
  EXPECT_EQ(ops_.EnsureCloudId(found).valueOr(std::nullopt), "i-0abc");
  // A cloud id found through Terraform is written both into the caller's object and into the
  // database row.
  EXPECT_EQ(found.CloudId, "i-0abc");
  EXPECT_EQ(one("SELECT cloud_id FROM systems WHERE id = $1", {found.Id}), "i-0abc");

  auto failing = system(std::nullopt);
  terraform_.cloudId = Error("terraform output failed");
  auto r = ops_.EnsureCloudId(failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "terraform output failed");
}

// ---- Resize --------------------------------------------------------------------------------

TEST_F(AwsTest, ScaleSetsTheNewInstanceTypesCloudIdentifier) {
  auto s = system();
  s.NewInstanceType = instanceType("m5.4xlarge", 0.8, 16);
  ec2_.actions["ModifyInstanceAttribute"] = [](auto&) { return ok("ModifyInstanceAttribute"); };
  ASSERT_TRUE(ops_.ScaleSystem(cloud::Deadline::none(), s).ok());
  auto calls = ec2_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["InstanceId"], "i-1");
  // The request carries the cloud identifier stored for the new instance type row, here
  // m5.4xlarge-id, and not the type's name.
  EXPECT_EQ(calls[0]["InstanceType.Value"], "m5.4xlarge-id");
  EXPECT_EQ(statuses(s.Id), "499 100");  // unchanged

  // A type that does not exist fails before any EC2 change; the error path reads the state.
  s.NewInstanceType = "00000000-0000-0000-0000-000000000000";
  describeInTurn({instanceIn(80, "stopped")});
  EXPECT_FALSE(ops_.ScaleSystem(cloud::Deadline::none(), s).ok());
  // The count is still 1 from the first scale, so the failing type caused no
  // ModifyInstanceAttribute request.
  EXPECT_EQ(ec2_.count("ModifyInstanceAttribute"), 1u);
}

// ---- Images --------------------------------------------------------------------------------

std::string describeImages(int images, const std::vector<std::string>& snapshots) {
  std::string out = "<DescribeImagesResponse><imagesSet>";
  for (int i = 0; i < images; ++i) {
    out += "<item><imageId>ami-1</imageId><blockDeviceMapping>";
    for (const auto& snap : snapshots) {
      // An empty snapshot name yields an ephemeral mapping with no ebs block, so no snapshot id
      // can be found in it.
      out += snap.empty() ? "<item><deviceName>/dev/sdb</deviceName><virtualName>ephemeral0"
                            "</virtualName></item>"
                          : "<item><deviceName>/dev/sda1</deviceName><ebs><snapshotId>" + snap +
                                "</snapshotId></ebs></item>";
    }
    out += "</blockDeviceMapping></item>";
  }
  return out + "</imagesSet></DescribeImagesResponse>";
}

TEST_F(AwsTest, DeleteImageChecksTheDescriptionBeforeDeregistering) {
  dao::ImageDO image;
  image.Id = "img-1";
  image.Cloud = "aws";
  image.CloudIdentifier = "ami-1";
  struct Case {
    const char* name;
    int images;
    std::vector<std::string> snapshots;
    bool snapshotFails;
    std::vector<std::string> actions;
    const char* failure;
  } cases[] = {
      {"two snapshots",
       1,
       {"snap-1", "", "snap-2"},
       false,
       {"DescribeImages", "DeregisterImage", "DeleteSnapshot", "DeleteSnapshot"},
       ""},
      {"no such image",
       0,
       {},
       false,
       {"DescribeImages"},
       "describeImages.Images should have length 1 but have 0"},
      {"two images",
       2,
       {"snap-1"},
       false,
       {"DescribeImages"},
       "describeImages.Images should have length 1 but have 2"},
      {"no snapshot",
       1,
       {""},
       false,
       {"DescribeImages", "DeregisterImage"},
       "Cannot find valid snapshotId in [{DeviceName:/dev/sdb VirtualName:ephemeral0 "
       "SnapshotId:}]"},
      {"first snapshot fails",
       1,
       {"snap-1", "snap-2"},
       true,
       {"DescribeImages", "DeregisterImage", "DeleteSnapshot"},
       "InvalidSnapshot.InUse"},
  };
  for (const auto& c : cases) {
    // A new fake per case keeps the recorded actions of one case apart from the next, and options_
    // points the operations at it.
    FakeEc2 ec2;
    options_.ec2.endpoint = ec2.url();
    std::vector<std::string> deleted;
    ec2.actions["DescribeImages"] = [&](auto& p) {
      EXPECT_EQ(p["ImageId.1"], "ami-1");
      EXPECT_EQ(p["Owner.1"], "123456789012");
      EXPECT_EQ(p["DryRun"], "false");
      return HttpReply{200, describeImages(c.images, c.snapshots)};
    };
    ec2.actions["DeregisterImage"] = [](auto& p) {
      EXPECT_EQ(p["ImageId"], "ami-1");
      return ok("DeregisterImage");
    };
    // Snapshot ids are collected in request order. When snapshotFails is set, the first delete
    // fails and no second delete should follow.
    ec2.actions["DeleteSnapshot"] = [&](auto& p) {
      deleted.push_back(p["SnapshotId"]);
      return c.snapshotFails ? errorReply(400, "InvalidSnapshot.InUse") : ok("DeleteSnapshot");
    };
    testing::LogCapture capture;
    // A deadline of the caller does not bound the image's requests.
    Status st = ops_.DeleteImage(cloud::Deadline::in(std::chrono::nanoseconds(1)), image);
    EXPECT_EQ(ec2.actionNames(), c.actions) << c.name;
    if (*c.failure) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_NE(st.error().text().find(c.failure), std::string::npos) << st.error().text();
      EXPECT_TRUE(capture.contains("Cannot delete AWS image")) << c.name;
    } else {
      EXPECT_TRUE(st.ok()) << st.error().text();
      // The ephemeral mapping between the two snapshots is skipped, and both snapshots are deleted
      // in the order of the image description.
      EXPECT_EQ(deleted, (std::vector<std::string>{"snap-1", "snap-2"}));
    }
  }
}

// ---- Key pairs -----------------------------------------------------------------------------

TEST_F(AwsTest, ImportKeyPairWaitsUntilThePairIsListed) {
  auto s = system();
  s.PublicKey = "ssh-rsa AAAAB3NzaC1yc2E corvik";
  ec2_.actions["ImportKeyPair"] = [&](auto& p) {
    // The key name joins a fixed prefix, the system name and the system id, so the pairs of
    // different systems never collide.
    EXPECT_EQ(p["KeyName"], "corvik-keypair-ds1-" + s.Id);
    // The key material travels base64-encoded.
    EXPECT_EQ(p["PublicKeyMaterial"], "c3NoLXJzYSBBQUFBQjNOemFDMXljMkUgY29ydmlr");
    return HttpReply{200, "<ImportKeyPairResponse><keyName>" + p["KeyName"] +
                              "</keyName></ImportKeyPairResponse>"};
  };
  int polls = 0;
  ec2_.actions["DescribeKeyPairs"] = [&](auto& p) {
    // Polls 1 and 2 report the pair as missing and poll 3 lists it, so a successful import ends
    // with polls at 3.
    if (++polls < 3) return errorReply(400, "InvalidKeyPair.NotFound");
    return HttpReply{200, "<DescribeKeyPairsResponse><keySet><item><keyName>" + p["KeyName.1"] +
                              "</keyName></item></keySet></DescribeKeyPairsResponse>"};
  };
  ASSERT_TRUE(ops_.ImportKeyPair(s).ok());
  EXPECT_EQ(polls, 3);

  // Never listed: the wait ends after its sixth poll.
  polls = -100;
  testing::LogCapture capture;
  Status st = ops_.ImportKeyPair(s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "exceeded max wait time for KeyPairExists waiter");
  EXPECT_EQ(polls, -94);
  EXPECT_TRUE(capture.contains("Cannot import KeyPair"));
}

TEST_F(AwsTest, KeyPairsThatExistOrAreGoneAreNoFailure) {
  auto s = system();
  // Duplicate on import and NotFound on delete mean the pair is already in the wanted state, so
  // neither call may fail.
  ec2_.actions["ImportKeyPair"] = [](auto&) { return errorReply(400, "InvalidKeyPair.Duplicate"); };
  ec2_.actions["DeleteKeyPair"] = [](auto&) { return errorReply(400, "InvalidKeyPair.NotFound"); };
  {
    testing::LogCapture capture;
    ASSERT_TRUE(ops_.ImportKeyPair(s).ok());
    EXPECT_TRUE(capture.contains("\"level\":\"warn\"") &&
                capture.contains("KeyPair already exists"));
    // An import that found the pair already present must not wait for it to be listed.
    EXPECT_EQ(ec2_.count("DescribeKeyPairs"), 0u);
  }
  {
    testing::LogCapture capture;
    ASSERT_TRUE(ops_.DeleteKeyPair(s).ok());
    // A delete of a pair that is already gone must log nothing at all, not even a warning.
    EXPECT_TRUE(capture.lines().empty()) << capture.text();
  }
  // Any other error code from either call is a real failure, and each one is logged.
  ec2_.actions["ImportKeyPair"] = [](auto&) { return errorReply(403, "UnauthorizedOperation"); };
  ec2_.actions["DeleteKeyPair"] = [](auto&) { return errorReply(403, "UnauthorizedOperation"); };
  testing::LogCapture capture;
  EXPECT_FALSE(ops_.ImportKeyPair(s).ok());
  EXPECT_FALSE(ops_.DeleteKeyPair(s).ok());
  EXPECT_TRUE(capture.contains("Cannot import KeyPair"));
  EXPECT_TRUE(capture.contains("Cannot delete KeyPair"));
}

}  // namespace
}  // namespace corvik::testing
