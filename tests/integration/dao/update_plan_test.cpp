/*
 * Exercises the update-plan data access object against a real database. It covers decoding plan
 * JSON, normalising instance-type identifiers, storing a plan with its image and instance-type
 * entries, reading it back in a fixed order, and applying or cancelling it. Most tests build a
 * plan with read() or mixedPlan(), store it with create(), then check the outcome through raw SQL
 * helpers inherited from DaoTest. Apply and Cancel must succeed only while the plan is ready,
 * change nothing when any entry fails, and write each list with one statement. ReadFromUrl is
 * checked against a local fake HTTP server for bad bodies, redirects, size limits and deadlines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/db/dao/update_plan.h"
#include "tests/integration/dao/dao_fixture.h"
#include "tests/support/fake_http.h"

namespace corvik::testing {
namespace {

using ::testing::HasSubstr;

class UpdatePlanTest : public DaoTest {
 protected:
  // Built over the fixture's db_; the base class is constructed before this member, so the
  // connection exists when the dao is made.
  dao::UpdatePlanDao plans_{db_};

  // On a decode failure this records a failed expectation instead of aborting, and returns a
  // default plan so the test reaches its later checks rather than dereferencing an error.
  dao::UpdatePlanJSON read(const std::string& text) {
    auto plan = plans_.ReadFromJson(text);
    EXPECT_TRUE(plan.ok()) << text;
    return plan.ok() ? *plan : dao::UpdatePlanJSON{};
  }
  // Same pattern for storing: on failure the error text is printed and an empty id is returned.
  std::string create(dao::UpdatePlanJSON plan) {
    auto id = plans_.Create(plan);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().text());
    return id.ok() ? *id : "";
  }
  // one() yields the first cell as text; stoi turns a count(*) result such as "0" into an int, and
  // throws if the text is not numeric.
  int count(const std::string& sql, const db::Args& args = {}) { return std::stoi(one(sql, args)); }
};

TEST_F(UpdatePlanTest, DocumentDecoding) {
  struct Case {
    std::string json;
    bool ok;
    std::function<void(const dao::UpdatePlanJSON&)> check;
  };
  // The first three inputs show that key names match regardless of case, unknown keys such as
  // "extra" are ignored, null gives 0 and an absent cloud section leaves its optional empty. The
  // rest must be refused: a string for an integer, 2147483648 (one past the int32 maximum), a
  // fraction for an integer, a string for a bool, an object where a list belongs, a list where an
  // object belongs, and an HTML error page.
  const Case cases[] = {
      {R"({"SCHEMAVERSION": 1, "updatenumber": 7, "extra": {"x": [1]}})", true,
       [](const auto& p) {
         EXPECT_EQ(p.SchemaVersion, 1);
         EXPECT_EQ(p.UpdateNumber, 7);
         EXPECT_FALSE(p.Azure);
         EXPECT_FALSE(p.Aws);
       }},
      {R"({"schemaVersion": null, "aws": {"Images": [{"ENTITYID": "e1", "product": "zul"}]}})",
       true,
       [](const auto& p) {
         EXPECT_EQ(p.SchemaVersion, 0);
         ASSERT_TRUE(p.Aws);
         ASSERT_EQ(p.Aws->Images.size(), 1u);
         EXPECT_EQ(p.Aws->Images[0].EntityId, "e1");
       }},
      {R"({"aws": {"instanceTypes": [{"pricePerHour": 0.1, "gpu": true, "defaultLimit": 3}]}})",
       true,
       [](const auto& p) {
         EXPECT_FLOAT_EQ(p.Aws->InstanceTypes[0].PricePerHour, 0.1f);
         EXPECT_TRUE(p.Aws->InstanceTypes[0].GPU);
         EXPECT_EQ(p.Aws->InstanceTypes[0].DefaultLimit, 3);
       }},
      {R"({"schemaVersion": "1"})", false, nullptr},
      {R"({"schemaVersion": 2147483648})", false, nullptr},
      {R"({"updateNumber": 1.5})", false, nullptr},
      {R"({"aws": {"instanceTypes": [{"gpu": "yes"}]}})", false, nullptr},
      {R"({"aws": {"images": {}}})", false, nullptr},
      {R"({"aws": [])", false, nullptr},
      {R"(<html>502 Bad Gateway</html>)", false, nullptr},
  };
  for (const Case& c : cases) {
    auto plan = plans_.ReadFromJson(c.json);
    ASSERT_EQ(plan.ok(), c.ok) << c.json;
    // Failing cases carry a null check, so *plan is dereferenced only for cases that decoded; the
    // ASSERT above stops the loop first if ok differs.
    if (c.check) c.check(*plan);
  }
}

TEST_F(UpdatePlanTest, PostprocessTakesTheAzureIdentifierOnlyInTheAzureSection) {
  auto plan = read(R"({"azure": {"instanceTypes": [{"azureIdentifier": "Standard_A"},
                                                   {"cloudIdentifier": "Standard_B"}]},
                       "aws": {"instanceTypes": [{"azureIdentifier": "ignored"}]}})");
  // Postprocess copies azureIdentifier into CloudIdentifier only under "azure". The second Azure
  // entry keeps its own cloudIdentifier, and the AWS entry's azureIdentifier is dropped, leaving
  // an empty identifier.
  ASSERT_TRUE(plan.Postprocess().ok());
  EXPECT_EQ(plan.Azure->InstanceTypes[0].CloudIdentifier, "Standard_A");
  EXPECT_EQ(plan.Azure->InstanceTypes[1].CloudIdentifier, "Standard_B");
  EXPECT_EQ(plan.Aws->InstanceTypes[0].CloudIdentifier, "");

  auto both =
      read(R"({"azure": {"instanceTypes": [{"azureIdentifier": "a", "cloudIdentifier": "b"}]}})");
  // The capture must exist before Postprocess runs, so that the "invalid update plan" line logged
  // on the conflict is recorded.
  LogCapture logs;
  Status st = both.Postprocess();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "cannot set both cloudIdentifier and azureIdentifier");
  EXPECT_TRUE(logs.contains("invalid update plan"));
}

// A plan with an image to create, one to skip, a new instance type, an update of an existing one
// and a skipped one, over both clouds.
dao::UpdatePlanJSON mixedPlan() {
  dao::UpdatePlanJSON p;
  p.SchemaVersion = 1;
  p.UpdateNumber = 4;
  p.Aws = dao::UpdateCloudJSON{};
  // The skipped image sorts first in FindById because "brisel-3" precedes "zul" by product.
  p.Aws->Images = {{.Version = "1.9",
                    .BuildNumber = "3",
                    .Text = "Zul 1.9",
                    .Product = "zul",
                    .UpdateVersion = 2,
                    .EntityId = "img-new",
                    .Status = dao::PlanImageStatusApply},
                   {.Version = "1.0",
                    .Text = "old",
                    .Product = "brisel-3",
                    .EntityId = "img-skip",
                    .Status = dao::PlanImageStatusSkip}};
  // The second entry updates by entity id "m5-aws", the id of the type CreateFindAndApply creates
  // beforehand; its Text and DefaultLimit are expected not to be applied.
  p.Aws->InstanceTypes = {{.CloudIdentifier = "p3.2xlarge",
                           .Text = "GPU large",
                           .GPU = true,
                           .PricePerHour = 3.06f,
                           .DefaultLimit = 2,
                           .ComputeUnits = 8,
                           .UpdateVersion = 1,
                           .EntityId = "it-new",
                           .Status = dao::PlanInstanceTypeStatusApply},
                          {.CloudIdentifier = "m5.large-v2",
                           .Text = "ignored label",
                           .GPU = false,
                           .PricePerHour = 0.1f,
                           .DefaultLimit = 9,
                           .ComputeUnits = 3,
                           .UpdateVersion = 5,
                           .EntityId = "m5-aws",
                           .Status = dao::PlanInstanceTypeStatusUpdate}};
  p.Azure = dao::UpdateCloudJSON{};
  // The Azure section holds only a skipped type, so applying writes nothing for that cloud.
  p.Azure->InstanceTypes = {{.CloudIdentifier = "Standard_X",
                             .Text = "skip",
                             .PricePerHour = 1,
                             .ComputeUnits = 1,
                             .EntityId = "az-skip",
                             .Status = dao::PlanInstanceTypeStatusSkip}};
  return p;
}

TEST_F(UpdatePlanTest, CreateFindAndApply) {
  std::string existing = instanceType("m5", 0.5, 2);  // entity id "m5-aws", label "m5"
  std::string id = create(mixedPlan());

  // FindById reports SchemaVersion as text, the plan's UpdateNumber as UpdateVersion, and a ready
  // status.
  auto plan = plans_.FindById(id);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->SchemaVersion, "1");
  EXPECT_EQ(plan->UpdateVersion, 4);
  EXPECT_EQ(plan->Status, dao::PlanStatusReady);
  ASSERT_EQ(plan->Images.size(), 2u);
  EXPECT_EQ(plan->Images[0].Product, "brisel-3");  // by cloud, then product
  ASSERT_EQ(plan->InstanceTypes.size(), 3u);
  // By cloud, then GPU flag (without first), then price.
  EXPECT_EQ(plan->InstanceTypes[0].EntityId, "m5-aws");
  EXPECT_EQ(plan->InstanceTypes[1].EntityId, "it-new");
  EXPECT_EQ(plan->InstanceTypes[2].Cloud, "azure");

  // The proto keeps FindById's order, so instance_types(1) is it-new with cloud_id p3.2xlarge;
  // created must be a positive timestamp.
  auto proto = plans_.OneToProto(*plan);
  EXPECT_EQ(proto.id(), id);
  EXPECT_EQ(proto.images_size(), 2);
  EXPECT_EQ(proto.instance_types(1).cloud_id(), "p3.2xlarge");
  EXPECT_GT(proto.created(), 0);

  ASSERT_TRUE(plans_.Apply(id).ok());
  // Applying inserts img-new with status 100 and no cloud identifier, and never inserts the
  // skipped image.
  EXPECT_EQ(count("SELECT count(*) FROM images WHERE entity_id = 'img-new' AND status = 100 "
                  "AND cloud_identifier IS NULL"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM images WHERE entity_id = 'img-skip'"), 0);
  EXPECT_EQ(one("SELECT text || '/' || default_limit || '/' || status FROM instance_types "
                "WHERE entity_id = 'it-new'"),
            "GPU large/2/100");
  // The update keeps the label and the default limit.
  EXPECT_EQ(one("SELECT cloud_identifier || '/' || text || '/' || default_limit || '/' || "
                "compute_units || '/' || update_version FROM instance_types WHERE id = $1",
                {existing}),
            "m5.large-v2/m5/1/3/5");
  // 0.1f passes through float, so reading it back as a double gives 0.10000000149011612 rather
  // than 0.1; the large-plan test expects the same text.
  EXPECT_EQ(one("SELECT price_per_hour FROM instance_types WHERE id = $1", {existing}),
            "0.10000000149011612");
  EXPECT_EQ(count("SELECT count(*) FROM instance_types WHERE entity_id = 'az-skip'"), 0);

  // Each operation is taken by member-function pointer so one check covers both; after the first
  // Apply the plan's status is 200, so both are refused.
  for (auto op : {&dao::UpdatePlanDao::Apply, &dao::UpdatePlanDao::Cancel}) {
    Status again = (plans_.*op)(id);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "Plan is not ready. Plan status is 200");
  }
}

TEST_F(UpdatePlanTest, EmptyPlanAppliesAndUnknownIdsFail) {
  // An empty document stores a plan with no image entries, yet Apply still marks it, and its
  // status becomes 200.
  std::string id = create(read("{}"));
  EXPECT_EQ(count("SELECT count(*) FROM update_plan_images WHERE update_plan = $1", {id}), 0);
  ASSERT_TRUE(plans_.Apply(id).ok());
  EXPECT_EQ(one("SELECT status FROM update_plans WHERE id = $1", {id}), "200");

  const std::string unknown = "00000000-0000-4000-8000-000000000001";
  // For an unknown id, FindById puts the id in its error text, and Apply and Cancel fail as well.
  auto found = plans_.FindById(unknown);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().text(), "cannot find plan with id " + unknown);
  EXPECT_FALSE(plans_.Apply(unknown).ok());
  EXPECT_FALSE(plans_.Cancel(unknown).ok());
}

TEST_F(UpdatePlanTest, CreateAndApplyAreAllOrNothing) {
  // Two entries with one entity id: the whole plan is refused.
  auto dup = mixedPlan();
  // Giving the update entry the new type's entity id makes two entries share "it-new".
  dup.Aws->InstanceTypes[1].EntityId = "it-new";
  EXPECT_FALSE(plans_.Create(dup).ok());
  auto noCloudId = mixedPlan();
  // An empty CloudIdentifier is refused at Create too.
  noCloudId.Aws->InstanceTypes[0].CloudIdentifier = "";
  EXPECT_FALSE(plans_.Create(noCloudId).ok());
  // Neither refused Create left a plan row behind.
  EXPECT_EQ(count("SELECT count(*) FROM update_plans"), 0);

  // An image entity id already used in the other cloud's catalogue makes the insert fail.
  image("zul", "azure");
  // The entity id of the Azure image created just above.
  std::string taken = one("SELECT entity_id FROM images LIMIT 1");
  auto plan = mixedPlan();
  plan.Aws->Images.push_back(
      {.Version = "2", .Product = "zul", .EntityId = taken, .Status = dao::PlanImageStatusApply});
  std::string id = create(plan);
  // Apply fails on the taken image id. The checks below show that the other image and the new
  // instance type were rolled back too, and that the status stays 100.
  EXPECT_FALSE(plans_.Apply(id).ok());
  EXPECT_EQ(count("SELECT count(*) FROM images WHERE entity_id = 'img-new'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM instance_types WHERE entity_id = 'it-new'"), 0);
  EXPECT_EQ(one("SELECT status FROM update_plans WHERE id = $1", {id}), "100");

  // A failed update spoils the transaction: nothing is applied and the plan stays ready.
  instanceType("m5", 0.5, 2);
  // The constraint makes the update of m5-aws to "x" fail inside Apply, so the insert of c5-new in
  // the same plan must not survive either.
  exec("ALTER TABLE instance_types ADD CONSTRAINT no_x CHECK (cloud_identifier <> 'x')");
  dao::UpdatePlanJSON bad;
  bad.Aws = dao::UpdateCloudJSON{};
  bad.Aws->InstanceTypes = {{.CloudIdentifier = "x",
                             .Text = "m5",
                             .PricePerHour = 1,
                             .ComputeUnits = 1,
                             .EntityId = "m5-aws",
                             .Status = dao::PlanInstanceTypeStatusUpdate},
                            {.CloudIdentifier = "c5",
                             .Text = "c5",
                             .PricePerHour = 1,
                             .ComputeUnits = 1,
                             .EntityId = "c5-new",
                             .Status = dao::PlanInstanceTypeStatusApply}};
  std::string badId = create(bad);
  EXPECT_FALSE(plans_.Apply(badId).ok());
  EXPECT_EQ(count("SELECT count(*) FROM instance_types WHERE entity_id = 'c5-new'"), 0);
  EXPECT_EQ(one("SELECT status FROM update_plans WHERE id = $1", {badId}), "100");
}

// A plan of tens of thousands of images is stored and applied set-wise: every entry lands, and
// the log has one statement line per statement rather than per entry.
TEST_F(UpdatePlanTest, ALargePlanIsWrittenByOneStatementPerList) {
  // Every tenth index (i % 10 == 0) is skipped: 5000 skipped and 45000 applied, which is kImages *
  // 9 / 10.
  constexpr int kImages = 50000;
  dao::UpdatePlanJSON plan;
  plan.SchemaVersion = 1;
  plan.UpdateNumber = 9;
  plan.Aws = dao::UpdateCloudJSON{};
  for (int i = 0; i < kImages; ++i) {
    plan.Aws->Images.push_back(
        {.Version = std::to_string(i),
         .BuildNumber = "7",
         .BranchName = i % 2 ? "main" : "",
         .Text = "Zul \"" + std::to_string(i) + "\\",  // quotes and backslashes survive
         .Product = "zul",
         .UpdateVersion = 9,
         .EntityId = "big-" + std::to_string(i),
         .Status = i % 10 == 0 ? dao::PlanImageStatusSkip : dao::PlanImageStatusApply});
  }
  plan.Aws->InstanceTypes = {{.CloudIdentifier = "c6.large",
                              .Text = "c6",
                              .PricePerHour = 0.1f,
                              .DefaultLimit = 2,
                              .ComputeUnits = 2,
                              .EntityId = "c6-new",
                              .Status = dao::PlanInstanceTypeStatusApply}};
  // Counts log lines whose message is "Query", one per executed statement.
  auto queries = [](const LogCapture& capture) {
    size_t n = 0;
    for (const auto& line : capture.lines())
      if (line.find("\"message\":\"Query\"") != std::string::npos) ++n;
    return n;
  };
  std::string id;
  {
    // Scoped so each capture records only its own call's statements.
    LogCapture capture;
    id = create(plan);
    EXPECT_EQ(queries(capture), 3u);  // the plan, its images, its instance types
  }
  EXPECT_EQ(count("SELECT count(*) FROM update_plan_images WHERE update_plan = $1", {id}), kImages);
  {
    LogCapture capture;
    ASSERT_TRUE(plans_.Apply(id).ok());
    EXPECT_EQ(queries(capture), 4u);  // lock, images, instance types, the plan's mark
  }
  EXPECT_EQ(count("SELECT count(*) FROM images WHERE entity_id LIKE 'big-%'"), kImages * 9 / 10);
  // big-12345 is odd, so its branch is "main", and 12345 % 10 != 0, so it was applied; the
  // embedded quote and trailing backslash must come back unchanged.
  EXPECT_EQ(one("SELECT text || '|' || branch_name || '|' || version FROM images "
                "WHERE entity_id = 'big-12345'"),
            "Zul \"12345\\|main|12345");
  // 25000 even indices have an empty branch, and the 5000 multiples of ten among them were
  // skipped, leaving 20000.
  EXPECT_EQ(one("SELECT count(*) FROM images WHERE entity_id LIKE 'big-%' AND branch_name = ''"),
            "20000");  // the even ones, less the skipped tenth
  EXPECT_EQ(one("SELECT price_per_hour || '/' || default_limit FROM instance_types "
                "WHERE entity_id = 'c6-new'"),
            "0.10000000149011612/2");
}

TEST_F(UpdatePlanTest, CancelRemovesThePlanWithItsEntries) {
  std::string id = create(mixedPlan());
  // Cancel removes the plan row and every entry row that referenced it.
  ASSERT_TRUE(plans_.Cancel(id).ok());
  EXPECT_EQ(count("SELECT count(*) FROM update_plans WHERE id = $1", {id}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM update_plan_images WHERE update_plan = $1", {id}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM update_plan_instance_types WHERE update_plan = $1", {id}),
            0);
}

TEST_F(UpdatePlanTest, ConcurrentApplyAndCancelHaveOneWinner) {
  // A hundred rounds give the race many chances; each round starts from a fresh empty plan.
  for (int round = 0; round < 100; ++round) {
    std::string id = create(read("{}"));
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    // Both threads spin on go so they start as close together as possible. Exactly one of Apply
    // and Cancel must succeed, since the winner leaves the plan either applied or deleted.
    auto racer = [&](bool apply) {
      while (!go.load()) std::this_thread::yield();
      Status st = apply ? plans_.Apply(id) : plans_.Cancel(id);
      if (st.ok()) ++wins;
    };
    std::thread a(racer, true), c(racer, false);
    go = true;
    a.join();
    c.join();
    ASSERT_EQ(wins.load(), 1) << "round " << round;
  }
}

// Answers each path with a canned response.
FakeResponse canned(const FakeRequest& r) {
  const std::string path = r.path();
  if (path == "/plan.json") return {200, R"({"schemaVersion": 1, "updateNumber": 12})"};
  if (path == "/error") {
    return {502, "<html><body>Bad Gateway</body></html>", {{"Content-Type", "text/html"}}};
  }
  // Redirects to a file: URL; the read must fail with a log line rather than follow it.
  if (path == "/to-file") return {302, "", {{"Location", "file:///etc/passwd"}}};
  // The body is 2 MiB of spaces inside brackets, over the 1 MiB maxBodyBytes used below, so the
  // read must stop on size.
  if (path == "/huge") return {200, "[" + std::string(2 * 1024 * 1024, ' ') + "]"};
  // Answers after 1500 ms, past the 500 ms short deadline.
  if (path == "/slow") return {200, "{}", {}, std::chrono::milliseconds(1500)};
  return {404, ""};
}

TEST_F(UpdatePlanTest, ReadFromUrl) {
  FakeHttp server(canned);
  // A short deadline for the slow answer; a long one elsewhere, so that a busy machine's slow
  // transfer of the large body fails on its size, as it must, not on the clock.
  const auto shortDeadline = std::chrono::milliseconds(500);
  const auto longDeadline = std::chrono::seconds(60);
  // This dao, with the long deadline, serves the good case and the direct file URL at the end.
  dao::UpdatePlanDao dao(db_, {.timeout = longDeadline, .maxBodyBytes = 1024 * 1024});
  auto plan = dao.ReadFromUrl(server.url("/plan.json"));
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->UpdateNumber, 12);

  struct Case {
    std::string path;
    std::chrono::milliseconds timeout;
    std::string log;
  };
  const Case cases[] = {
      {"/error", longDeadline, ""},  // the status is not examined: the page fails as JSON
      {"/to-file", longDeadline, "Cannot load update json from URL"},
      {"/huge", longDeadline, "Cannot read body"},
      {"/slow", shortDeadline, "Cannot load update json from URL"},
  };
  for (const Case& c : cases) {
    // A fresh dao per case carries that case's deadline; all cases use the 1 MiB body limit.
    dao::UpdatePlanDao caseDao(db_, {.timeout = c.timeout, .maxBodyBytes = 1024 * 1024});
    LogCapture logs;
    auto r = caseDao.ReadFromUrl(server.url(c.path));
    EXPECT_FALSE(r.ok()) << c.path;
    // An empty log text means only the failure itself is checked.
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.path;
    }
  }
  // A file: URL passed directly is refused too.
  EXPECT_FALSE(dao.ReadFromUrl("file:///etc/passwd").ok());
}

}  // namespace
}  // namespace corvik::testing
