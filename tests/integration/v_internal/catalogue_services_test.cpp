/*
 * Integration tests for the image and instance-type catalogue services. The fixture seeds rows at
 * a chosen status, lock flag and cloud through SQL and calls the services as an administrator or
 * plain user. It reads row state back as short strings such as status and lock joined by a space.
 * Image build and delete jobs go to a recording enqueuer, so each case can check which job, if
 * any, was queued and with what arguments. Case tables cover allowed and refused state transitions
 * with their error texts, ids that match nothing, listing filters, and instance-type updates that
 * trip label validation.
 */
#include <gtest/gtest.h>

#include "services/v_internal/image_service.h"
#include "services/v_internal/instance_type_service.h"
#include "tests/integration/v_internal/service_fixture.h"
#include "work/recording_enqueuer.h"

namespace corvik::testing {
namespace {

namespace in = rpc::v_internal;
namespace svc = services::v_internal;

// An id that no seeded row has, used to show how each operation treats a missing row.
const std::string kUnknownId = "00000000-0000-0000-0000-00000000abcd";

class CatalogueServicesTest : public InternalServiceTest {
 protected:
  template <typename Req>
  static Req withId(const std::string& id) {
    Req r;
    r.set_id(id);
    return r;
  }
  // An image of that status, lock and cloud identifier (empty: none).
  std::string imageAt(int status, bool locked, const std::string& cloudId = "ami-1",
                      const std::string& cloud = "aws") {
    // The counter gives every image a distinct label, so label rules never clash between images
    // made in one test. An empty cloudId is stored as NULL through NULLIF.
    std::string id = image("zul", cloud, "zul " + std::to_string(++images_made_));
    exec(
        "UPDATE images SET status = $2, locked = $3, cloud_identifier = NULLIF($4, '') "
        "WHERE id = $1",
        {id, status, locked, cloudId});
    return id;
  }
  std::string imageState(const std::string& id) {
    // Gives for example "200 false". A NULL lock flag reads as false through coalesce.
    return one("SELECT status || ' ' || coalesce(locked, false) FROM images WHERE id = $1", {id});
  }
  std::string typeAt(const std::string& text, int status, const std::string& cloud = "aws") {
    std::string id = instanceType(text, 1.0, 1, cloud);
    exec("UPDATE instance_types SET status = $2 WHERE id = $1", {id, status});
    return id;
  }
  std::string typeState(const std::string& id) {
    // Gives status, text and default limit, for example "-100 small 1".
    return one(
        "SELECT status || ' ' || text || ' ' || default_limit FROM instance_types "
        "WHERE id = $1",
        {id});
  }

  // Records jobs instead of running them. takeAll drains them so each case sees only its own jobs,
  // and failNext makes the next enqueue fail.
  work::RecordingEnqueuer enqueuer_;
  svc::ImageService imageService_{images_, enqueuer_};
  svc::InstanceTypeService typeService_{types_};
  int images_made_ = 0;
};

// The products come in a fixed order that is neither sorted by value nor by label.
TEST_F(CatalogueServicesTest, ProductChoicesAreTheKnownProductsInOrder) {
  auto r = imageService_.GetCreateFormData(plainUser(), {});
  ASSERT_TRUE(r.ok()) << failure(r);
  std::vector<std::string> products;
  for (const auto& p : r.response()->products()) products.push_back(p.value() + "=" + p.label());
  EXPECT_EQ(products, (std::vector<std::string>{"zul=Zulcraft", "brisel-3=Brisel-3",
                                                "storage=Brisel Storage"}));
}

TEST_F(CatalogueServicesTest, ListsNeedACloudAndLeaveOutDeletedEntries) {
  in::ImageListRequest noImageCloud;
  in::InstanceTypesListRequest noTypeCloud;
  // An administrator gets the missing-cloud error while a plain user is refused first, so the
  // rights check comes before request validation.
  EXPECT_EQ(failure(imageService_.ListAll(admin(), noImageCloud)),
            "failed_precondition: cloud must be set");
  EXPECT_EQ(failure(typeService_.ListAll(admin(), noTypeCloud)),
            "failed_precondition: cloud must be set");
  EXPECT_EQ(failure(imageService_.ListAll(plainUser(), noImageCloud)),
            "failed_precondition: Unauthorized");
  EXPECT_EQ(failure(typeService_.ListAll(plainUser(), noTypeCloud)),
            "failed_precondition: Unauthorized");

  // Of the aws images, only the one at ImageStatusDeleted is left out. Locked images are still
  // listed, and the azure image is filtered out by cloud.
  std::string available = imageAt(dao::ImageStatusAvailable, false);
  std::string failed = imageAt(dao::ImageStatusFailed, true);
  std::string deleting = imageAt(dao::ImageStatusDeleting, true);
  imageAt(dao::ImageStatusDeleted, true);
  imageAt(dao::ImageStatusAvailable, false, "ami-2", "azure");
  in::ImageListRequest imagesReq;
  imagesReq.set_cloud("aws");
  auto images = imageService_.ListAll(admin(), imagesReq);
  ASSERT_TRUE(images.ok()) << failure(images);
  std::set<std::string> imageIds;
  for (const auto& i : images.response()->images()) imageIds.insert(i.id());
  EXPECT_EQ(imageIds, (std::set<std::string>{available, failed, deleting}));

  std::string enabled = typeAt("enabled", dao::InstanceTypeStatusEnabled);
  std::string disabled = typeAt("disabled", dao::InstanceTypeStatusDisabled);
  typeAt("deleted", dao::InstanceTypeStatusDeleted);
  typeAt("azure", dao::InstanceTypeStatusEnabled, "azure");
  in::InstanceTypesListRequest typesReq;
  typesReq.set_cloud("aws");
  auto types = typeService_.ListAll(admin(), typesReq);
  ASSERT_TRUE(types.ok()) << failure(types);
  std::vector<std::string> typeIds;
  for (const auto& t : types.response()->instance_types()) typeIds.push_back(t.id());
  // Deleted types and other-cloud types are dropped, and the order of the rest is compared
  // exactly.
  EXPECT_EQ(typeIds, (std::vector<std::string>{enabled, disabled}));  // enabled first
}

TEST_F(CatalogueServicesTest, BuildAndDeleteFollowTheImageState) {
  enum Op { kBuild, kDelete };
  // The answer is failure()'s text, empty on success, and after is the "status locked" state.
  // Build accepts the cases at -1000 and 100, moving them to 200 and keeping the lock. Delete
  // needs the lock. A locked image with no cloud id goes straight to -199 with no job. One at 299
  // with a cloud id goes to -100 and queues delete_image. A locked 100 with a cloud id is refused.
  struct Case {
    const char* name;
    Op op;
    int status;
    bool locked;
    std::string cloudId;
    std::string answer, after, job;
  } cases[] = {
      {"build a failed image", kBuild, -1000, false, "ami-1", "", "200 false", "build_image"},
      {"build an unbuilt image", kBuild, 100, true, "", "", "200 true", "build_image"},
      {"build an available image", kBuild, 299, false, "ami-1",
       "internal: cannot build image with status 299", "299 false", ""},
      {"build a building image", kBuild, 200, false, "ami-1",
       "internal: cannot build image with status 200", "200 false", ""},
      {"delete an unlocked available image", kDelete, 299, false, "ami-1",
       "internal: cannot delete image which is not locked", "299 false", ""},
      {"delete a building image", kDelete, 200, true, "ami-1",
       "internal: cannot delete image which is in state 200", "200 true", ""},
      {"delete a locked failed image without cloud id", kDelete, -1000, true, "", "", "-199 true",
       ""},
      {"delete a locked unbuilt image without cloud id", kDelete, 100, true, "", "", "-199 true",
       ""},
      {"delete a locked available image on the cloud", kDelete, 299, true, "ami-1", "", "-100 true",
       "delete_image"},
      {"delete a locked unbuilt image with a cloud id", kDelete, 100, true, "ami-1",
       "internal: cannot delete image with status 100", "100 true", ""},
  };
  for (const auto& c : cases) {
    // A fresh image per case, so earlier transitions cannot carry over.
    std::string id = imageAt(c.status, c.locked, c.cloudId);
    std::string answer =
        c.op == kBuild ? failure(imageService_.Build(admin(), withId<in::BuildImageRequest>(id)))
                       : failure(imageService_.Delete(admin(), withId<in::ImageDeleteRequest>(id)));
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(imageState(id), c.after) << c.name;
    // Draining after every case keeps the job check tied to that case.
    auto jobs = enqueuer_.takeAll();
    if (c.job.empty()) {
      EXPECT_TRUE(jobs.empty()) << c.name;
    } else {
      ASSERT_EQ(jobs.size(), 1u) << c.name;
      EXPECT_EQ(jobs[0].jobName, c.job) << c.name;
      EXPECT_FALSE(jobs[0].unique) << c.name;
      // The only job argument is the image id, and no job is marked unique.
      EXPECT_EQ(jobs[0].args, (work::Q{{"imageId", id}})) << c.name;
    }
  }
}

TEST_F(CatalogueServicesTest, ImageIdsMatchingNothing) {
  EXPECT_EQ(failure(imageService_.Build(admin(), withId<in::BuildImageRequest>(kUnknownId))),
            "internal: cannot find image with id " + kUnknownId);
  EXPECT_EQ(failure(imageService_.Delete(admin(), withId<in::ImageDeleteRequest>(kUnknownId))),
            "internal: cannot find image with id " + kUnknownId);
  // Lock and Unlock on a missing id report success, unlike Build and Delete, and nothing is
  // enqueued.
  EXPECT_EQ(failure(imageService_.Lock(admin(), withId<in::ImageLockRequest>(kUnknownId))), "");
  EXPECT_EQ(failure(imageService_.Unlock(admin(), withId<in::ImageUnlockRequest>(kUnknownId))), "");
  EXPECT_TRUE(enqueuer_.calls().empty());
}

// Image Lock and Unlock change only the lock flag, even on an image at ImageStatusDeleted.
// Instance-type Lock and Unlock set status -100 or 100 whatever the status was.
TEST_F(CatalogueServicesTest, LockAndUnlockIgnoreTheStatus) {
  std::string deletedImage = imageAt(dao::ImageStatusDeleted, false);
  EXPECT_EQ(failure(imageService_.Lock(admin(), withId<in::ImageLockRequest>(deletedImage))), "");
  EXPECT_EQ(imageState(deletedImage), "-199 true");
  EXPECT_EQ(failure(imageService_.Unlock(admin(), withId<in::ImageUnlockRequest>(deletedImage))),
            "");
  EXPECT_EQ(imageState(deletedImage), "-199 false");

  enum Op { kLock, kUnlock };
  struct Case {
    const char* name;
    int before;
    Op op;
    std::string after;
  } cases[] = {
      {"lock an enabled type", 100, kLock, "-100"},
      {"lock a deleted type", -1000, kLock, "-100"},
      {"unlock a disabled type", -100, kUnlock, "100"},
      // Deliberate: unlocking brings a deleted type back into the catalogue.
      {"unlock a deleted type", -1000, kUnlock, "100"},
  };
  for (const auto& c : cases) {
    std::string id = typeAt(c.name, c.before);
    std::string answer =
        c.op == kLock
            ? failure(typeService_.Lock(admin(), withId<in::LockInstanceTypeRequest>(id)))
            : failure(typeService_.Unlock(admin(), withId<in::UnlockInstanceTypeRequest>(id)));
    EXPECT_EQ(answer, "") << c.name;
    EXPECT_EQ(one("SELECT status FROM instance_types WHERE id = $1", {id}), c.after) << c.name;
  }
  // Missing ids are no error for instance-type Lock and Unlock either.
  EXPECT_EQ(failure(typeService_.Lock(admin(), withId<in::LockInstanceTypeRequest>(kUnknownId))),
            "");
  EXPECT_EQ(
      failure(typeService_.Unlock(admin(), withId<in::UnlockInstanceTypeRequest>(kUnknownId))), "");
}

// The status change to 200 is kept when the enqueue fails. The queue error comes back with the
// internal code.
TEST_F(CatalogueServicesTest, AFailedBuildEnqueueLeavesTheImageBuilding) {
  std::string id = imageAt(dao::ImageStatusFailed, false);
  enqueuer_.failNext(Error("queue down"));
  EXPECT_EQ(failure(imageService_.Build(admin(), withId<in::BuildImageRequest>(id))),
            "internal: queue down");
  EXPECT_EQ(imageState(id), "200 false");
}

TEST_F(CatalogueServicesTest, GetAndUpdateOfAnInstanceType) {
  std::string edited = typeAt("small", dao::InstanceTypeStatusDisabled);
  typeAt("taken", dao::InstanceTypeStatusEnabled);
  typeAt("retired", dao::InstanceTypeStatusDeleted);
  typeAt("azure only", dao::InstanceTypeStatusEnabled, "azure");

  auto got = typeService_.Get(admin(), withId<in::GetInstanceTypeRequest>(edited));
  ASSERT_TRUE(got.ok()) << failure(got);
  EXPECT_EQ(got.response()->instance_type().text(), "small");
  EXPECT_EQ(got.response()->instance_type().status(), dao::InstanceTypeStatusDisabled);
  // Only the code prefix is compared; the message after it is not fixed here.
  EXPECT_EQ(failure(typeService_.Get(admin(), withId<in::GetInstanceTypeRequest>(kUnknownId)))
                .substr(0, 10),
            "internal: ");

  // Cases run in order on the same row, so each "after" builds on the last accepted update.
  // Validation problems come back in a successful response with validation_errors and leave the
  // row as it was. An accepted update writes text and default limit but keeps status -100.
  struct Case {
    std::string text;
    int limit;
    std::vector<std::string> errors;
    std::string after;
  } cases[] = {
      {"taken", 2, {"text: Label already taken"}, "-100 small 1"},
      {"",
       -1,
       {"text: Label must be set", "default-limit: Default limit must be non-negative"},
       "-100 small 1"},
      {"retired", 2, {}, "-100 retired 2"},        // a deleted type's text is free
      {"azure only", 0, {}, "-100 azure only 0"},  // another cloud's text is free
      {"azure only", 5, {}, "-100 azure only 5"},  // its own text is no conflict
  };
  for (const auto& c : cases) {
    in::UpdateInstanceTypeRequest req;
    req.set_id(edited);
    req.set_text(c.text);
    req.set_default_limit(c.limit);
    auto r = typeService_.Update(admin(), req);
    ASSERT_TRUE(r.ok()) << failure(r);
    std::vector<std::string> errors;
    for (const auto& e : r.response()->validation_errors())
      errors.push_back(e.field() + ": " + e.message());
    EXPECT_EQ(errors, c.errors) << c.text;
    EXPECT_EQ(typeState(edited), c.after) << c.text;
  }
  in::UpdateInstanceTypeRequest unknown;
  unknown.set_id(kUnknownId);
  unknown.set_text("x");
  // An unknown id fails the call itself rather than producing validation errors.
  EXPECT_EQ(failure(typeService_.Update(admin(), unknown)).substr(0, 10), "internal: ");
}

}  // namespace
}  // namespace corvik::testing
