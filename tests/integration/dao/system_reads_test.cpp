/*
 * Integration tests of SystemDao's read methods against a real database, seeded through the
 * DaoTest helpers (user, instanceType, image, system) or raw SQL through exec and one. Each test
 * builds a SystemDao with dao() and checks which rows a query returns and in what order. It also
 * checks the fields the read derives: session costs, URLs, launch flags, storage links,
 * compute-unit totals and tag values. LogCapture counts the SQL lines a read logs, which shows
 * that empty inputs never reach the database and that tag values arrive in one extra statement for
 * all systems. Failures are checked as they come back: a product without a web port fails a whole
 * list, and a failing receiver ends ListAllEach.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/integration/dao/dao_fixture.h"

namespace corvik::testing {
namespace {

using namespace corvik::dao;

// Projects systems to their names in the order the DAO returned them, so list order can be
// asserted directly.
std::vector<std::string> names(const std::vector<SystemDO>& systems) {
  std::vector<std::string> out;
  for (const auto& s : systems) out.push_back(s.Name);
  return out;
}

class SystemReadsTest : public DaoTest {
 protected:
  // Every test starts with two owners, an instance type priced 1.0 per hour with 2 compute units,
  // and images of the zul and storage products, all on the image helper's default cloud.
  void SetUp() override {
    alice = user("alice");
    bob = user("bob");
    small = instanceType("small", 1.0, 2);
    zul = image("zul");
    storage = image("storage");
  }
  // Ids returned by the helpers, passed as owner, instanceType and image of the systems each test
  // creates.
  std::string alice, bob, small, zul, storage;
};

TEST_F(SystemReadsTest, TerminatedSystemsAreLeftOutOnlyWhereTheQuerySaysSo) {
  // Two systems share the name alpha and differ only in status and age, so the name lookup below
  // can pick the live one only by leaving terminated rows out.
  std::string older = system({.owner = alice,
                              .instanceType = small,
                              .image = zul,
                              .name = "alpha",
                              .status = SystemStatusTerminated,
                              .createdAt = "now_utc() - interval '2 hours'"});
  std::string live = system({.owner = alice,
                             .instanceType = small,
                             .image = zul,
                             .name = "alpha",
                             .createdAt = "now_utc() - interval '1 hour'"});
  system({.owner = bob, .instanceType = small, .image = zul, .name = "bobs"});
  auto d = dao();

  // List for alice leaves out the terminated alpha and bob's system, so exactly the live one
  // remains; the empty string puts no filter on cloud.
  auto list = d.List(UserDO{.Id = alice}, "");
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Id, live);

  // ListAll spans every owner but still drops the terminated row, leaving bobs and the live alpha.
  auto all = d.ListAll();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(names(*all), (std::vector<std::string>{"bobs", "alpha"}));  // newest first

  // The name lookup also skips the terminated row; otherwise two rows would match alpha.
  auto byName = d.FindByUserIdAndName(alice, "", "alpha");
  ASSERT_TRUE(byName.ok());
  ASSERT_TRUE(byName->has_value());
  EXPECT_EQ((*byName)->Id, live);

  // FindById does not filter by status, so the terminated row comes back as stored.
  auto terminated = d.FindById(older);
  ASSERT_TRUE(terminated.ok());
  ASSERT_TRUE(terminated->has_value());
  EXPECT_EQ((*terminated)->Status, SystemStatusTerminated);

  // FindByUserId keeps terminated systems too, newest first: live (one hour old) before older (two
  // hours old).
  auto byUser = d.FindByUserId(alice);
  ASSERT_TRUE(byUser.ok());
  ASSERT_EQ(byUser->size(), 2u);
  EXPECT_EQ((*byUser)[0].Id, live);
  EXPECT_EQ((*byUser)[1].Id, older);

  auto missing = d.FindById("00000000-0000-0000-0000-000000000000");
  // A lookup that finds no row is still ok; absence is reported through the empty optional, not as
  // an error.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(SystemReadsTest, CloudFiltersCompareTheImageCloudExactly) {
  // A second zul image on azure; zul from SetUp has the helper's default cloud, which the cases
  // below expect to be aws.
  std::string azureImage = image("zul", "azure");
  system({.owner = alice, .instanceType = small, .image = zul, .name = "on-aws"});
  system({.owner = alice, .instanceType = small, .image = azureImage, .name = "on-azure"});
  auto d = dao();
  struct Case {
    std::string cloud;
    std::vector<std::string> want;
  } cases[] = {
      {"aws", {"on-aws"}}, {"azure", {"on-azure"}}, {"AWS", {}}, {"", {"on-azure", "on-aws"}}};
  // The cloud compared is the image's: "AWS" matches nothing because the comparison is
  // case-sensitive, and an empty cloud turns the filter off.
  for (const auto& c : cases) {
    auto list = d.List(UserDO{.Id = alice}, c.cloud);
    ASSERT_TRUE(list.ok());
    auto got = names(*list);
    // Order is not part of this test, so both sides are sorted before comparing.
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "cloud " << c.cloud;
  }
  // The cloud filter applies to the name lookup as well, so the aws system is not found when azure
  // is asked for.
  auto found = d.FindByUserIdAndName(alice, "azure", "on-aws");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
}

TEST_F(SystemReadsTest, RunningSessionIsPricedNowAndCompletedOnesAreSummed) {
  // Priced 2.0 per hour with 4 compute units, while the sessions below store 0.5 per hour, so the
  // result shows which price the read uses.
  std::string it = instanceType("priced", 2.0, 4);
  std::string id = system({.owner = alice,
                           .instanceType = it,
                           .image = zul,
                           .name = "busy",
                           .status = SystemStatusStarted});
  std::string idle = system({.owner = alice, .instanceType = it, .image = zul, .name = "idle"});
  auto session = [&](const std::string& sys, const std::string& start, int status,
                     std::optional<double> cost) {
    // The start time is spliced into the SQL text because it is an expression the database
    // evaluates; the rest is bound, sys as $1, status as $2, cost as $3 and the instance type as
    // $4.
    exec(
        "INSERT INTO sessions(system, start, status, cost, instance_type, price_per_hour, "
        "instance_type_cloud_identifier, compute_units, gpu) "
        "VALUES ($1, " +
            start + ", $2, $3, $4, 0.5, 'x', 4, false)",
        {sys, status, cost, it});
  };
  // Opened at another price: the running one is priced at today's 2.0 per hour.
  session(id, "now_utc() - interval '90 minutes'", 100, std::nullopt);
  // Two completed sessions (status 200) whose stored costs give 1.5 + 2.5 = 4.0 for the
  // previous-sessions total.
  session(id, "now_utc() - interval '9 hours'", 200, 1.5);
  session(id, "now_utc() - interval '8 hours'", 200, 2.5);
  session(id, "now_utc() - interval '7 hours'", -1000, 100.0);  // failed: counted nowhere

  auto d = dao();
  auto got = d.FindById(id);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  auto msg = (*got)->ToProtoV2();
  // The running session is 90 minutes old, and 1.5 hours at 2.0 per hour gives 3.0; the tolerance
  // absorbs the time that passes between insert and read.
  EXPECT_NEAR(msg.current_session_cost(), 3.0, 0.01);
  EXPECT_FLOAT_EQ(msg.previous_sessions_cost(), 4.0f);

  // A system with no sessions leaves CurrentSessionCost unset, and the message turns both costs
  // into 0.
  auto none = d.FindById(idle);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE((*none)->CurrentSessionCost.has_value());
  EXPECT_EQ((*none)->ToProto().current_session_cost(), 0.0f);
  EXPECT_EQ((*none)->ToProto().previous_sessions_cost(), 0.0f);
}

TEST_F(SystemReadsTest, UrlsAndLaunchFollowStatusAndProduct) {
  // brisel-3 and storage are products with their own web ports; odd-product has none, which the
  // end of the test relies on.
  std::string brisel = image("brisel-3");
  std::string odd = image("odd-product");
  struct Case {
    std::string name, image;
    int status;
    std::optional<std::string> privateIp;
    std::string wantUrl;  // empty: no URL
    bool canLaunch;
  } cases[] = {
      {"stopped", zul, SystemStatusStopped, "10.0.0.5", "", true},
      {"started-zul", zul, SystemStatusStarted, "10.0.0.5", "http://10.0.0.5:12345", false},
      {"started-no-address", zul, SystemStatusStarted, std::nullopt, "http://:12345", false},
      {"started-brisel", brisel, SystemStatusStarted, "10.0.0.6", "http://10.0.0.6:54321", false},
      {"started-storage", storage, SystemStatusStarted, "10.0.0.7", "http://10.0.0.7:9990", false},
      {"starting", zul, SystemStatusStarting, "10.0.0.8", "", false},
  };
  auto d = dao();
  for (const auto& c : cases) {
    // Each case adds its system to alice inside the loop, so the List after the loop reads all of
    // them plus the odd one.
    std::string id = system({.owner = alice,
                             .instanceType = small,
                             .image = c.image,
                             .name = c.name,
                             .status = c.status,
                             .privateIp = c.privateIp});
    auto got = d.FindById(id);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    const SystemDO& s = **got;
    EXPECT_EQ(s.DefaultUrl, c.wantUrl) << c.name;
    // Urls holds either nothing or exactly the default URL.
    EXPECT_EQ(s.Urls,
              c.wantUrl.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.wantUrl})
        << c.name;
    // Only the stopped system can be launched; started and starting ones cannot.
    EXPECT_EQ(s.CanLaunch, c.canLaunch) << c.name;
  }

  // A started system of a product without a web port fails the whole read.
  system({.owner = alice,
          .instanceType = small,
          .image = odd,
          .name = "odd",
          .status = SystemStatusStarted});
  // List reads every system of alice, so one row whose port cannot be assigned fails the whole
  // call instead of being skipped.
  auto list = d.List(UserDO{.Id = alice}, "");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().text(), "cannot assign port for product 'odd-product'");
}

TEST_F(SystemReadsTest, StorageLinkShowsOnlyAStartedStorageSystem) {
  // Three storage systems of bob: started with both addresses, started with only a private
  // address, and stopped.
  std::string started = system({.owner = bob,
                                .instanceType = small,
                                .image = storage,
                                .name = "store-up",
                                .status = SystemStatusStarted,
                                .privateIp = "10.1.0.1",
                                .publicIp = "34.0.0.1"});
  std::string startedNoPublic = system({.owner = bob,
                                        .instanceType = small,
                                        .image = storage,
                                        .name = "store-private",
                                        .status = SystemStatusStarted,
                                        .privateIp = "10.1.0.2"});
  std::string stopped = system({.owner = bob,
                                .instanceType = small,
                                .image = storage,
                                .name = "store-down",
                                .privateIp = "10.1.0.3"});
  std::string unlinked = system({.owner = alice, .instanceType = small, .image = zul, .name = "u"});
  // Systems of alice point at those storage systems through storageSystem; unlinked points at
  // none.
  std::string toStarted = system(
      {.owner = alice, .instanceType = small, .image = zul, .name = "a", .storageSystem = started});
  std::string toPrivate = system({.owner = alice,
                                  .instanceType = small,
                                  .image = zul,
                                  .name = "b",
                                  .storageSystem = startedNoPublic});
  std::string toStopped = system(
      {.owner = alice, .instanceType = small, .image = zul, .name = "c", .storageSystem = stopped});
  struct Case {
    std::string id;
    bool webclientPublic;
    std::string wantId, wantUrl;
  } cases[] = {
      {unlinked, false, "", ""},
      {toStopped, false, stopped, ""},
      {toStopped, true, stopped, ""},
      {toStarted, false, started, "http://10.1.0.1:9990"},
      {toStarted, true, started, "http://34.0.0.1:9990"},
      {toPrivate, true, startedNoPublic, "http://:9990"},  // as the statement builds it
  };
  for (const auto& c : cases) {
    // Each case builds its own DAO because the public-address choice is a DAO setting. The storage
    // URL uses the public address only when webclientUsePublicIP is set; a stopped link keeps its
    // id but gets no URL.
    auto got = dao({.webclientUsePublicIP = c.webclientPublic}).FindById(c.id);
    ASSERT_TRUE(got.ok()) << got.error().text();
    auto msg = (*got)->ToProtoV2();
    EXPECT_EQ(msg.storage_system_id(), c.wantId) << c.id << " public " << c.webclientPublic;
    EXPECT_EQ(msg.storage_system_url(), c.wantUrl) << c.id << " public " << c.webclientPublic;
    // When no URL is built, the read also leaves both storage address fields empty, so a stopped
    // or absent link carries nothing.
    if (c.wantUrl.empty()) {
      EXPECT_FALSE((*got)->StoragePrivateWebAddress.has_value());
      EXPECT_FALSE((*got)->StoragePublicWebAddress.has_value());
    }
  }

  // The storage list: started storage systems of every owner, newest first, by cloud.
  auto available = dao().GetAvailableStorageSystems("");
  ASSERT_TRUE(available.ok());
  // store-private was created after store-up, hence first; the stopped store-down is left out.
  EXPECT_EQ(names(*available), (std::vector<std::string>{"store-private", "store-up"}));
  // Every storage image has the helper's default cloud, so asking for azure returns none.
  auto onAzure = dao().GetAvailableStorageSystems("azure");
  ASSERT_TRUE(onAzure.ok());
  EXPECT_TRUE(onAzure->empty());
  // The input messages keep the list order, so index 1 is store-up, the older one.
  auto inputs = SystemDao::StorageSystemsListToInputProto(*available);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[1].id(), started);
  EXPECT_EQ(inputs[1].name(), "store-up");
}

TEST_F(SystemReadsTest, ComputeUnitSumAgreesWithThePerUserList) {
  // Before any system exists the sum is 0, not an error; valueOr(-1) would make a failed read show
  // as -1.
  EXPECT_EQ(dao().GetCurrentComputeUnitsUsage().valueOr(-1), 0);

  struct Row {
    std::string owner;
    int status, cu;
  };
  // Every count is a distinct power of two, so each total below identifies exactly which rows were
  // counted.
  std::vector<Row> rows = {
      {alice, SystemStatusStarted, 4},      {alice, SystemStatusScaling, 8},
      {alice, SystemStatusStopped, 2},      {alice, SystemStatusInitializing, 1},
      {alice, SystemStatusStopping, 64},    {alice, SystemStatusTerminating, 128},
      {alice, SystemStatusTerminated, 256}, {alice, SystemStatusFailed, 512},
      {alice, SystemStatusFailing, 16},     {bob, SystemStatusStarted, 32},
  };
  int i = 0;
  for (const auto& r : rows) {
    // A fresh instance type per row carries that row's compute units; the same i names both the
    // type and the system and is advanced only afterwards.
    std::string it = instanceType("cu" + std::to_string(i), 1.0, r.cu);
    system({.owner = r.owner,
            .instanceType = it,
            .image = zul,
            .name = "s" + std::to_string(i++),
            .status = r.status});
  }
  auto d = dao();
  // Of alice's nine rows only failing (16), scaling (8), started (4) and initializing (1) consume
  // units; stopped, stopping, terminating, terminated and failed do not.
  auto consuming = d.FindSystemsConsumingCuByUserId(alice);
  ASSERT_TRUE(consuming.ok());
  std::vector<int> cus;
  for (const auto& s : *consuming) cus.push_back(s.ComputeUnits);
  // The per-user list counts a scaling system; largest first.
  EXPECT_EQ(cus, (std::vector<int>{16, 8, 4, 1}));

  // The organisation-wide sum leaves scaling systems out and counts every owner.
  auto sum = d.GetCurrentComputeUnitsUsage();
  ASSERT_TRUE(sum.ok());
  // Failing 16, started 4 and initializing 1 from alice plus bob's started 32 give 53; alice's
  // scaling 8 is the one difference from the per-user list.
  EXPECT_EQ(*sum, 16 + 4 + 1 + 32);
}

TEST_F(SystemReadsTest, IdListsAndStatusLists) {
  // Three failed systems with different VM statuses and one started system with a running VM keep
  // the status filter apart from the VM filter.
  std::string a = system({.owner = alice,
                          .instanceType = small,
                          .image = zul,
                          .name = "a",
                          .status = SystemStatusFailed,
                          .vmStatus = VMStatusRunning,
                          .createdAt = "now_utc() - interval '1 hour'"});
  std::string b = system({.owner = alice,
                          .instanceType = small,
                          .image = zul,
                          .name = "b",
                          .status = SystemStatusFailed,
                          .vmStatus = VMStatusDeallocated});
  std::string c = system({.owner = bob,
                          .instanceType = small,
                          .image = zul,
                          .name = "c",
                          .status = SystemStatusFailed,
                          .vmStatus = VMStatusTerminated});
  system({.owner = bob,
          .instanceType = small,
          .image = zul,
          .name = "d",
          .status = SystemStatusStarted,
          .vmStatus = VMStatusRunning});
  auto d = dao();

  auto byIds = d.FindAllByIds({a, b, "00000000-0000-0000-0000-000000000000"});
  ASSERT_TRUE(byIds.ok());
  // a was created an hour earlier, so b comes first.
  EXPECT_EQ(names(*byIds), (std::vector<std::string>{"b", "a"}));

  // The state filter spans owners, so bob's c is included; order is not asserted, hence the sort.
  auto inStates = d.FindSystemsInStates({SystemStatusFailed});
  ASSERT_TRUE(inStates.ok());
  auto got = names(*inStates);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));

  auto running = d.FindFailedSystemsWithRunningVM();
  ASSERT_TRUE(running.ok());
  // Only a is both failed and running: b and c are failed with other VM states, and d runs but is
  // started.
  EXPECT_EQ(names(*running), (std::vector<std::string>{"a"}));
  (void)c;

  // A malformed id is the database's failure, not an empty answer.
  EXPECT_FALSE(d.FindAllByIds({"not-a-uuid"}).ok());
}

TEST_F(SystemReadsTest, EmptyListsSendNoStatement) {
  auto d = dao();
  // Capture starts after dao() is built, so only what the two reads below send is seen.
  LogCapture capture;
  auto byIds = d.FindAllByIds({});
  auto inStates = d.FindSystemsInStates({});
  ASSERT_TRUE(byIds.ok());
  ASSERT_TRUE(inStates.ok());
  EXPECT_TRUE(byIds->empty());
  EXPECT_TRUE(inStates->empty());
  // Each statement the DAO sends logs a line whose message is SQL; none here shows both empty
  // inputs returned before reaching the database.
  EXPECT_FALSE(capture.contains("\"message\":\"SQL\"")) << capture.text();
  // The counter itself works: a real read is seen.
  (void)d.ListAll();
  EXPECT_TRUE(capture.contains("\"message\":\"SQL\""));
}

TEST_F(SystemReadsTest, TagValuesComeWithEverySystemInOneStatement) {
  std::string tagged = system({.owner = alice, .instanceType = small, .image = zul, .name = "t"});
  std::string plain = system({.owner = alice, .instanceType = small, .image = zul, .name = "p"});
  // Two tag definitions, team and old, the second inserted with status -100.
  std::string team =
      one("INSERT INTO tags(label, input_type, required) VALUES ('team', 'text', "
          "true) RETURNING id");
  std::string gone =
      one("INSERT INTO tags(label, input_type, required, status) VALUES "
          "('old', 'text', false, -100) RETURNING id");
  // Values for tagged go through TagDataDao in a committed transaction, with t2 holding an empty
  // string; plain's NULL value is inserted directly because the DAO path here stores strings as
  // given.
  TagDataDao tags(db_);
  auto tx = db_.begin();
  ASSERT_TRUE(tx.ok());
  TagDataProto t1, t2;
  t1.set_tag_id(team);
  t1.set_value("blue");
  t2.set_tag_id(gone);
  t2.set_value("");
  ASSERT_TRUE(tags.CreateAllInTransaction(*tx, tagged, {t1, t2}).ok());
  ASSERT_TRUE(tx->commit().ok());
  exec("INSERT INTO tag_data(tag, system, value) VALUES ($1, $2, NULL)", {team, plain});

  LogCapture capture;
  auto list = dao().List(UserDO{.Id = alice}, "");
  ASSERT_TRUE(list.ok()) << list.error().text();
  std::string logged = capture.text();
  size_t statements = 0;
  // Counts every occurrence of the SQL marker; ++p moves past the last match so the same one is
  // not found again.
  for (size_t p = 0; (p = logged.find("\"message\":\"SQL\"", p)) != std::string::npos; ++p) {
    ++statements;
  }
  EXPECT_EQ(statements, 2u);  // the systems, then the tag values of all of them

  for (const auto& s : *list) {
    // ListToValueProto turns the system's tags into value messages carrying label, value and the
    // system id.
    auto values = TagDataDao::ListToValueProto(s.Tags);
    std::vector<std::string> shown;
    for (const auto& v : values) {
      EXPECT_EQ(v.system_id(), s.Id);
      shown.push_back(v.label() + "=" + v.value());
    }
    std::sort(shown.begin(), shown.end());
    if (s.Id == tagged) {
      // An empty value is stored as given; a deleted definition still lends its label.
      EXPECT_EQ(shown, (std::vector<std::string>{"old=", "team=blue"}));
      // Both values, the empty one included, are present rather than absent.
      for (const auto& t : s.Tags) EXPECT_TRUE(t.Value.has_value());
    } else {
      EXPECT_EQ(shown, (std::vector<std::string>{"team="}));  // NULL shows as empty text
    }
  }
}

TEST_F(SystemReadsTest, ASystemListedOncePerOpenSessionShowsItsTagsOnEveryCopy) {
  // A started system with two open sessions (status 100, no stop time) is returned twice by each
  // list, once per session.
  std::string id = system({.owner = alice,
                           .instanceType = small,
                           .image = zul,
                           .name = "twice",
                           .status = SystemStatusStarted});
  std::string team =
      one("INSERT INTO tags(label, input_type, required) VALUES ('team', 'text', true) "
          "RETURNING id");
  exec("INSERT INTO tag_data(tag, system, value) VALUES ($1, $2, 'blue')", {team, id});
  for (const char* ago : {"1 hour", "2 hours"}) {
    exec(
        "INSERT INTO sessions(system, start, status, instance_type, price_per_hour, "
        "instance_type_cloud_identifier, compute_units, gpu) "
        "VALUES ($1, now_utc() - $2::interval, 100, $3, 1.0, 'x', 2, false)",
        {id, ago, small});
  }
  auto d = dao();
  // Both list methods are checked, and every copy, not only the first, must carry the single tag
  // value.
  for (auto list : {d.List(UserDO{.Id = alice}, ""), d.ListAll()}) {
    ASSERT_TRUE(list.ok()) << list.error().text();
    ASSERT_EQ(list->size(), 2u);
    for (const auto& s : *list) {
      ASSERT_EQ(s.Tags.size(), 1u) << s.Id;
      EXPECT_EQ(s.Tags[0].Label, "team");
      EXPECT_EQ(s.Tags[0].Value.value_or(""), "blue");
    }
  }
}

// The statements a read logged, in order.
std::vector<std::string> statements(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    auto at = line.find("\"query\":");
    // Keeps the text from the query key up to the time key, so equal statements compare equal
    // whatever their timing; a line without a time key keeps everything after the query key.
    if (at != std::string::npos) out.push_back(line.substr(at, line.find("\"time\"") - at));
  }
  return out;
}

TEST_F(SystemReadsTest, ListAllEachHandsWhatListAllReadsOneByOne) {
  std::string odd = image("odd-product");
  // Four systems with staggered creation times; gone is terminated and must be missing from both
  // reads.
  system({.owner = alice,
          .instanceType = small,
          .image = zul,
          .name = "started",
          .status = SystemStatusStarted,
          .privateIp = "10.0.0.7",
          .createdAt = "now_utc() - interval '3 hours'"});
  system({.owner = bob,
          .instanceType = small,
          .image = storage,
          .name = "stopped",
          .createdAt = "now_utc() - interval '2 hours'"});
  system({.owner = bob,
          .instanceType = small,
          .image = zul,
          .name = "gone",
          .status = SystemStatusTerminated});
  system({.owner = alice, .instanceType = small, .image = zul, .name = "newest"});
  std::string team =
      one("INSERT INTO tags(label, input_type, required) VALUES ('team', 'text', true) "
          "RETURNING id");
  // One team value for every system row, so the tag statement has rows to return.
  exec("INSERT INTO tag_data(tag, system, value) SELECT $1, id, 'blue' FROM systems", {team});
  auto d = dao();

  LogCapture listed;
  auto all = d.ListAll();
  ASSERT_TRUE(all.ok()) << all.error().text();
  std::vector<std::string> listedStatements = statements(listed);

  LogCapture handed;
  std::vector<std::string> each;
  // The receiver gets each system with an empty Tags list even though the same tag statement is
  // sent; returning an ok Status lets the read go on.
  Status st = d.ListAllEach([&](SystemDO& s) {
    EXPECT_TRUE(s.Tags.empty());
    each.push_back(s.ToProto().DebugString());
    return Status();
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::vector<std::string> want;
  // ListAll's messages must match what the receiver saw, in the same order.
  for (const auto& s : *all) want.push_back(s.ToProto().DebugString());
  EXPECT_EQ(each, want);
  EXPECT_EQ(names(*all), (std::vector<std::string>{"newest", "stopped", "started"}));
  // The same statements, tag values included, so the log and the database see no difference.
  EXPECT_EQ(statements(handed), listedStatements);
  EXPECT_EQ(listedStatements.size(), 2u);

  // A failure of the receiver ends the read there and comes back as it is.
  size_t calls = 0;
  // The receiver fails on the first system; the read returns that failure unchanged and hands over
  // no further system.
  st = d.ListAllEach([&](SystemDO&) -> Status {
    ++calls;
    return fail("full");
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "full");
  EXPECT_EQ(calls, 1u);

  // As in ListAll, a started system of a product without a web port fails the read.
  system({.owner = bob,
          .instanceType = small,
          .image = odd,
          .name = "odd",
          .status = SystemStatusStarted});
  // bob's odd system is started with a product that has no web port, so the read fails with the
  // same message as List.
  st = d.ListAllEach([](SystemDO&) { return Status(); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "cannot assign port for product 'odd-product'");
}

TEST_F(SystemReadsTest, TagValueWithAnUnknownTagFailsTheTransaction) {
  std::string id = system({.owner = alice, .instanceType = small, .image = zul, .name = "t"});
  std::string team =
      one("INSERT INTO tags(label, input_type, required) VALUES ('team', 'text', "
          "true) RETURNING id");
  TagDataDao tags(db_);
  TagDataProto good, bad;
  good.set_tag_id(team);
  good.set_value("x");
  bad.set_tag_id("00000000-0000-0000-0000-000000000000");
  {
    auto tx = db_.begin();
    ASSERT_TRUE(tx.ok());
    // The bad value makes the whole call fail, and the transaction is never committed, so the good
    // value written before it is gone too, as the count of 0 shows.
    EXPECT_FALSE(tags.CreateAllInTransaction(*tx, id, {good, bad}).ok());
  }  // rolled back by the caller (here: the transaction's end)
  EXPECT_EQ(one("SELECT count(*) FROM tag_data"), "0");
  // FindAllForSystemId agrees: an empty list, not an error.
  auto none = tags.FindAllForSystemId(id);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace corvik::testing
