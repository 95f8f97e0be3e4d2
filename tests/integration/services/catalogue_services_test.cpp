// The public image, instance-type and tag services.

#include <string>
#include <vector>

#include "tests/integration/services/services_fixture.h"

namespace corvik::testing {
namespace {

namespace rpc = ::corvik::rpc::v2;

// Collects id() from any repeated message field in its original order, so the tests check order as
// well as membership.
template <typename List>
std::vector<std::string> ids(const List& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id());
  return out;
}

// The checks run in the order cloud, product, version, and only the first failure is returned.
// With both product and version empty, only the product error appears.
TEST_F(ServicesTest, ImageListsNeedTheirArgumentsInOrder) {
  struct Case {
    std::string cloud, product, version, want;
  } cases[] = {
      {"", "zul", "1.0", "invalid_argument: Cloud must be set"},
      {"aws", "", "", "invalid_argument: Product must be set"},
      {"aws", "", "1.0", "invalid_argument: Product must be set"},
      {"aws", "zul", "", "invalid_argument: Version must be set"},
      {"aws", "zul", "1.0", "ok"},
  };
  for (const auto& c : cases) {
    rpc::FindImagesByProductAndVersionRequest r;
    r.set_cloud(c.cloud);
    r.set_product(c.product);
    r.set_version(c.version);
    EXPECT_EQ(rpcError(images_.FindImagesByProductAndVersion(as(owner), r)), c.want);
  }
  // List refuses an empty request in the same way.
  EXPECT_EQ(rpcError(images_.List(as(owner), rpc::ListImagesRequest{})),
            "invalid_argument: Cloud must be set");
}

// By the expectations below, only rows set to status 299, not locked and on cloud "aws" are
// listed. The building, failed, locked and azure images are all left out.
TEST_F(ServicesTest, OnlyAvailableUnlockedImagesOfTheCloudAreListed) {
  exec("UPDATE images SET status = 299 WHERE id = $1", {zulImage});
  std::string locked = image("zul", "aws", "zul locked");
  exec("UPDATE images SET status = 299, locked = true WHERE id = $1", {locked});
  std::string building = image("zul", "aws", "zul building");
  exec("UPDATE images SET status = 200 WHERE id = $1", {building});
  std::string failed = image("zul", "aws", "zul failed");
  exec("UPDATE images SET status = -1000 WHERE id = $1", {failed});
  std::string azure = image("zul", "azure");
  exec("UPDATE images SET status = 299 WHERE id = $1", {azure});
  std::string other = image("brisel-3", "aws");
  // This image gets a different product and version, so List includes it while the
  // product-and-version search does not.
  exec("UPDATE images SET status = 299, version = '2.0' WHERE id = $1", {other});

  rpc::ListImagesRequest list;
  list.set_cloud("aws");
  auto all = images_.List(as(owner), list);
  ASSERT_TRUE(all.ok());
  // The expected order puts the brisel-3 image before the fixture's zul image.
  EXPECT_EQ(ids(all.response()->images()), (std::vector<std::string>{other, zulImage}));

  rpc::FindImagesByProductAndVersionRequest find;
  find.set_cloud("aws");
  find.set_product("zul");
  find.set_version("1.0");
  auto found = images_.FindImagesByProductAndVersion(as(owner), find);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(ids(found.response()->images()), std::vector<std::string>{zulImage});
  // The product match is case-sensitive: "Zul" finds nothing.
  find.set_product("Zul");
  EXPECT_EQ(images_.FindImagesByProductAndVersion(as(owner), find).response()->images_size(), 0);
}

TEST_F(ServicesTest, InstanceTypesFollowTheCallersOwnLimits) {
  std::string gpu = instanceType("gpu", 3.0, 4, "aws", true);
  std::string disabled = instanceType("disabled", 1.0, 1);
  exec("UPDATE instance_types SET status = -100 WHERE id = $1", {disabled});
  instanceType("az", 1.0, 1, "azure");
  // The owner's lists leave "small" out while another user's include it. The result therefore
  // depends on the per-caller limits and counts that as() loads fresh from the database.
  sys(dao::SystemStatusStopped);  // the owner's one "small" is used

  struct Case {
    std::string who, cloud, text, want;
    std::vector<std::string> types;
  } cases[] = {
      {owner, "", "", "invalid_argument: Cloud must be set", {}},
      {owner, "aws", "", "ok", {large, gpu}},
      {other, "aws", "", "ok", {small, large, gpu}},
      {other, "aws", "small", "ok", {small}},
      {owner, "aws", "small", "ok", {}},
      {owner, "aws", "nothing", "ok", {}},
      {owner, "aws", "disabled", "ok", {}},
      {owner, "", "small", "invalid_argument: Cloud must be set", {}},
  };
  for (const auto& c : cases) {
    // An empty text selects List; any other text goes through FindByText on the same caller and
    // cloud.
    if (c.text.empty()) {
      rpc::ListInstanceTypesRequest r;
      r.set_cloud(c.cloud);
      auto res = types_.List(as(c.who), r);
      EXPECT_EQ(rpcError(res), c.want);
      if (res.ok()) {
        EXPECT_EQ(ids(res.response()->instance_types()), c.types) << c.who;
      }
    } else {
      rpc::FindInstanceTypesByTextRequest r;
      r.set_cloud(c.cloud);
      r.set_text(c.text);
      auto res = types_.FindByText(as(c.who), r);
      EXPECT_EQ(rpcError(res), c.want);
      if (res.ok()) {
        EXPECT_EQ(ids(res.response()->instance_types()), c.types) << c.text;
      }
    }
  }
  // Once a cloud is given, an empty text is the next argument refused.
  rpc::FindInstanceTypesByTextRequest noText;
  noText.set_cloud("aws");
  EXPECT_EQ(rpcError(types_.FindByText(as(owner), noText)), "invalid_argument: Text must be set");
}

TEST_F(ServicesTest, TagListLeavesDeletedTagsOut) {
  std::string b = tag("beta", false);
  std::string a = tag("alpha", true);
  tag("gone", false, dao::TagStatusDeleted);
  // The deleted tag is left out. The expected order puts alpha first, although beta was inserted
  // first.
  auto r = tags_.List(as(owner), rpc::TagsListRequest{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids(r.response()->tags()), (std::vector<std::string>{a, b}));
  // The first tag carries the empty default and the required flag exactly as inserted.
  EXPECT_EQ(r.response()->tags(0).default_value(), "");
  EXPECT_TRUE(r.response()->tags(0).required());
}

}  // namespace
}  // namespace corvik::testing
