// The field checks of update-plan entries, instance-type edits and new tags.

#include <string>
#include <vector>

#include "internal/validations/catalogue.h"
#include "tests/integration/services/services_fixture.h"

namespace corvik::testing {
namespace {

// Flattens a validation result into "field: message" strings, or a single "failure: ..." entry, so
// the whole error list, order included, is compared in one expectation.
template <typename E>
std::vector<std::string> describe(const Result<std::vector<E>>& r) {
  if (!r.ok()) return {"failure: " + r.error().text()};
  std::vector<std::string> out;
  for (const auto& e : *r) out.push_back(e.field() + ": " + e.message());
  return out;
}

using Errors = std::vector<std::string>;

TEST_F(ServicesTest, ImageEntries) {
  // Two images of the same text, and one of them deleted.
  std::string a = image("zul", "aws", "Zul 2.0");
  // A second image with the same text, so a text conflict can be tested against an entity id that
  // one of them shares.
  image("zul", "aws", "Zul 2.0");
  std::string gone = image("zul", "aws", "Zul gone");
  // The "Zul gone" case below shows that an image with this status no longer holds its label.
  exec("UPDATE images SET status = -199 WHERE id = $1", {gone});
  std::string entityOfA = one("SELECT entity_id FROM images WHERE id = $1", {a});
  image("zul", "azure", "Zul azure");

  // Labels are taken per cloud, so the azure text is free on aws. Product names are
  // case-sensitive. Only an updateVersion of 0 counts as unset, so -5 passes. Errors come out in
  // the order text, product, updateVersion, entityId.
  struct Case {
    std::string text, product, entity;
    int32_t updateVersion;
    std::string cloud;
    Errors want;
  } cases[] = {
      {"Zul 3.0", "zul", "e-new", 1, "aws", {}},
      {"Zul 2.0", "zul", "e-new", 1, "aws", {"text: Label already taken"}},
      {"Zul 2.0", "zul", entityOfA, 1, "aws", {"text: Label already taken"}},  // the twin differs
      {"Zul azure", "zul", "e-new", 1, "aws", {}},
      {"Zul gone", "zul", "e-new", 1, "aws", {}},
      {"Zul 3.0", "Zul", "e-new", 1, "aws", {"product: Product 'Zul' is unknown."}},
      {"Zul 3.0", "storage", "e-new", -5, "aws", {}},
      {"Zul 3.0",
       "zul",
       "",
       0,
       "aws",
       {"updateVersion: updateVersion must be set.", "entityId: entityId must be set."}},
      {"Zul 2.0",
       "x",
       "",
       0,
       "aws",
       {"text: Label already taken", "product: Product 'x' is unknown.",
        "updateVersion: updateVersion must be set.", "entityId: entityId must be set."}},
  };
  for (const auto& c : cases) {
    dao::UpdateImageJSON entry;
    entry.Text = c.text;
    entry.Product = c.product;
    entry.EntityId = c.entity;
    entry.UpdateVersion = c.updateVersion;
    EXPECT_EQ(describe(validations::ValidateNewImage(daos_->image, entry, c.cloud)), c.want)
        << c.text << " " << c.product << " " << c.entity;
  }

  // The entry that repeats a known image (same text and entity id) is no conflict.
  std::string single = image("brisel-3", "aws", "Brisel only");
  dao::UpdateImageJSON same;
  same.Text = "Brisel only";
  same.Product = "brisel-3";
  same.EntityId = one("SELECT entity_id FROM images WHERE id = $1", {single});
  same.UpdateVersion = 1;
  EXPECT_EQ(describe(validations::ValidateNewImage(daos_->image, same, "aws")), Errors{});

  // A failing validation logs "Validation failed" together with the errors as a JSON object from
  // field to message.
  LogCapture logs;
  dao::UpdateImageJSON bad;
  bad.Text = "x";
  bad.Product = "nope";
  bad.UpdateVersion = 1;
  bad.EntityId = "e";
  (void)validations::ValidateNewImage(daos_->image, bad, "aws");
  EXPECT_TRUE(logs.contains("\"product\":\"Product 'nope' is unknown.\"")) << logs.text();
  EXPECT_TRUE(logs.contains("Validation failed"));
}

// A disabled instance type still holds its label; a deleted one frees it. A default limit of 0 is
// accepted and only a negative one fails. New-entry errors come out as updateVersion, entityId,
// text, default-limit.
TEST_F(ServicesTest, InstanceTypeEntriesAndEdits) {
  std::string disabled = instanceType("disabled", 1.0, 1);
  exec("UPDATE instance_types SET status = -100 WHERE id = $1", {disabled});
  std::string deleted = instanceType("deleted", 1.0, 1);
  exec("UPDATE instance_types SET status = -1000 WHERE id = $1", {deleted});

  struct Case {
    std::string text, entity;
    int32_t limit, updateVersion;
    Errors want;
  } entries[] = {
      {"new", "e1", 0, 1, {}},
      {"small", "e1", 1, 1, {"text: Label already taken"}},
      {"disabled", "e1", 1, 1, {"text: Label already taken"}},
      {"deleted", "e1", 1, 1, {}},
      {"",
       "",
       -1,
       0,
       {"updateVersion: updateVersion must be set.", "entityId: entityId must be set.",
        "text: Label must be set", "default-limit: Default limit must be non-negative"}},
  };
  for (const auto& c : entries) {
    dao::UpdateInstanceTypeJSON entry;
    entry.Text = c.text;
    entry.EntityId = c.entity;
    entry.DefaultLimit = c.limit;
    entry.UpdateVersion = c.updateVersion;
    EXPECT_EQ(describe(validations::ValidateNewInstanceType(daos_->instanceType, entry, "aws")),
              c.want)
        << c.text;
  }

  // Edits apply to the fixture's "small". Keeping its own text is no conflict, but taking the text
  // of "large" or of the disabled type is.
  struct Edit {
    std::string text;
    int32_t limit;
    Errors want;
  } edits[] = {
      {"small", 3, {}},  // its own text
      {"large", 3, {"text: Label already taken"}},
      {"disabled", 3, {"text: Label already taken"}},
      {"deleted", 3, {}},
      {"", -2, {"text: Label must be set", "default-limit: Default limit must be non-negative"}},
  };
  for (const auto& e : edits) {
    dao::UpdateInstanceTypeRequest r;
    r.set_id(small);
    r.set_text(e.text);
    r.set_default_limit(e.limit);
    EXPECT_EQ(describe(validations::ValidateInstanceTypeUpdate(daos_->instanceType, r)), e.want)
        << e.text;
  }
  dao::UpdateInstanceTypeRequest unknown;
  unknown.set_id("00000000-0000-0000-0000-000000000007");
  unknown.set_text("x");
  // An id with no row gives a failed result, not a list of field errors.
  EXPECT_FALSE(validations::ValidateInstanceTypeUpdate(daos_->instanceType, unknown).ok());
}

// The tag label check is case-sensitive, a deleted tag's label can be reused, and an empty label
// produces no error.
TEST_F(ServicesTest, NewTagLabels) {
  tag("team", false);
  tag("retired", false, dao::TagStatusDeleted);
  struct Case {
    std::string label;
    Errors want;
  } cases[] = {
      {"team", {"label: Label team already taken."}},
      {"Team", {}},
      {"retired", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(validations::ValidateNewTag(db_, c.label)), c.want) << c.label;
  }
}

}  // namespace
}  // namespace corvik::testing
