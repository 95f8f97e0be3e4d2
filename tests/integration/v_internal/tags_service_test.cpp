/*
 * Integration tests drive the internal TagsService against the tags table. They check that
 * creating a tag is refused only while a live tag holds its label, that update and delete change
 * the row as expected, that deleted tags can still be read, and how each operation answers an id
 * that belongs to no row.
 */
#include <gtest/gtest.h>

#include "internal/db/dao/tag.h"
#include "services/v_internal/tags_service.h"
#include "tests/integration/v_internal/service_fixture.h"

namespace corvik::testing {
namespace {

namespace in = rpc::v_internal;
namespace svc = services::v_internal;

class TagsServiceTest : public InternalServiceTest {
 protected:
  // Inserts directly with default 'd', required true and the given status, and returns the new id.
  std::string tag(const std::string& label, int status) {
    return one(
        "INSERT INTO tags(label, input_type, default_value, required, status) "
        "VALUES ($1, 'text', 'd', true, $2) RETURNING id",
        {label, status});
  }
  std::string row(const std::string& id) {
    // A NULL default shows as NULL, so an empty default prints as nothing between two bars and can
    // be told apart.
    return one(
        "SELECT label || '|' || input_type || '|' || coalesce(default_value, 'NULL') || '|' "
        "|| required || '|' || status FROM tags WHERE id = $1",
        {id});
  }

  dao::TagDao tags_{db_};
  svc::TagsService service_{db_, tags_};
};

TEST_F(TagsServiceTest, CreateRefusesOnlyALiveLabel) {
  tag("team", dao::TagStatusOk);
  tag("old", dao::TagStatusDeleted);
  struct Case {
    std::string label, answer;
    std::vector<std::string> errors;
    bool stored;
  } cases[] = {
      {"team", "", {"label: Label team already taken."}, false},
      {"old", "", {}, true},          // a deleted tag's label is free again
      {"", "internal: ", {}, false},  // passes the check, refused by the table
      {"cost centre", "", {}, true},
  };
  for (const auto& c : cases) {
    int before = count("SELECT count(*) FROM tags");
    in::CreateTagRequest req;
    req.set_label(c.label);
    req.set_input_type("select");
    req.set_default_value("x");
    req.set_required(true);
    auto r = service_.Create(admin(), req);
    EXPECT_EQ(failure(r).substr(0, c.answer.size()), c.answer) << c.label;
    // A call should succeed exactly when no RPC error is expected.
    EXPECT_EQ(r.ok(), c.answer.empty()) << c.label;
    EXPECT_EQ(count("SELECT count(*) FROM tags"), before + (c.stored ? 1 : 0)) << c.label;
    // Failed calls have no response to inspect.
    if (!r.ok()) continue;
    std::vector<std::string> errors;
    for (const auto& e : r.response()->validation_errors())
      errors.push_back(e.field() + ": " + e.message());
    EXPECT_EQ(errors, c.errors) << c.label;
    if (c.stored) {
      EXPECT_EQ(row(r.response()->id()), c.label + "|select|x|true|100");
    } else {
      EXPECT_EQ(r.response()->id(), "") << c.label;
    }
  }
}

TEST_F(TagsServiceTest, GetUpdateAndDelete) {
  std::string id = tag("team", dao::TagStatusOk);
  in::UpdateTagRequest update;
  update.set_id(id);
  update.set_input_type("select");
  update.set_default_value("");
  update.set_required(false);
  EXPECT_EQ(failure(service_.Update(admin(), update)), "");
  // The update sent an empty default, which is stored as an empty string rather than NULL.
  EXPECT_EQ(row(id), "team|select||false|100");  // the label never changes

  in::DeleteTagRequest del;
  del.set_id(id);
  EXPECT_EQ(failure(service_.Delete(admin(), del)), "");
  EXPECT_EQ(row(id), "team|select||false|-100");

  in::GetTagRequest get;
  get.set_id(id);
  auto r = service_.GetTag(admin(), get);  // deleted tags are read too
  ASSERT_TRUE(r.ok()) << failure(r);
  EXPECT_EQ(r.response()->tag().label(), "team");
  EXPECT_EQ(r.response()->tag().status(), dao::TagStatusDeleted);

  const std::string unknown = "00000000-0000-0000-0000-00000000abcd";
  get.set_id(unknown);
  // An unknown id fails GetTag, but Update and Delete still succeed and add no row.
  EXPECT_EQ(failure(service_.GetTag(admin(), get)).substr(0, 10), "internal: ");
  update.set_id(unknown);
  EXPECT_EQ(failure(service_.Update(admin(), update)), "");
  del.set_id(unknown);
  EXPECT_EQ(failure(service_.Delete(admin(), del)), "");
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 1);
}

}  // namespace
}  // namespace corvik::testing
