#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "tests/support/fake_http.h"

#include <map>
#include <thread>

#include "services/v_internal/update_service.h"
#include "tests/integration/v_internal/service_fixture.h"

namespace corvik::testing {
namespace {

namespace in = rpc::v_internal;
namespace svc = services::v_internal;

// Answers every GET with one JSON body, whatever the path.
class PlanServer {
 public:
  explicit PlanServer(std::string body)
      : http_([body = std::move(body)](const FakeRequest&) {
          return FakeResponse{200, body};
        }) {}
  std::string url() const { return http_.url("/plan.json"); }

 private:
  FakeHttp http_;
};

class UpdateServiceTest : public InternalServiceTest {
 protected:
  std::string addImage(const std::string& entityId, const std::string& text, int status,
                       const std::string& cloud = "aws") {
    return one(
        "INSERT INTO images(cloud_identifier, text, version, build_number, product, "
        "update_version, entity_id, cloud, status) "
        "VALUES ('img-' || $1, $2, '1.0', '7', 'zul', 1, $1, $3, $4) RETURNING id",
        {entityId, text, cloud, status});
  }
  std::string addType(const std::string& entityId, const std::string& text, int updateVersion,
                      int status = dao::InstanceTypeStatusEnabled,
                      const std::string& cloud = "aws") {
    return one(
        "INSERT INTO instance_types(cloud_identifier, text, gpu, price_per_hour, "
        "compute_units, update_version, entity_id, cloud, status, default_limit) "
        "VALUES ($1 || '-old', $2, false, 1.0, 1, $3, $1, $4, $5, 6) RETURNING id",
        {entityId, text, updateVersion, cloud, status});
  }

  twirp::Result<in::CreateUpdatePlanResponse> create(svc::UpdateService& s, const std::string& json,
                                                     const std::string& url = "") {
    in::CreateUpdatePlanRequest r;
    r.set_updatejson(json);
    r.set_url(url);
    return s.Create(admin(), r);
  }
  std::string createOk(svc::UpdateService& s, const std::string& json,
                       const std::string& url = "") {
    auto r = create(s, json, url);
    EXPECT_TRUE(r.ok()) << failure(r);
    return r.ok() ? r.response()->plan_id() : "";
  }
  // Entity id -> stored status of the plan's entries of one kind.
  std::map<std::string, int> entryStatuses(const std::string& table, const std::string& plan) {
    std::map<std::string, int> out;
    auto rows =
        db_.run("SELECT entity_id, status FROM " + table + " WHERE update_plan = $1", {plan});
    EXPECT_TRUE(rows.ok());
    for (int i = 0; rows.ok() && i < rows->size(); ++i) {
      out[std::string(rows->text(i, 0))] = std::stoi(std::string(rows->text(i, 1)));
    }
    return out;
  }
  template <typename Req>
  static Req withId(const std::string& id) {
    Req r;
    r.set_id(id);
    return r;
  }

  svc::UpdateService service_{plans_, images_, types_, {.azureEnabled = true, .awsEnabled = true}};
};

TEST_F(UpdateServiceTest, EveryEntryIsJudgedAgainstItsCloudsCatalogue) {
  addImage("img-known", "Zul 1.0", dao::ImageStatusAvailable);
  addImage("img-deleted", "Zul 0.9", dao::ImageStatusDeleted);
  addImage("img-taken", "Taken image", dao::ImageStatusFailed);
  addImage("img-azure", "Zul azure", dao::ImageStatusAvailable, "azure");
  addType("t-up", "Up", 3);
  addType("t-same", "Same", 3);
  addType("t-old", "Old", 3);
  addType("t-del", "Deleted", 3, dao::InstanceTypeStatusDeleted);
  addType("t-taken", "Taken type", 1, dao::InstanceTypeStatusDisabled);

  std::string plan = createOk(service_, R"({"schemaVersion": 1, "aws": {
    "images": [
      {"entityId": "img-new", "text": "Zul 2.0", "product": "zul", "updateVersion": 1, "version": "2.0"},
      {"entityId": "img-known", "text": "Zul 1.0", "product": "zul", "updateVersion": 2},
      {"entityId": "img-deleted", "text": "Zul 0.9", "product": "zul", "updateVersion": 2},
      {"entityId": "img-azure", "text": "Zul azure", "product": "zul", "updateVersion": 1},
      {"entityId": "img-caps", "text": "Caps", "product": "Zul", "updateVersion": 1},
      {"entityId": "img-dup-label", "text": "Taken image", "product": "storage", "updateVersion": 1},
      {"entityId": "img-no-version", "text": "No version", "product": "brisel-3"}
    ],
    "instanceTypes": [
      {"entityId": "t-up", "text": "Document label", "cloudIdentifier": "m5.l", "updateVersion": 4},
      {"entityId": "t-same", "text": "Same", "cloudIdentifier": "m5.s", "updateVersion": 3},
      {"entityId": "t-old", "text": "Old", "cloudIdentifier": "m5.o", "updateVersion": 2},
      {"entityId": "t-del", "text": "Deleted", "cloudIdentifier": "m5.d", "updateVersion": 9},
      {"entityId": "t-new", "text": "New", "cloudIdentifier": "m5.n", "updateVersion": 1},
      {"entityId": "t-neg", "text": "Negative", "cloudIdentifier": "m5.x", "updateVersion": 1, "defaultLimit": -1},
      {"entityId": "t-dup-label", "text": "Taken type", "cloudIdentifier": "m5.y", "updateVersion": 1},
      {"entityId": "t-unnamed", "text": "", "cloudIdentifier": "m5.z", "updateVersion": 1}
    ]}})");
  ASSERT_FALSE(plan.empty());

  EXPECT_EQ(entryStatuses("update_plan_images", plan),
            (std::map<std::string, int>{{"img-new", 100},
                                        {"img-known", -100},
                                        {"img-deleted", -100},
                                        {"img-azure", 100},
                                        {"img-caps", -1000},
                                        {"img-dup-label", -1000},
                                        {"img-no-version", -1000}}));
  EXPECT_EQ(entryStatuses("update_plan_instance_types", plan),
            (std::map<std::string, int>{{"t-up", 200},
                                        {"t-same", -100},
                                        {"t-old", -100},
                                        {"t-del", -100},
                                        {"t-new", 100},
                                        {"t-neg", -1000},
                                        {"t-dup-label", -1000},
                                        {"t-unnamed", -1000}}));
  // A known type keeps the administrators' label, not the document's.
  EXPECT_EQ(one("SELECT text FROM update_plan_instance_types WHERE entity_id = 't-up'"), "Up");
}

TEST_F(UpdateServiceTest, RefusedDocumentsStoreNothing) {
  svc::UpdateService awsOnly(plans_, images_, types_, {.azureEnabled = false, .awsEnabled = true});
  struct Case {
    const char* name;
    std::string json, url;
    std::string answer;
  } cases[] = {
      {"both", "{}", "http://127.0.0.1:1/", "internal: cannot set both UpdateJSON and URL"},
      {"neither", "", "", "internal: UpdateJSON or URL must be set"},
      {"schema 2", R"({"schemaVersion": 2})", "",
       "internal: cannot process update plan with schema v2, max processable version is v1"},
      // The identifier test comes first, also with a too new schema and Azure switched off.
      {"both identifiers",
       R"({"schemaVersion": 2, "azure": {"instanceTypes": [{"cloudIdentifier": "a", "azureIdentifier": "b"}]}})",
       "", "internal: cannot set both cloudIdentifier and azureIdentifier"},
      {"empty cloud identifier",
       R"({"aws": {"instanceTypes": [{"entityId": "t", "text": "T", "updateVersion": 1}]}})", "",
       ""},
      {"duplicate entity ids",
       R"({"aws": {"images": [{"entityId": "e", "text": "A", "product": "zul", "updateVersion": 1},
                              {"entityId": "e", "text": "B", "product": "zul", "updateVersion": 1}]}})",
       "", ""},
      // Neither the answer nor the log carries the URL's password.
      {"unreachable URL", "", "http://user:pass@127.0.0.1:1/plan.json", ""},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto r = create(awsOnly, c.json, c.url);
    ASSERT_FALSE(r.ok()) << c.name;
    if (!c.answer.empty()) {
      EXPECT_EQ(failure(r), c.answer) << c.name;
    } else {
      EXPECT_EQ(r.error()->code(), "internal") << c.name << ": " << failure(r);
    }
    if (std::string(c.name) == "schema 2") {
      EXPECT_TRUE(logs.contains("Cannot process planJSON"));
    }
    if (std::string(c.name) == "unreachable URL") {
      EXPECT_NE(failure(r).find("http://[FILTERED]:[FILTERED]@127.0.0.1:1/plan.json"),
                std::string::npos)
          << failure(r);
      EXPECT_TRUE(logs.contains("http://[FILTERED]:[FILTERED]@127.0.0.1:1/plan.json"));
      EXPECT_FALSE(logs.contains("pass")) << logs.text();
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM update_plans"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM update_plan_images"), 0);

  for (const std::string schema :
       {R"({"schemaVersion": 1})", R"({})", R"({"schemaVersion": -3})"}) {
    EXPECT_TRUE(create(service_, schema).ok()) << schema;
  }
}

TEST_F(UpdateServiceTest, ASwitchedOffCloudsSectionIsNeitherJudgedNorStored) {
  svc::UpdateService azureOnly(plans_, images_, types_,
                               {.azureEnabled = true, .awsEnabled = false});
  std::string plan = createOk(azureOnly, R"({"schemaVersion": 1,
    "azure": {"instanceTypes": [{"entityId": "az", "text": "Azure", "azureIdentifier": "Standard_A", "updateVersion": 1}]},
    "aws": {"images": [{"entityId": "aws-img", "text": "AWS", "product": "zul", "updateVersion": 1}],
            "instanceTypes": [{"entityId": "aws-t", "text": "AWS", "cloudIdentifier": "m5", "updateVersion": 1}]}})");
  auto got = azureOnly.Get(admin(), withId<in::UpdatePlanDetailsRequest>(plan));
  ASSERT_TRUE(got.ok()) << failure(got);
  EXPECT_EQ(got.response()->images_size(), 0);
  ASSERT_EQ(got.response()->instance_types_size(), 1);
  EXPECT_EQ(got.response()->instance_types(0).cloud(), "azure");
  EXPECT_EQ(got.response()->instance_types(0).cloud_id(), "Standard_A");
  EXPECT_EQ(got.response()->instance_types(0).status(), 100);
}

TEST_F(UpdateServiceTest, APlanFromAUrlIsAppliedOnceAndTheCatalogueFollows) {
  std::string kept = addType("t-up", "Admins' label", 3);
  PlanServer server(R"({"schemaVersion": 1, "updateNumber": 5, "aws": {
    "images": [{"entityId": "img-new", "text": "Zul 2.0", "product": "zul", "updateVersion": 1,
                "version": "2.0", "buildNumber": "17"}],
    "instanceTypes": [
      {"entityId": "t-up", "text": "Doc label", "cloudIdentifier": "m6.large", "updateVersion": 4,
       "pricePerHour": 2.5, "defaultLimit": 1, "computeUnits": 8, "gpu": true},
      {"entityId": "t-new", "text": "New type", "cloudIdentifier": "c5.large", "updateVersion": 1,
       "defaultLimit": 2}]}})");
  std::string plan = createOk(service_, "", server.url());
  ASSERT_FALSE(plan.empty());

  auto before = service_.Get(admin(), withId<in::UpdatePlanDetailsRequest>(plan));
  ASSERT_TRUE(before.ok()) << failure(before);
  EXPECT_EQ(before.response()->id(), plan);
  ASSERT_EQ(before.response()->images_size(), 1);
  EXPECT_EQ(before.response()->images(0).text(), "Zul 2.0");
  EXPECT_EQ(before.response()->instance_types_size(), 2);
  EXPECT_EQ(count("SELECT count(*) FROM images WHERE entity_id = 'img-new'"), 0);

  ASSERT_EQ(failure(service_.Apply(admin(), withId<in::UpdatePlanApplyRequest>(plan))), "");
  EXPECT_EQ(
      one("SELECT status || '/' || COALESCE(locked, false) || '/' || build_number FROM images "
          "WHERE entity_id = 'img-new'"),
      "100/false/17");
  EXPECT_EQ(
      one("SELECT text || '/' || default_limit || '/' || cloud_identifier || '/' || "
          "update_version || '/' || gpu || '/' || compute_units FROM instance_types WHERE id = $1",
          {kept}),
      "Admins' label/6/m6.large/4/true/8");
  EXPECT_EQ(one("SELECT status || '/' || text FROM instance_types WHERE entity_id = 't-new'"),
            "100/New type");

  // Applied plans stay readable but can be neither applied nor cancelled again.
  EXPECT_TRUE(service_.Get(admin(), withId<in::UpdatePlanDetailsRequest>(plan)).ok());
  EXPECT_EQ(failure(service_.Apply(admin(), withId<in::UpdatePlanApplyRequest>(plan))),
            "internal: Plan is not ready. Plan status is 200");
  EXPECT_EQ(failure(service_.Cancel(admin(), withId<in::UpdatePlanCancelRequest>(plan))),
            "internal: Plan is not ready. Plan status is 200");
  EXPECT_EQ(count("SELECT count(*) FROM instance_types WHERE entity_id = 't-new'"), 1);
}

TEST_F(UpdateServiceTest, CancelRemovesAReadyPlanAndLeavesTheCatalogueAlone) {
  std::string plan = createOk(service_, R"({"aws": {"images": [
      {"entityId": "img-new", "text": "Zul 2.0", "product": "zul", "updateVersion": 1}]}})");
  ASSERT_EQ(failure(service_.Cancel(admin(), withId<in::UpdatePlanCancelRequest>(plan))), "");
  EXPECT_EQ(count("SELECT count(*) FROM update_plan_images"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM images"), 0);
  std::string missing = "internal: cannot find plan with id " + plan;
  EXPECT_EQ(failure(service_.Get(admin(), withId<in::UpdatePlanDetailsRequest>(plan))), missing);
  EXPECT_EQ(failure(service_.Apply(admin(), withId<in::UpdatePlanApplyRequest>(plan))), missing);
  EXPECT_EQ(failure(service_.Cancel(admin(), withId<in::UpdatePlanCancelRequest>(plan))), missing);
}

TEST_F(UpdateServiceTest, EmptyPlansAndCrossCloudEntityIdsAtApply) {
  std::string empty = createOk(service_, R"({"schemaVersion": 1})");
  ASSERT_EQ(failure(service_.Apply(admin(), withId<in::UpdatePlanApplyRequest>(empty))), "");
  EXPECT_EQ(one("SELECT status FROM update_plans WHERE id = $1", {empty}), "200");

  // Judged apply because judging looks at one cloud, but entity ids are unique over all images:
  // the apply fails as a whole and the plan stays ready.
  addImage("img-shared", "Zul azure", dao::ImageStatusAvailable, "azure");
  std::string cross = createOk(service_, R"({"aws": {
    "images": [{"entityId": "img-shared", "text": "Zul aws", "product": "zul", "updateVersion": 1}],
    "instanceTypes": [{"entityId": "t-new", "text": "New", "cloudIdentifier": "c5", "updateVersion": 1}]}})");
  auto r = service_.Apply(admin(), withId<in::UpdatePlanApplyRequest>(cross));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->code(), "internal");
  EXPECT_EQ(count("SELECT count(*) FROM instance_types WHERE entity_id = 't-new'"), 0);
  EXPECT_EQ(one("SELECT status FROM update_plans WHERE id = $1", {cross}), "100");
}

}  // namespace
}  // namespace corvik::testing
