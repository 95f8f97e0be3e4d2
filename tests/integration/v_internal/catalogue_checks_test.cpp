/*
 * Tests for the validations that check a new image or instance-type entry against the stored
 * catalogue. Each test seeds rows with SQL, then runs a table of entries through ValidateNewImage
 * or ValidateNewInstanceType for the aws cloud. The "field: message" texts are compared in the
 * order the validator emits them. A last test points the DAOs at a dead database to show that a
 * failed catalogue read fails the validation itself instead of yielding an error list.
 */
#include <gtest/gtest.h>

#include "internal/validations/catalogue.h"
#include "tests/integration/v_internal/service_fixture.h"

namespace corvik::testing {
namespace {

// Flattens validation errors into "field: message" strings. A failed Result gives an empty vector,
// and the failed expectation is what reports it.
template <typename E>
std::vector<std::string> texts(const Result<std::vector<E>>& errors) {
  EXPECT_TRUE(errors.ok());
  std::vector<std::string> out;
  if (errors.ok()) {
    for (const auto& e : *errors) out.push_back(e.field() + ": " + e.message());
  }
  return out;
}

class CatalogueChecksTest : public InternalServiceTest {};

TEST_F(CatalogueChecksTest, ImageEntries) {
  // Two aws images share the label "Zul 1.0". "Zul 2.0" belongs to entity e-zul-20. The label
  // "Gone" is at status -199, and "Azure only" exists only on another cloud.
  exec(
      "INSERT INTO images(cloud_identifier, text, version, build_number, product, update_version, "
      "entity_id, cloud, status) VALUES "
      "('a', 'Zul 1.0', '1.0', '1', 'zul', 1, 'e-zul', 'aws', 299), "
      "('b', 'Zul 1.0', '1.0', '1', 'zul', 1, 'e-zul-2', 'aws', -1000), "
      "('e', 'Zul 2.0', '2.0', '1', 'zul', 1, 'e-zul-20', 'aws', 100), "
      "('c', 'Gone', '1.0', '1', 'zul', 1, 'e-gone', 'aws', -199), "
      "('d', 'Azure only', '1.0', '1', 'zul', 1, 'e-az', 'azure', 299)");
  using I = dao::UpdateImageJSON;
  // The cases show the following. A label clash is reported once, even with two holders. Reusing
  // the label of the same entity id is no clash. Labels at -199 or on another cloud are free. An
  // update version of -1 passes, so only 0 counts as unset. Product names are case sensitive,
  // since "Zul" is unknown.
  struct Case {
    I entry;
    std::vector<std::string> errors;
  } cases[] = {
      {{.Text = "Zul 1.0", .Product = "zul", .UpdateVersion = 1, .EntityId = "e-other"},
       {"text: Label already taken"}},  // one error although two images bear the label
      {{.Text = "Zul 2.0", .Product = "zul", .UpdateVersion = 1, .EntityId = "e-zul-20"}, {}},
      {{.Text = "Azure only", .Product = "zul", .UpdateVersion = 1, .EntityId = "x"}, {}},
      {{.Text = "Gone", .Product = "zul", .UpdateVersion = 1, .EntityId = "x"}, {}},
      {{.Text = "New", .Product = "storage", .UpdateVersion = -1, .EntityId = "x"}, {}},
      {{.Text = "Zul 1.0", .Product = "Zul", .UpdateVersion = 0, .EntityId = ""},
       {"text: Label already taken", "product: Product 'Zul' is unknown.",
        "updateVersion: updateVersion must be set.", "entityId: entityId must be set."}},
  };
  for (const auto& c : cases) {
    // The entity id tags a failing case in the test output.
    EXPECT_EQ(texts(validations::ValidateNewImage(images_, c.entry, "aws")), c.errors)
        << c.entry.EntityId;
  }
}

TEST_F(CatalogueChecksTest, InstanceTypeEntries) {
  // "Small" is stored at status -100 and "Gone" at -1000, both on aws.
  exec(
      "INSERT INTO instance_types(cloud_identifier, text, price_per_hour, compute_units, "
      "update_version, entity_id, cloud, status) VALUES "
      "('a', 'Small', 1, 1, 1, 't-small', 'aws', -100), "
      "('b', 'Gone', 1, 1, 1, 't-gone', 'aws', -1000)");
  using T = dao::UpdateInstanceTypeJSON;
  // For instance types, updateVersion and entityId are reported before the label checks. An empty
  // label gives "Label must be set" rather than a clash. A default limit of 0 passes and -1 fails.
  struct Case {
    T entry;
    std::vector<std::string> errors;
  } cases[] = {
      {{.Text = "Small", .UpdateVersion = 1, .EntityId = "t-other"}, {"text: Label already taken"}},
      {{.Text = "Small", .UpdateVersion = 1, .EntityId = "t-small"}, {}},
      {{.Text = "Gone", .DefaultLimit = 0, .UpdateVersion = 1, .EntityId = "t-new"}, {}},
      {{.Text = "", .DefaultLimit = -1, .UpdateVersion = 0, .EntityId = ""},
       {"updateVersion: updateVersion must be set.", "entityId: entityId must be set.",
        "text: Label must be set", "default-limit: Default limit must be non-negative"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(validations::ValidateNewInstanceType(types_, c.entry, "aws")), c.errors)
        << c.entry.EntityId;
  }
}

// With both DAOs on port 1 the catalogue read fails, and each validator returns a failed Result.
TEST_F(CatalogueChecksTest, AFailedCatalogueReadIsTheFailure) {
  db::Database dead(adminParams().with("port", "1"));
  dao::ImageDao images(dead);
  dao::InstanceTypeDao types(dead);
  EXPECT_FALSE(validations::ValidateNewImage(images, {.UpdateVersion = 0}, "aws").ok());
  EXPECT_FALSE(validations::ValidateNewInstanceType(types, {.UpdateVersion = 0}, "aws").ok());
}

}  // namespace
}  // namespace corvik::testing
