/*
 * Integration tests for TagDao and AlertDao on the DaoTest fixture's database. The tag tests check
 * that deletion is a status change kept out of the default lists, how defaults are stored, and how
 * they carry into messages. The alert tests check per-user dismissal through alert_views,
 * newest-first ordering, NULL system fields on orphan alerts, and that alerts leave the listings
 * with their system row.
 */
#include <gtest/gtest.h>

#include "internal/db/dao/alert.h"
#include "internal/db/dao/tag.h"
#include "tests/integration/dao/dao_fixture.h"

namespace corvik::testing {
namespace {

using namespace corvik::dao;

class TagDefinitionsTest : public DaoTest {
 protected:
  // Creates a text tag through TagDao; a failure is reported with the label and yields an empty
  // id, so the test goes on.
  std::string create(const std::string& label, bool required, const std::string& def = "") {
    CreateTagRequest r;
    r.set_label(label);
    r.set_input_type("text");
    r.set_default_value(def);
    r.set_required(required);
    auto id = tags_.Create(r);
    EXPECT_TRUE(id.ok()) << label;
    return id.valueOr("");
  }
  static std::vector<std::string> labels(const std::vector<TagDO>& tags) {
    std::vector<std::string> out;
    for (const auto& t : tags) out.push_back(t.Label);
    return out;
  }
  TagDao tags_{db_};
};

TEST_F(TagDefinitionsTest, DeletedTagsStayButLeaveTheLists) {
  create("zone", true, "eu");
  std::string gone = create("cost-centre", true);
  create("app", false);
  // Deleting keeps the row: ListAll(true) still returns it, while ListAll(false) and
  // ListAllRequired drop it. All three lists come back sorted by label here.
  ASSERT_TRUE(tags_.DeleteById(gone).ok());

  EXPECT_EQ(labels(*tags_.ListAll(false)), (std::vector<std::string>{"app", "zone"}));
  EXPECT_EQ(labels(*tags_.ListAll(true)), (std::vector<std::string>{"app", "cost-centre", "zone"}));
  EXPECT_EQ(labels(*tags_.ListAllRequired()), (std::vector<std::string>{"zone"}));

  // Updating a deleted tag succeeds and leaves it deleted with its label.
  UpdateTagRequest u;
  u.set_id(gone);
  u.set_input_type("select");
  u.set_default_value("x");
  u.set_required(false);
  // The update changes input type, default and required, but the status stays deleted.
  ASSERT_TRUE(tags_.Update(u).ok());
  auto t = tags_.Get(gone);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Status, TagStatusDeleted);
  EXPECT_EQ(*t->Label, "cost-centre");
  EXPECT_EQ(*t->InputType, "select");
  EXPECT_EQ(t->DefaultValue, "x");
}

TEST_F(TagDefinitionsTest, EmptyDefaultIsStoredAsEmptyTextAndMessagesCarryIt) {
  std::string id = create("app", false, "");
  auto t = tags_.Get(id);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t->DefaultValue.has_value());
  EXPECT_EQ(*t->DefaultValue, "");
  EXPECT_EQ(t->Status, TagStatusOk);
  // With a NULL default, Get yields an empty optional, and OneToProto turns that into "".
  exec("UPDATE tags SET default_value = NULL WHERE id = $1", {id});
  t = tags_.Get(id);
  EXPECT_FALSE(t->DefaultValue.has_value());
  EXPECT_EQ(TagDao::OneToProto(*t).default_value(), "");
  EXPECT_EQ(TagDao::OneToProtoV2(*t).label(), "app");
  // ListToInputProto keeps the id and the required flag of each tag.
  auto form = TagDao::ListToInputProto({*t});
  ASSERT_EQ(form.size(), 1u);
  EXPECT_EQ(form[0].id(), id);
  EXPECT_FALSE(form[0].required());

  EXPECT_FALSE(tags_.Get("00000000-0000-0000-0000-000000000000").ok());
  CreateTagRequest empty;
  empty.set_input_type("text");
  EXPECT_FALSE(tags_.Create(empty).ok());  // the column refuses an empty label
}

class AlertTest : public DaoTest {
 protected:
  void SetUp() override {
    // SetUp makes an owner, an administrator and one system named failing. sys_.Owner is set in
    // memory so that alerts created for sys_ carry the owner as their user.
    owner_.Id = user("owner");
    admin_.Id = user("admin");
    sys_.Id = system({.owner = owner_.Id,
                      .instanceType = instanceType("t", 1, 1),
                      .image = image("zul"),
                      .name = "failing"});
    sys_.Owner = owner_.Id;
  }
  static std::vector<std::string> messages(const std::vector<AlertDO>& alerts) {
    std::vector<std::string> out;
    for (const auto& a : alerts) out.push_back(a.Message);
    return out;
  }
  AlertDao alerts_{db_};
  UserDO owner_, admin_;
  SystemDO sys_;
};

TEST_F(AlertTest, EveryUserDismissesForHimself) {
  auto mine = alerts_.Create(&sys_, SeverityError, "System failure.", "disk full");
  ASSERT_TRUE(mine.ok());
  // The first alert is backdated one minute so the orphan created next is newer, making the
  // newest-first order fixed.
  exec("UPDATE alerts SET created_at = now_utc() - interval '1 minute' WHERE id = $1", {*mine});
  // A null system yields an alert without system id or name, and its empty error is kept as "".
  auto orphan = alerts_.Create(nullptr, SeverityWarning, "Unable to sync VM state.", "");
  ASSERT_TRUE(orphan.ok());

  // The owner sees only the alert of their own system; the orphan appears only in the
  // administrator's list.
  EXPECT_EQ(messages(*alerts_.ListUnseenForUser(owner_)),
            (std::vector<std::string>{"System failure."}));
  auto all = alerts_.ListAllUnseen(admin_);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Message, "Unable to sync VM state.");  // newest first
  EXPECT_FALSE((*all)[0].SystemId.has_value());
  EXPECT_FALSE((*all)[0].SystemName.has_value());
  EXPECT_EQ((*all)[0].Error, "");  // empty, not NULL
  EXPECT_EQ((*all)[1].SystemName, "failing");
  EXPECT_EQ((*all)[1].UserId, owner_.Id);
  EXPECT_EQ((*all)[1].Error, "disk full");

  // Dismissing adds an alert_views row for that user only, so the administrator's listing is
  // unchanged.
  ASSERT_TRUE(alerts_.Dismiss(*mine, owner_).ok());
  EXPECT_TRUE(alerts_.ListUnseenForUser(owner_)->empty());
  EXPECT_EQ(alerts_.ListAllUnseen(admin_)->size(), 2u);  // the administrator still sees it

  LogCapture capture;
  // A second dismissal by the same user fails, logs "Insert failed" and leaves the single view
  // row.
  auto again = alerts_.Dismiss(*mine, owner_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "insert did not return 1 row as expected");
  EXPECT_TRUE(capture.contains("Insert failed"));
  EXPECT_EQ(one("SELECT count(*) FROM alert_views"), "1");

  EXPECT_FALSE(alerts_.Dismiss("00000000-0000-0000-0000-000000000000", owner_).ok());
}

TEST_F(AlertTest, AlertsGoWithTheirSystem) {
  ASSERT_TRUE(alerts_.Create(&sys_, SeverityWarning, "Unable to stop failed VM.", "x").ok());
  // A row with status -199 still lists its alert, but deleting the system row removes its alerts
  // from the listings.
  exec("UPDATE systems SET status = -199 WHERE id = $1", {sys_.Id});
  EXPECT_EQ(alerts_.ListUnseenForUser(owner_)->size(), 1u);  // a terminated row stays
  exec("DELETE FROM systems WHERE id = $1", {sys_.Id});
  EXPECT_TRUE(alerts_.ListAllUnseen(admin_)->empty());
}

}  // namespace
}  // namespace corvik::testing
