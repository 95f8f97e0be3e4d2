// The reading operations of the public system service.

#include <string>
#include <vector>

#include "tests/integration/services/services_fixture.h"

namespace corvik::testing {
namespace {

namespace rpc = ::corvik::rpc::v2;

// Checks the reading operations of the system service: Get, FindByName, List, ListStorageSystems
// and GetCUConsumptionInfo. The fixture adds helpers that insert a session or a model row for a
// system straight into the database, call Get on any service instance as a named user, and reduce
// a list of systems to their ids in order. Some tests build their own SystemService over the
// fixture's daos and enqueuer, either with a model refresher that records its calls or on a pool
// with one idle connection, to see what Get does besides answering.
class SystemLookupsTest : public ServicesTest {
 protected:
  // Inserts a session row on the small type and returns its id, which is the value the model
  // refresher receives.
  std::string session(const std::string& systemId) {
    return one(
        "INSERT INTO sessions(system, instance_type, price_per_hour, compute_units, gpu, "
        "instance_type_cloud_identifier) VALUES ($1, $2, 1.5, 2, false, 'small-id') "
        "RETURNING id",
        {systemId, small});
  }
  // Adds a model row with status 0 unless told otherwise; the refresh test shows that a model
  // stored with status -1000 is not returned by Get.
  void model(const std::string& systemId, const std::string& key, int status = 0) {
    exec(
        "INSERT INTO zul_models(system, key, status, instance_type, "
        "instance_type_cloud_identifier, price_per_hour, compute_units, gpu) "
        "VALUES ($1, $2, $3, $4, 'small-id', 1.5, 2, false)",
        {systemId, key, status, small});
  }
  twirp::Result<rpc::SystemDetailsResponse> get(services::v2::SystemService& svc,
                                                const std::string& who, const std::string& id) {
    rpc::SystemDetailsRequest r;
    r.set_id(id);
    return svc.Get(as(who), r);
  }
  // Returns ids, not names, in the order the response lists them, so the comparisons below depend
  // on order.
  static std::vector<std::string> names(
      const google::protobuf::RepeatedPtrField<dao::SystemProtoV2>& systems) {
    std::vector<std::string> out;
    for (const auto& s : systems) out.push_back(s.id());
    return out;
  }
};

// Unknown, malformed and empty ids give not_found for every caller, so the lookup comes before the
// rights check. A storage system can be read by an administrator but not by its owner.
TEST_F(SystemLookupsTest, GetAnswersNotFoundBeforeRightsAndRightsBeforeDetails) {
  std::string mine = sys(dao::SystemStatusStopped);
  std::string storage = sys(dao::SystemStatusStopped, image("storage"));
  struct Case {
    std::string who, id, want;
  } cases[] = {
      {owner, mine, "ok"},
      {admin, mine, "ok"},
      {other, mine, "failed_precondition: Unauthorized"},
      {owner, storage, "failed_precondition: Unauthorized"},
      {admin, storage, "ok"},
      {admin, "00000000-0000-0000-0000-00000000abcd",
       "not_found: Cannot find system with ID 00000000-0000-0000-0000-00000000abcd"},
      {owner, "not-a-uuid", "not_found: Cannot find system with ID not-a-uuid"},
      {owner, "", "not_found: Cannot find system with ID "},
  };
  for (const auto& c : cases) {
    auto r = get(systems_, c.who, c.id);
    EXPECT_EQ(rpcError(r), c.want) << c.id;
    if (r.ok()) {
      EXPECT_EQ(r.response()->system().id(), c.id);
    }
  }
}

// The refresher is called only for the started zul system that has a session, and it receives that
// session's id. A started system without a session gets a log line instead, and a refresher that
// fails still lets the stored models be shown.
TEST_F(SystemLookupsTest, ModelsAreRefreshedOnlyForAStartedZulSystemWithASession) {
  std::vector<std::string> refreshed;
  services::v2::SystemService svc(
      *daos_, enqueuer_, [&](const dao::SystemDO& s, const std::string& sessionId) -> Status {
        refreshed.push_back(s.Id + "/" + sessionId);
        return fail("product unreachable");  // the stored models are shown all the same
      });
  std::string started = sys(dao::SystemStatusStarted);
  std::string withSession = session(started);
  std::string noSession = sys(dao::SystemStatusStarted);
  std::string stopped = sys(dao::SystemStatusStopped);
  session(stopped);
  std::string brisel = sys(dao::SystemStatusStarted, image("brisel-3"));
  session(brisel);
  // Each system gets one model keyed by the first four characters of its id; the started one also
  // gets a "gone" model with status -1000.
  for (const auto& id : {started, noSession, stopped, brisel}) model(id, "m-" + id.substr(0, 4));
  model(started, "gone", -1000);

  LogCapture logs;
  struct Case {
    std::string id;
    int models;
  } cases[] = {{started, 1}, {noSession, 1}, {stopped, 1}, {brisel, 0}};
  for (const auto& c : cases) {
    auto r = get(svc, owner, c.id);
    ASSERT_TRUE(r.ok()) << rpcError(r);
    EXPECT_EQ(r.response()->models_size(), c.models) << c.id;
  }
  EXPECT_EQ(refreshed, std::vector<std::string>{started + "/" + withSession});
  EXPECT_TRUE(logs.contains("Cannot refresh models for system without running session"));
}

TEST_F(SystemLookupsTest, GetCarriesTheTagValues) {
  std::string id = sys(dao::SystemStatusStopped);
  std::string team = tag("team", false);
  exec("INSERT INTO tag_data(tag, system, value) VALUES ($1, $2, 'data')", {team, id});
  auto r = get(systems_, owner, id);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.response()->tags_size(), 1);
  EXPECT_EQ(r.response()->tags(0).label(), "team");
  EXPECT_EQ(r.response()->tags(0).value(), "data");
}

// Get holds one connection at a time, so a pool with one idle connection per caller serves a
// steady load of them without opening another (each a password exchange).
TEST_F(SystemLookupsTest, GetTakesOneConnectionAtATime) {
  std::string id = sys(dao::SystemStatusStarted);
  session(id);
  model(id, "m1");
  db::Database pool(tdb_->params(), db::PoolOptions{.maxIdle = 1});
  dao::Daos daos(pool, dao::SystemSettings{});
  services::v2::SystemService svc(daos, enqueuer_, nullptr);
  for (int i = 0; i < 3; ++i) {
    auto r = get(svc, owner, id);
    ASSERT_TRUE(r.ok()) << rpcError(r);
    EXPECT_EQ(r.response()->models_size(), 1);
  }
  EXPECT_EQ(pool.connectionsOpened(), 1);
}

// FindByName searches only the caller's own systems, so even an administrator cannot find another
// user's system by name. An empty cloud finds the aws system, another cloud gives not_found, and
// an empty name gives invalid_argument.
TEST_F(SystemLookupsTest, FindByNameSeesOnlyTheCallersOwnSystems) {
  std::string mine = sys(dao::SystemStatusStopped);
  exec("UPDATE systems SET name = 'alpha' WHERE id = $1", {mine});
  std::string theirs = sys(dao::SystemStatusStopped, "", other);
  exec("UPDATE systems SET name = 'beta' WHERE id = $1", {theirs});
  struct Case {
    std::string who, cloud, name, want;
  } cases[] = {
      {owner, "", "alpha", "ok"},
      {owner, "aws", "alpha", "ok"},
      {owner, "azure", "alpha", "not_found: Cannot find system with name alpha"},
      {owner, "aws", "", "invalid_argument: Name must be set"},
      {owner, "", "beta", "not_found: Cannot find system with name beta"},
      {admin, "", "beta", "not_found: Cannot find system with name beta"},
  };
  for (const auto& c : cases) {
    rpc::SystemFindByNameRequest r;
    r.set_cloud(c.cloud);
    r.set_name(c.name);
    EXPECT_EQ(rpcError(systems_.FindByName(as(c.who), r)), c.want) << c.name << " " << c.cloud;
  }
}

// List returns the caller's own systems that are not terminated, narrowed by cloud, along with
// product flags that ignore the cloud: zul is available from the azure image, storage only to the
// administrator, and brisel to no one, since one of its images is locked and the other has status
// -1000.
TEST_F(SystemLookupsTest, ListShowsOwnSystemsAndWhatCanBeLaunchedAnywhere) {
  std::string azureZul = image("zul", "azure");
  exec("UPDATE images SET status = 299 WHERE id = $1", {azureZul});
  std::string storage = image("storage", "aws");
  exec("UPDATE images SET status = 299 WHERE id = $1", {storage});
  std::string lockedBrisel = image("brisel-3", "aws");
  exec("UPDATE images SET status = 299, locked = true WHERE id = $1", {lockedBrisel});
  std::string failedBrisel = image("brisel-3", "azure");
  exec("UPDATE images SET status = -1000 WHERE id = $1", {failedBrisel});

  std::string mine = sys(dao::SystemStatusStopped);
  sys(dao::SystemStatusTerminated);
  sys(dao::SystemStatusStopped, "", other);
  std::string adminsOwn = sys(dao::SystemStatusStopped, "", admin);

  struct Case {
    std::string who, cloud;
    std::vector<std::string> systems;
    bool zul, brisel, storage;
  } cases[] = {
      {owner, "", {mine}, true, false, false},
      {owner, "azure", {}, true, false, false},  // the cloud narrows the systems only
      {admin, "", {adminsOwn}, true, false, true},
  };
  for (const auto& c : cases) {
    rpc::SystemsListRequest r;
    r.set_cloud(c.cloud);
    auto res = systems_.List(as(c.who), r);
    ASSERT_TRUE(res.ok()) << rpcError(res);
    EXPECT_EQ(names(res.response()->systems()), c.systems) << c.who << c.cloud;
    EXPECT_EQ(res.response()->zul_available(), c.zul);
    EXPECT_EQ(res.response()->brisel_3_available(), c.brisel);
    EXPECT_EQ(res.response()->storage_available(), c.storage);
    EXPECT_TRUE(res.response()->can_launch());  // "large" is still free for everyone
  }

  // With every type used up, nothing can be launched.
  exec("UPDATE instance_types SET default_limit = 0");
  auto none = systems_.List(as(owner), rpc::SystemsListRequest{});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.response()->can_launch());
}

// Any user may list storage systems; only the started one of the administrator's two is listed,
// and asking for azure returns none.
TEST_F(SystemLookupsTest, StorageSystemsAndComputeUnits) {
  std::string storageImage = image("storage", "aws");
  std::string started = sys(dao::SystemStatusStarted, storageImage, admin);
  sys(dao::SystemStatusStopped, storageImage, admin);
  rpc::ListStorageSystemsRequest lr;
  auto listed = systems_.ListStorageSystems(as(owner), lr);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(names(listed.response()->systems()), std::vector<std::string>{started});
  lr.set_cloud("azure");
  EXPECT_EQ(systems_.ListStorageSystems(as(owner), lr).response()->systems_size(), 0);

  // small has 2 compute units, large 8.
  std::string running = sys(dao::SystemStatusStarted);
  std::string scaling = sys(dao::SystemStatusScaling);
  exec("UPDATE systems SET instance_type = $2 WHERE id = $1", {scaling, large});
  sys(dao::SystemStatusStopped);
  sys(dao::SystemStatusStarted, "", other);
  auto cu = systems_.GetCUConsumptionInfo(as(owner), rpc::GetCUConsumptionInfoRequest{});
  ASSERT_TRUE(cu.ok()) << rpcError(cu);
  EXPECT_EQ(cu.response()->available_cu(), -1);
  // Every owner's started systems count (the storage one, ours, the other's); scaling does not.
  EXPECT_EQ(cu.response()->consumed_cu(), 6);
  // Two entries: first the caller's scaling system with 8 units on large, then the running one.
  // The stopped system and the other user's system are not listed.
  ASSERT_EQ(cu.response()->systems_consumption_info_size(), 2);
  EXPECT_EQ(cu.response()->systems_consumption_info(0).system_id(), scaling);
  EXPECT_EQ(cu.response()->systems_consumption_info(0).cu(), 8);
  EXPECT_EQ(cu.response()->systems_consumption_info(1).system_id(), running);
}

}  // namespace
}  // namespace corvik::testing
