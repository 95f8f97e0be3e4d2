#include <gtest/gtest.h>

#include "internal/db/dao/instance_type.h"
#include "tests/integration/dao/dao_fixture.h"

namespace corvik::testing {
namespace {

using namespace corvik::dao;

std::vector<std::string> texts(const std::vector<InstanceTypeDO>& types) {
  std::vector<std::string> out;
  for (const auto& t : types) out.push_back(t.Text);
  return out;
}

class InstanceTypeTest : public DaoTest {
 protected:
  InstanceTypeDao types_{db_};
};

TEST_F(InstanceTypeTest, ListsOrderByStatusGpuUnitsAndPrice) {
  instanceType("gpu-small", 1.0, 2, "aws", true);
  instanceType("dear", 3.0, 4);
  instanceType("cheap", 1.0, 4);
  instanceType("tiny", 5.0, 1);
  std::string locked = instanceType("locked", 0.5, 1);
  std::string deleted = instanceType("deleted", 0.5, 1);
  instanceType("azure-one", 1.0, 1, "azure");
  ASSERT_TRUE(types_.LockById(locked).ok());
  exec("UPDATE instance_types SET status = -1000 WHERE id = $1", {deleted});

  auto all = types_.ListAllForCloud(false, "aws");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(texts(*all),
            (std::vector<std::string>{"tiny", "cheap", "dear", "gpu-small", "locked"}));
  auto withDeleted = types_.ListAll(true);
  ASSERT_TRUE(withDeleted.ok());
  EXPECT_EQ(withDeleted->size(), 7u);
  EXPECT_EQ(withDeleted->back().Text, "deleted");
  EXPECT_EQ(types_.ListAll(false)->size(), 6u);

  struct Case {
    std::string cloud, text;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"azure-one", "tiny", "cheap", "dear", "gpu-small"}},
      {"azure", "", {"azure-one"}},
      {"aws", "cheap", {"cheap"}},
      {"", "cheap", {"cheap"}},
      {"", "Cheap", {}},
      {"azure", "cheap", {}},
  };
  for (const auto& c : cases) {
    auto got = types_.ListEnabledInstanceTypesWithText(c.cloud, c.text);
    ASSERT_TRUE(got.ok()) << c.cloud << "/" << c.text;
    auto names = texts(*got);
    if (c.cloud.empty() && c.text.empty()) {
      // Both clouds; the order ties azure-one with tiny only on compute units.
      std::sort(names.begin(), names.end());
      auto want = c.want;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(names, want);
    } else {
      EXPECT_EQ(names, c.want) << c.cloud << "/" << c.text;
    }
  }
  ASSERT_TRUE(types_.UnlockById(locked).ok());
  EXPECT_EQ(types_.ListEnabledInstanceTypes("aws")->front().Text, "locked");
}

TEST_F(InstanceTypeTest, ReadUpdateAndMessages) {
  std::string id = instanceType("label", 0.1, 8, "aws", true);
  EXPECT_FALSE(types_.Get("00000000-0000-0000-0000-000000000000").ok());
  EXPECT_FALSE(types_.FindById("not-a-uuid").ok());

  UpdateInstanceTypeRequest req;
  req.set_id(id);
  req.set_text("Relabelled");
  req.set_default_limit(7);
  ASSERT_TRUE(types_.Update(req).ok());
  auto t = types_.Get(id);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->Text, "Relabelled");
  EXPECT_EQ(t->DefaultLimit, 7);
  EXPECT_EQ(t->Status, InstanceTypeStatusEnabled);
  EXPECT_FLOAT_EQ(t->PricePerHour, 0.1f);

  auto internal = InstanceTypeDao::OneToProto(*t);
  EXPECT_EQ(internal.default_limit(), 7);
  EXPECT_EQ(internal.cloud_id(), "label-id");
  EXPECT_EQ(internal.compute_units(), 8);
  EXPECT_TRUE(internal.gpu());
  auto pub = InstanceTypeDao::OneToProtoV2(*t);
  EXPECT_EQ(pub.id(), id);
  EXPECT_EQ(pub.price_per_hour(), 0.1f);
  auto input = InstanceTypeDao::InstanceTypesToInputProto({*t});
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(input[0].text(), "Relabelled");
  EXPECT_EQ(input[0].price(), 0.1f);

  // Unknown ids change nothing and succeed.
  req.set_id("00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(types_.Update(req).ok());
  EXPECT_TRUE(types_.LockById("00000000-0000-0000-0000-000000000000").ok());
}

}  // namespace
}  // namespace corvik::testing
