// The field checks of new, started and rescaled systems against stored data.

#include <string>
#include <vector>

#include "internal/validations/system.h"
#include "tests/integration/services/services_fixture.h"

namespace corvik::testing {
namespace {

using validations::SystemErrors;

// Runs the system validations against a seeded database and compares their findings as "field:
// message" strings, which `describe` builds in the validator's own order. `check` validates a
// `NewSystem` as the owner or as a named user, loading that user with instance limits through the
// DAO. A validation that fails outright becomes a single "failure: ..." entry instead of a list.
// Each test starts from `valid()`, a request that passes, and changes one or two fields, so every
// expected list names exactly the checks that change trips and their order. `SetUp` creates the
// `fresh` instance type the valid request uses and gives the fixture's image status 299, the
// status the catalogue cases let through.
std::vector<std::string> describe(const SystemErrors& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.field() + ": " + e.message());
  return out;
}

// `valid()` refers to `fresh` and `zulImage`, so SetUp must have run before any case builds a
// request.
class SystemValidationTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // A new type rather than the fixture's `small`, whose default limit one test sets to 0, so the
    // valid request keeps passing in every test.
    fresh = instanceType("fresh", 1.0, 1);
    exec("UPDATE images SET status = 299 WHERE id = $1", {zulImage});
  }
  dao::UserDO userRecord(const std::string& id) {
    auto u = daos_->user.FindByIdWithInstanceLimits(id);
    // Throws rather than returning a result, so a missing user aborts the test instead of
    // appearing as a validation finding.
    if (!u.ok()) throw std::runtime_error(u.error().text());
    return *u;
  }
  // Values for name, disk size, idle timeout, instance type, image, tags and storage system, each
  // inside the bounds the other tests probe.
  validations::NewSystem valid() { return {"my-system", 512, 60, fresh, zulImage, {}, ""}; }
  std::vector<std::string> check(const validations::NewSystem& req, const std::string& who = "") {
    // An empty `who` means the owner; callers name a user only for role-dependent checks such as
    // Storage images.
    auto r = validations::ValidateNewSystem(*daos_, req, userRecord(who.empty() ? owner : who));
    // A hard failure replaces any findings gathered so far, as
    // UnknownImageOrTypeFailsAndDropsTheList shows with an empty name whose pattern error is not
    // reported.
    if (!r.ok()) return {"failure: " + r.error().text()};
    return describe(*r);
  }
  static dao::TagDataProto tagValue(const std::string& id, const std::string& value) {
    dao::TagDataProto t;
    t.set_tag_id(id);
    t.set_value(value);
    return t;
  }

  std::string fresh;
};

const char* kPattern =
    "name: System name must contain only lowercase alphanumeric characters, numbers and hyphens";
const char* kLength = "name: System name cannot be longer than 64 characters";

TEST_F(SystemValidationTest, NameRulesInTheirOrder) {
  sys(dao::SystemStatusTerminated);  // terminated names are free again
  // Renames the systems of status -199 to 'gone', so the cases can check that this name is still
  // accepted for a new system.
  exec("UPDATE systems SET name = 'gone' WHERE status = -199");
  std::string theirs = sys(dao::SystemStatusStopped, "", other);
  // A stopped system of another user holds 'taken'; the owner's request for that name is refused,
  // so the name check spans owners.
  exec("UPDATE systems SET name = 'taken' WHERE id = $1", {theirs});
  // The pattern check comes before the length check. 'ABC' plus 67 'a's is 70 characters with
  // uppercase letters, so it gets both messages in that order; 65 characters gets only the length
  // message, and the empty name fails only the pattern.
  struct Case {
    std::string name;
    std::vector<std::string> want;
  } cases[] = {
      {"abc-123", {}},
      {std::string(64, 'a'), {}},
      {std::string(65, 'a'), {kLength}},
      {"ABC" + std::string(67, 'a'), {kPattern, kLength}},
      {"", {kPattern}},
      {"with space", {kPattern}},
      {"gone", {}},
      {"taken", {"name: System Name taken already taken."}},
  };
  for (const auto& c : cases) {
    auto req = valid();
    req.name = c.name;
    EXPECT_EQ(check(req), c.want) << c.name;
  }
}

TEST_F(SystemValidationTest, DiskSizeAndIdleTimeoutBounds) {
  const char* disk = "disk_size_gb: Disk size must be in interval 256 <= disk_size_gb <= 1024.";
  const char* idle =
      "idle_timeout_interval: Idle timeout must be in interval 1 <= idle_timeout_interval <= 240 "
      "or equal to -1.";
  // Bounds are inclusive: disk from 256 to 1024, idle from 1 to 240, plus -1 for idle. (0, 0)
  // breaks both, and the disk message comes first.
  struct Case {
    int32_t disk, idle;
    std::vector<std::string> want;
  } cases[] = {
      {256, -1, {}},     {1024, 1, {}},      {512, 240, {}},
      {255, 60, {disk}}, {1025, 60, {disk}}, {512, 0, {idle}},
      {512, -2, {idle}}, {512, 241, {idle}}, {0, 0, {disk, idle}},
  };
  for (const auto& c : cases) {
    auto req = valid();
    req.diskSizeGb = c.disk;
    req.idleTimeout = c.idle;
    EXPECT_EQ(check(req), c.want) << c.disk << " " << c.idle;
  }
}

TEST_F(SystemValidationTest, RequiredTagsAndTagValues) {
  // Two active required tags, one optional tag and one required but deleted tag; only the two
  // active required ones are demanded.
  std::string team = tag("team", true);
  std::string cost = tag("cost-center", true);
  tag("optional", false);
  tag("retired", true, dao::TagStatusDeleted);
  // A single missing or blank tag gets its own message. When both are missing, one message lists
  // them as cost-center then team, the reverse of their creation. '$ {' passes because only the
  // adjacent "${" is refused, along with control characters such as a newline.
  struct Case {
    std::vector<dao::TagDataProto> tags;
    std::vector<std::string> want;
  } cases[] = {
      {{tagValue(team, "a"), tagValue(cost, "b")}, {}},
      {{tagValue(team, "a")}, {"tags: Tag cost-center must be set"}},
      {{tagValue(team, ""), tagValue(cost, "b")}, {"tags: Tag team must be set"}},
      {{}, {"tags: Tags cost-center team must be set"}},
      {{tagValue(team, "a"), tagValue(cost, "${jndi}")},
       {"tags: Tag values cannot contain control characters or \"${\""}},
      {{tagValue(team, "a\nb"), tagValue(cost, "b")},
       {"tags: Tag values cannot contain control characters or \"${\""}},
      {{tagValue(team, "$ {"), tagValue(cost, "x")}, {}},
  };
  for (const auto& c : cases) {
    auto req = valid();
    req.tags = c.tags;
    EXPECT_EQ(check(req), c.want);
  }
}

TEST_F(SystemValidationTest, CatalogueChecksAfterTheReads) {
  std::string azureType = instanceType("azure-small", 1.0, 1, "azure");
  std::string building = image("zul", "aws", "zul building");
  // `building` gets status 200 and is reported as an unavailable version, while `locked` gets 299
  // and passes despite the lock.
  exec("UPDATE images SET status = 200 WHERE id = $1", {building});
  std::string locked = image("zul", "aws", "zul locked");
  exec("UPDATE images SET status = 299, locked = true WHERE id = $1", {locked});
  exec("UPDATE images SET status = 299 WHERE id = $1", {zulImage});
  std::string storage = image("storage", "aws");
  exec("UPDATE images SET status = 299 WHERE id = $1", {storage});
  // A default limit of 0 makes `small` unavailable to the owner, which the fourth case expects as
  // "Selected System Type is not available".
  exec("UPDATE instance_types SET default_limit = 0 WHERE id = $1", {small});

  struct Case {
    std::string type, image, who;
    std::vector<std::string> want;
  } cases[] = {
      {fresh, zulImage, owner, {}},
      {fresh, locked, owner, {}},  // locked images of the right status pass
      {fresh, building, owner, {"Version: Selected Version is not available"}},
      {small, zulImage, owner, {"system-type: Selected System Type is not available"}},
      {azureType, zulImage, owner, {"image: Image and Instance Type must be from the same cloud."}},
      {fresh, storage, owner, {"image: Only administrators can create new Storage systems."}},
      {fresh, storage, admin, {}},
  };
  // Only the Storage image depends on the user; the administrator passes where the owner is
  // refused.
  for (const auto& c : cases) {
    auto req = valid();
    req.instanceTypeId = c.type;
    req.imageId = c.image;
    EXPECT_EQ(check(req, c.who), c.want) << c.type << " " << c.image;
  }
}

// An unknown image id fails outright, so the empty name's pattern error never reaches the result.
// An unknown instance type fails the same way, and only its "failure: " prefix is checked.
TEST_F(SystemValidationTest, UnknownImageOrTypeFailsAndDropsTheList) {
  auto req = valid();
  req.name = "";
  req.imageId = "00000000-0000-0000-0000-000000000001";
  EXPECT_EQ(check(req),
            std::vector<std::string>{"failure: cannot find image with id " + req.imageId});
  req = valid();
  req.instanceTypeId = "00000000-0000-0000-0000-000000000002";
  auto r = check(req);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rfind("failure: ", 0), 0u) << r[0];
}

TEST_F(SystemValidationTest, StorageSystemMustBeAStartedStorageSystemOfTheImagesCloud) {
  std::string storageImage = image("storage", "aws");
  std::string azureStorageImage = image("storage", "azure");
  std::string started = sys(dao::SystemStatusStarted, storageImage, admin);
  std::string stopped = sys(dao::SystemStatusStopped, storageImage, admin);
  std::string azureStarted = sys(dao::SystemStatusStarted, azureStorageImage, admin);
  std::string plainStarted = sys(dao::SystemStatusStarted, zulImage, other);
  const char* refused = "storage_system_id: Selected Storage System is not available";
  // Only `started`, a started system on the aws storage image, passes. Stopped, azure, non-storage
  // and malformed ids all give the same message, and an empty id skips the check.
  struct Case {
    std::string id;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {started, {}},
      {stopped, {refused}},
      {azureStarted, {refused}},
      {plainStarted, {refused}},
      {"no-uuid-at-all", {refused}},
  };
  for (const auto& c : cases) {
    auto req = valid();
    req.storageSystemId = c.id;
    EXPECT_EQ(check(req), c.want) << c.id;
  }
}

TEST_F(SystemValidationTest, ScaleChecks) {
  const char* cloud = "instanceTypeId: Instance type must be from the same cloud as the system";
  const char* gpu = "instanceTypeId: Cannot scale between CPU/GPU types when system is started";
  const char* notStopped = "instanceTypeId: Trying to scale system which is not stopped";
  const char* unavailable =
      "instanceTypeId: Provided Instance Type is not available. You might be out of quota for "
      "this instance type, or there might be not enough available Compute Units.";
  std::string awsGpu = instanceType("aws-gpu", 3.0, 4, "aws", true);
  std::string azSmall = instanceType("az-small", 1.0, 1, "azure");
  std::string azLarge = instanceType("az-large", 2.0, 2, "azure");
  std::string azGpu = instanceType("az-gpu", 3.0, 4, "azure", true);
  std::string azImage = image("zul", "azure");
  // Azure systems are moved onto azSmall, so azLarge and azGpu are same-cloud targets for them.
  auto azSys = [&](int status) {
    std::string id = sys(status, azImage);
    exec("UPDATE systems SET instance_type = $2 WHERE id = $1", {id, azSmall});
    return id;
  };
  // Every case returns findings rather than a failure, stacked in the order cloud, gpu, not
  // stopped, unavailable. Scaling to the system's own type counts as unavailable. A started azure
  // system may move to azLarge, while started systems on the default image get the not-stopped
  // message.
  struct Case {
    std::string system, target;
    std::vector<std::string> want;
  } cases[] = {
      {sys(dao::SystemStatusStopped), large, {}},
      {sys(dao::SystemStatusStopped), awsGpu, {}},
      {sys(dao::SystemStatusStarted), large, {notStopped}},
      {sys(dao::SystemStatusStarted), awsGpu, {gpu, notStopped}},
      {sys(dao::SystemStatusStopped), small, {unavailable}},  // its own type
      {sys(dao::SystemStatusStopped), azLarge, {cloud, unavailable}},
      {azSys(dao::SystemStatusStarted), azLarge, {}},
      {azSys(dao::SystemStatusStarted), azGpu, {gpu, unavailable}},
  };
  for (const auto& c : cases) {
    auto r = validations::ValidateSystemScale(*daos_, userRecord(owner), c.system, c.target);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(describe(*r), c.want) << c.target;
  }
  // An unknown target type is a hard failure rather than a finding.
  auto missingType =
      validations::ValidateSystemScale(*daos_, userRecord(owner), sys(dao::SystemStatusStopped),
                                       "00000000-0000-0000-0000-000000000003");
  EXPECT_FALSE(missingType.ok());
}

}  // namespace
}  // namespace corvik::testing
