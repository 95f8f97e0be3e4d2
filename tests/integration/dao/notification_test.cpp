#include <gtest/gtest.h>

#include <filesystem>

#include "tests/integration/dao/lifecycle_fixture.h"

namespace corvik::testing {
namespace {

using namespace corvik::dao;
using namespace std::chrono_literals;

TEST(NotificationOffset, StrictlyAfterTheLastMailPlusTheOffset) {
  const auto now = std::chrono::system_clock::time_point(1700000000s);
  const auto at = [&](std::chrono::seconds ago) {
    return std::optional<db::Timestamp>(std::chrono::floor<std::chrono::microseconds>(now - ago));
  };
  struct Case {
    std::optional<db::Timestamp> last;
    int64_t offsetHours;
    bool exceeded;
  } cases[] = {
      {std::nullopt, 24, true}, {at(23h), 24, false}, {at(24h), 24, false},
      {at(24h + 1s), 24, true}, {at(1s), 0, true},    {at(0s), 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notificationOffsetExceeded(c.last, c.offsetHours, now), c.exceeded)
        << (c.last ? (now - *c.last).count() : -1) << " ago, offset " << c.offsetHours;
  }
}

class NotificationTest : public LifecycleTest {
 protected:
  SystemDO reread(const SystemDao& d, const std::string& id) {
    auto found = d.FindById(id);
    if (!found.ok() || !*found) throw std::runtime_error("no system " + id);
    return **found;
  }
};

TEST_F(NotificationTest, KindsPointAtTheirMailTemplates) {
  auto d = lifecycleDao();
  struct Case {
    int64_t type;
    const char* subject;
    const char* dir;
  } cases[] = {{100, "System failure", "system_failed"},
               {200, "Unknown VM status", "vm_status_unknown"},
               {300, "Failed to deallocate VM", "system_stop_failed"}};
  for (const auto& c : cases) {
    auto n = d.NotificationFromType(c.type, SystemDO{});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->NotificationType, c.type);
    EXPECT_EQ(n->Subject, c.subject);
    EXPECT_EQ(n->LayoutPath, "assets/mailing_assets/mailing/layout.html");
    EXPECT_EQ(n->TemplatesDir, std::string("assets/mailing_assets/mailing/") + c.dir);
    // The paths are relative to the working directory, where the mail set is restored from the
    // tree under assets/.
    std::filesystem::path src(CORVIK_SOURCE_DIR);
    EXPECT_TRUE(std::filesystem::is_regular_file(src / n->LayoutPath));
    EXPECT_TRUE(std::filesystem::is_directory(src / n->TemplatesDir));
  }

  SystemDO s;
  s.Id = "sys-9";
  LogCapture cap;
  auto missing = d.NotificationFromType(400, s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "cannot find notification for notificationType 400");
  EXPECT_TRUE(cap.contains("Cannot find notification"));
  EXPECT_TRUE(cap.contains("\"systemId\":\"sys-9\""));
}

// Kinds 200 and 300 repeat once the offset has passed since their mark; the mark written by the
// kind's own action holds them back.
TEST_F(NotificationTest, RepeatingKindsFollowTheOffsetOfTheirOwnMark) {
  struct Kind {
    int64_t type;
    const char* column;
  } kinds[] = {{200, "unknown_vm_status_notification_sent_at"},
               {300, "failed_stop_notification_sent_at"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type);
    struct Case {
      const char* sentAt;
      int64_t offsetHours;
      bool send;
    } cases[] = {
        {"NULL", 24, true},
        {"now_utc() - interval '23 hours'", 24, false},
        {"now_utc() - interval '24 hours 1 second'", 24, true},
        {"now_utc() - interval '1 second'", 0, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.sentAt);
      auto d = lifecycleDao(true, {"ops@example.com"}, c.offsetHours);
      std::string id = sys(SystemStatusFailed);
      exec(std::string("UPDATE systems SET ") + k.column + " = " + c.sentAt + " WHERE id = $1",
           {id});
      auto n = d.NotificationFromType(k.type, SystemDO{});
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(n->ShouldSend(reread(d, id)), c.send);
    }

    auto d = lifecycleDao(true, {"ops@example.com"}, 24);
    std::string id = sys(SystemStatusFailed);
    auto n = d.NotificationFromType(k.type, SystemDO{});
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE(n->MarkNotificationSentTime(reread(d, id)).ok());
    EXPECT_EQ(
        one(std::string("SELECT ") + k.column + " IS NOT NULL FROM systems WHERE id = $1", {id}),
        "t");
    EXPECT_FALSE(n->ShouldSend(reread(d, id)));
    // Only its own column.
    EXPECT_EQ(one("SELECT failed_notification_sent_at IS NULL FROM systems WHERE id = $1", {id}),
              "t");
  }
}

// The failure mail goes out once however old its mark is, until a finishing transition clears
// the mark.
TEST_F(NotificationTest, FailureMailOnceUntilTheMarkIsCleared) {
  auto d = lifecycleDao(true, {"ops@example.com"}, 0);
  auto n = d.NotificationFromType(NotificationTypeSystemFailed, SystemDO{});
  ASSERT_TRUE(n.ok());
  std::string id = sys(SystemStatusFailed);
  EXPECT_TRUE(n->ShouldSend(reread(d, id)));
  ASSERT_TRUE(n->MarkNotificationSentTime(reread(d, id)).ok());
  exec(
      "UPDATE systems SET failed_notification_sent_at = now_utc() - interval '1000 days' "
      "WHERE id = $1",
      {id});
  EXPECT_FALSE(n->ShouldSend(reread(d, id)));

  auto tx = db_.begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(reread(d, id).Stopped(*tx).ok());
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_TRUE(n->ShouldSend(reread(d, id)));
}

TEST_F(NotificationTest, MarksOfAnUnknownSystemSucceedWithoutEffect) {
  auto d = lifecycleDao();
  const std::string nobody = "00000000-0000-4000-8000-000000000005";
  EXPECT_TRUE(d.MarkFailedNotificationSentById(nobody).ok());
  EXPECT_TRUE(d.MarkUnknownVMStatusNotificationSentById(nobody).ok());
  EXPECT_TRUE(d.MarkFailedStopNotificationSentById(nobody).ok());
}

}  // namespace
}  // namespace corvik::testing
