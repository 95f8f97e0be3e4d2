/*
 * Checks the image rules: the Build and Delete transitions by status, lock and cloud identifier,
 * job queuing through a recording enqueuer and through real Redis, the list queries and the
 * single-column setters. ImageTest inserts rows with chosen status, lock, cloud identifier,
 * product, cloud and version, and reads them back through ImageDao. Each transition test reads a
 * fresh ImageDO, calls Build or Delete with the dao and an enqueuer, then re-reads the row and
 * inspects the enqueued calls.
 */
#include <gtest/gtest.h>

#include "internal/cache/redis.h"
#include "internal/db/dao/image.h"
#include "tests/integration/dao/dao_fixture.h"
#include "work/queue.h"
#include "work/recording_enqueuer.h"
#include "work/redis_enqueuer.h"

namespace corvik::testing {
namespace {

using namespace corvik::dao;

class ImageTest : public DaoTest {
 protected:
  std::string addImage(const std::string& text, int status, bool locked,
                       std::optional<std::string> cloudId, const std::string& product = "zul",
                       const std::string& cloud = "aws", const std::string& version = "1.0") {
    // Parameters are numbered out of order: $7 is version, and entity_id is random so rows never
    // collide.
    return one(
        "INSERT INTO images(status, locked, cloud_identifier, text, version, build_number, "
        "product, update_version, entity_id, cloud) VALUES ($1, $2, $3, $4, $7, '1', $5, "
        "1, md5(random()::text), $6) RETURNING id",
        {status, locked, cloudId, text, product, cloud, version});
  }
  // A missing row fails the expectation but returns a default ImageDO so the loop can go on.
  ImageDO read(const std::string& id) {
    auto got = images_.FindById(id);
    EXPECT_TRUE(got.ok() && got->has_value());
    return got.ok() && got->has_value() ? **got : ImageDO{};
  }
  static std::vector<std::string> texts(const std::vector<ImageDO>& images) {
    std::vector<std::string> out;
    for (const auto& i : images) out.push_back(i.Text);
    return out;
  }
  ImageDao images_{db_};
};

TEST_F(ImageTest, BuildAndDeleteFollowStatusLockAndCloudIdentifier) {
  enum Op { kBuild, kDelete };
  struct Case {
    Op op;
    int status;
    bool locked;
    std::optional<std::string> cloudId;
    std::string wantError;  // empty: success
    int wantStatus;
    std::string wantJob;  // empty: none queued
  } cases[] = {
      {kBuild, ImageStatusNotYetBuilt, false, std::nullopt, "", ImageStatusBuilding, "build_image"},
      {kBuild, ImageStatusFailed, true, "ami-1", "", ImageStatusBuilding, "build_image"},
      {kBuild, ImageStatusAvailable, false, "ami-1", "cannot build image with status 299",
       ImageStatusAvailable, ""},
      {kBuild, ImageStatusBuilding, false, std::nullopt, "cannot build image with status 200",
       ImageStatusBuilding, ""},
      {kDelete, ImageStatusAvailable, false, "ami-1", "cannot delete image which is not locked",
       ImageStatusAvailable, ""},
      {kDelete, ImageStatusBuilding, true, std::nullopt,
       "cannot delete image which is in state 200", ImageStatusBuilding, ""},
      {kDelete, ImageStatusDeleting, true, "ami-1", "cannot delete image which is in state -100",
       ImageStatusDeleting, ""},
      {kDelete, ImageStatusNotYetBuilt, true, std::nullopt, "", ImageStatusDeleted, ""},
      {kDelete, ImageStatusNotYetBuilt, true, "", "", ImageStatusDeleted, ""},
      {kDelete, ImageStatusFailed, true, std::nullopt, "", ImageStatusDeleted, ""},
      {kDelete, ImageStatusAvailable, true, "ami-1", "", ImageStatusDeleting, "delete_image"},
      {kDelete, ImageStatusFailed, true, "ami-1", "", ImageStatusDeleting, "delete_image"},
      {kDelete, ImageStatusNotYetBuilt, true, "ami-1", "cannot delete image with status 100",
       ImageStatusNotYetBuilt, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The index labels each case, since failures would otherwise be hard to tell apart.
    std::string label = fmt::format("case {}", n);
    std::string id = addImage("img" + std::to_string(n++), c.status, c.locked, c.cloudId);
    work::RecordingEnqueuer enqueuer;
    ImageDO image = read(id);
    Status st = c.op == kBuild ? image.Build(images_, enqueuer) : image.Delete(images_, enqueuer);
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.wantError) << label;
    EXPECT_EQ(read(id).Status, c.wantStatus) << label;
    auto calls = enqueuer.calls();
    if (c.wantJob.empty()) {
      EXPECT_TRUE(calls.empty()) << label;
    } else {
      ASSERT_EQ(calls.size(), 1u) << label;
      EXPECT_EQ(calls[0].jobName, c.wantJob) << label;
      EXPECT_FALSE(calls[0].unique) << label;
      // One plain (not unique) job whose only argument is the image id.
      EXPECT_EQ(calls[0].args, (work::Q{{"imageId", id}})) << label;
    }
  }
}

// The enqueue is made to fail once, yet the stored status is already building.
TEST_F(ImageTest, FailedEnqueueLeavesTheImageBuilding) {
  std::string id = addImage("img", ImageStatusFailed, false, std::nullopt);
  work::RecordingEnqueuer enqueuer;
  enqueuer.failNext(Error("redis down"));
  LogCapture capture;
  EXPECT_FALSE(read(id).Build(images_, enqueuer).ok());
  EXPECT_EQ(read(id).Status, ImageStatusBuilding);
  EXPECT_TRUE(capture.contains("Cannot schedule build image job"));
}

TEST_F(ImageTest, BuildQueuesAPlainJobInRedis) {
  cache::RedisOptions opts;
  opts.address = redisAddress();
  cache::RedisPool pool(opts);
  // A unique namespace keeps this test's keys apart from others sharing the Redis server.
  std::string ns = uniqueRedisNamespace();
  work::RedisEnqueuer enqueuer(ns, pool);
  std::string id = addImage("img", ImageStatusNotYetBuilt, false, std::nullopt);
  ASSERT_TRUE(read(id).Build(images_, enqueuer).ok());
  // Reset to the not-yet-built status so a second Build is allowed.
  exec("UPDATE images SET status = 100 WHERE id = $1", {id});
  ASSERT_TRUE(read(id).Build(images_, enqueuer).ok());  // plain: a second job, not a duplicate
  auto conn = pool.get();
  auto len = conn->command({"LLEN", work::redisKeyJobs(ns, "build_image")});
  ASSERT_TRUE(len.ok());
  // Both jobs sit in the list, so a plain enqueue does not drop a duplicate.
  EXPECT_EQ(len->integer, 2);
  (void)conn->command({"DEL", work::redisKeyJobs(ns, "build_image"), ns + ":known_jobs"});
}

TEST_F(ImageTest, ListsAndTheirOrder) {
  addImage("Zul 1.0", ImageStatusAvailable, false, "a", "zul", "aws", "1.0");
  addImage("Zul 2.0", ImageStatusAvailable, false, "b", "zul", "aws", "2.0");
  addImage("Zul 3.0 locked", ImageStatusAvailable, true, "c", "zul", "aws", "3.0");
  addImage("Zul 4.0 building", ImageStatusBuilding, false, std::nullopt, "zul", "aws", "4.0");
  addImage("Brisel 1", ImageStatusAvailable, false, "d", "brisel-3", "aws", "1");
  addImage("Zul gone", ImageStatusDeleted, true, "e", "zul", "aws", "0.1");
  addImage("Zul azure", ImageStatusAvailable, false, "f", "zul", "azure", "1.0");

  // Locked, building, deleted and other-cloud rows are left out, in this fixed order.
  EXPECT_EQ(texts(*images_.ListAvailableImages("aws")),
            (std::vector<std::string>{"Brisel 1", "Zul 2.0", "Zul 1.0"}));
  // An empty cloud matches no row.
  EXPECT_TRUE(images_.ListAvailableImages("")->empty());
  EXPECT_EQ(texts(*images_.ListAvailableImagesForProductWithVersion("aws", "zul", "1.0")),
            (std::vector<std::string>{"Zul 1.0"}));
  // An empty version widens the match to three rows.
  EXPECT_EQ(images_.ListAvailableImagesForProductWithVersion("aws", "zul", "")->size(), 3u);

  // Everything for aws except the deleted row, locked and building included.
  auto full = images_.ListAllForCloud(false, "aws");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(texts(*full), (std::vector<std::string>{"Brisel 1", "Zul 3.0 locked", "Zul 2.0",
                                                    "Zul 1.0", "Zul 4.0 building"}));
  EXPECT_TRUE(ImageDao::OneToProto((*full)[1]).locked());
  // The flag includes deleted rows: seven with it, six without.
  EXPECT_EQ(images_.ListAll(true)->size(), 7u);
  EXPECT_EQ(images_.ListAll(false)->size(), 6u);

  auto input = ImageDao::ListToInputProto(*images_.ListAvailableImages("azure"));
  ASSERT_EQ(input.size(), 1u);
  // The input proto's version field carries the image text.
  EXPECT_EQ(input[0].version(), "Zul azure");
  EXPECT_EQ(input[0].product(), "zul");

  // An id of valid form matching no row is a success with no value; a malformed id is an error.
  auto missing = images_.FindById("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(images_.FindById("nope").ok());
}

TEST_F(ImageTest, SettersChangeOnlyTheirColumns) {
  std::string id = addImage("img", ImageStatusBuilding, false, std::nullopt);
  // Available sets status and cloud identifier together; lock and unlock then leave the status
  // alone.
  ASSERT_TRUE(images_.Available(id, "ami-77").ok());
  ImageDO i = read(id);
  EXPECT_EQ(i.Status, ImageStatusAvailable);
  EXPECT_EQ(i.CloudIdentifier, "ami-77");
  ASSERT_TRUE(images_.LockById(id).ok());
  EXPECT_TRUE(read(id).isLocked());
  EXPECT_EQ(read(id).Status, ImageStatusAvailable);
  ASSERT_TRUE(images_.UnlockById(id).ok());
  EXPECT_FALSE(read(id).isLocked());
  ASSERT_TRUE(images_.Failed(id).ok());
  EXPECT_EQ(read(id).Status, ImageStatusFailed);
}

}  // namespace
}  // namespace corvik::testing
