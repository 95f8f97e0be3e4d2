/*
 * Integration tests for the alert service's List and Dismiss calls, run against the live database
 * and Redis that InternalServiceTest provides. Alert rows are inserted directly with SQL and read
 * back through the service as a plain user or as an administrator. Dismissal is checked per
 * viewer, including a repeated dismissal and ids that match nothing. Further cases build the
 * service on handles that point at dead ports: an unreachable Postgres or Redis shows up as extra
 * health alerts ahead of the stored ones, and a failing alert read fails the whole listing.
 */
#include <gtest/gtest.h>

#include "services/v_internal/alert_service.h"
#include "tests/integration/v_internal/service_fixture.h"

namespace corvik::testing {
namespace {

namespace svc = services::v_internal;
using AlertProto = ::api::brisel::corvik::internal::Alert;

// Adds a second user and a system named alpha owned by the default user, so alerts can be
// addressed to someone else or tied to a system.
class AlertServiceTest : public InternalServiceTest {
 protected:
  void SetUp() override {
    otherId_ = user("bob");
    std::string img = image("zul");
    std::string type = instanceType("small", 0.1, 1);
    system_ = system({.owner = userId_, .instanceType = type, .image = img, .name = "alpha"});
  }
  // A stored alert addressed to `owner`, `minutesAgo` old.
  std::string alert(const std::optional<std::string>& owner, const std::string& message,
                    const std::optional<std::string>& error, int minutesAgo,
                    const std::optional<std::string>& systemId = std::nullopt) {
    // Every alert is stored with severity 200 and a creation time minutesAgo minutes before now,
    // which lets a test fix the listing order. The new row's id comes back from RETURNING.
    return one(
        "INSERT INTO alerts(system, \"user\", severity, message, error, created_at) "
        "VALUES ($1, $2, 200, $3, $4, now_utc() - make_interval(mins => $5)) RETURNING id",
        {systemId, owner, message, error, minutesAgo});
  }
  static std::vector<std::string> messages(const rpc::v_internal::ListAlertsResponse& r) {
    std::vector<std::string> out;
    for (const auto& a : r.alerts()) out.push_back(a.message());
    return out;
  }
  // Lists with an empty request as the given caller. A failed call is recorded as a test failure
  // and gives an empty vector, so later comparisons fail visibly instead of touching a missing
  // response.
  std::vector<std::string> listed(svc::AlertService& s, const request::Context& ctx) {
    auto r = s.List(ctx, {});
    EXPECT_TRUE(r.ok()) << failure(r);
    return r.ok() ? messages(*r.response()) : std::vector<std::string>{};
  }
  rpc::v_internal::DismissAlertRequest dismiss(const std::string& id) {
    rpc::v_internal::DismissAlertRequest r;
    r.set_id(id);
    return r;
  }

  // Built on the fixture's database, Redis pool and alert DAO. Tests that need unreachable stores
  // build their own service instead.
  svc::AlertService service_{db_, *redis_, alerts_};
  std::string otherId_, system_;
};

TEST_F(AlertServiceTest, UsersSeeTheirOwnAlertsAndAdministratorsSeeAll) {
  // The four alerts are 5, 1, 10 and 3 minutes old. The expected lists below are newest first. An
  // error text is appended as " Error: <text>", and the empty error of "Empty error." adds
  // nothing.
  alert(userId_, "System failure.", "disk full", 5, system_);
  alert(userId_, "Machine lost.", std::nullopt, 1);
  alert(userId_, "Empty error.", "", 10);
  alert(otherId_, "Bob's alert.", std::nullopt, 3);

  // The plain user sees only their own three alerts, in age order 1, 5 and 10 minutes.
  EXPECT_EQ(listed(service_, plainUser()),
            (std::vector<std::string>{"Machine lost.", "System failure. Error: disk full",
                                      "Empty error."}));
  // The administrator also sees Bob's 3-minute alert, which falls between the 1-minute and
  // 5-minute ones.
  EXPECT_EQ(listed(service_, admin()),
            (std::vector<std::string>{"Machine lost.", "Bob's alert.",
                                      "System failure. Error: disk full", "Empty error."}));

  auto r = service_.List(plainUser(), {});
  ASSERT_TRUE(r.ok());
  // Index 1 of the plain user's list is the 5-minute alert, the only one tied to a system, so
  // system id and name are filled in. Index 0 has no system and gives an empty id.
  const AlertProto& failed = r.response()->alerts(1);
  EXPECT_EQ(failed.alert_type(), "generic");
  EXPECT_TRUE(failed.dismissable());
  EXPECT_EQ(failed.severity(), 200);
  EXPECT_EQ(failed.system_id(), system_);
  EXPECT_EQ(failed.system_name(), "alpha");
  EXPECT_GT(failed.created(), 0);
  EXPECT_EQ(r.response()->alerts(0).system_id(), "");
}

// Dismissal is per viewer. After the first administrator dismisses, that administrator no longer
// sees the alert, while the second administrator and the owner still do.
TEST_F(AlertServiceTest, ADismissalHidesTheAlertFromItsAuthorOnly) {
  std::string id = alert(userId_, "System failure.", std::nullopt, 1);
  std::string secondAdmin = user("root2");
  // The stored role is changed as well as the context built with as() below.
  exec("UPDATE users SET role = 1000 WHERE id = $1", {secondAdmin});

  ASSERT_TRUE(service_.Dismiss(admin(), dismiss(id)).ok());
  EXPECT_TRUE(listed(service_, admin()).empty());
  EXPECT_EQ(listed(service_, as(secondAdmin, dao::UserRoleAdmin)).size(), 1u);
  EXPECT_EQ(listed(service_, plainUser()).size(), 1u);

  // Deliberately a failure, not a quiet success; the first dismissal stays.
  LogCapture logs;
  // Repeating the dismissal makes its insert return no row, which surfaces as an internal error
  // with an "Insert failed" log line.
  EXPECT_EQ(failure(service_.Dismiss(admin(), dismiss(id))),
            "internal: insert did not return 1 row as expected");
  EXPECT_TRUE(logs.contains("\"message\":\"Insert failed\""));
  EXPECT_TRUE(listed(service_, admin()).empty());
}

TEST_F(AlertServiceTest, DismissOfAnUnknownOrMalformedIdFails) {
  // Tries a well-formed id that matches no alert, a string that is not a UUID, and an empty id.
  // Each fails with the internal code, and no row is left in alert_views.
  for (const std::string id : {"00000000-0000-4000-8000-000000000000", "not-a-uuid", ""}) {
    auto r = service_.Dismiss(plainUser(), dismiss(id));
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error()->code(), "internal") << id;
  }
  EXPECT_EQ(count("SELECT count(*) FROM alert_views"), 0);
}

// Each call probes the given Postgres and Redis handles and adds one undismissable health alert
// per dead store, ahead of the stored alerts.
TEST_F(AlertServiceTest, UnreachableStoresBecomeUndismissableAlertsAheadOfTheStoredOnes) {
  alert(userId_, "System failure.", std::nullopt, 1);
  // The alerts are read through the live database; the probed handles point at dead ports.
  db::Database deadDb(adminParams().with("port", "1"));
  cache::RedisOptions o;
  o.address = "127.0.0.1:1";
  // Caps each connection attempt to the dead Redis at half a second.
  o.connectTimeout = std::chrono::milliseconds(500);
  cache::RedisPool deadRedis(o);

  // Each case pairs the probed handles with the expected alert types. The Postgres health alert
  // comes before the Redis one, and the stored generic alert is last.
  struct Case {
    const char* name;
    db::Database& db;
    cache::RedisPool& redis;
    std::vector<std::string> types;
  } cases[] = {
      {"both down", deadDb, deadRedis, {"postgres_unavailable", "redis_unavailable", "generic"}},
      {"redis down", db_, deadRedis, {"redis_unavailable", "generic"}},
      {"postgres down", deadDb, *redis_, {"postgres_unavailable", "generic"}},
      {"both up", db_, *redis_, {"generic"}},
  };
  for (auto& c : cases) {
    // The alert DAO stays on the live database in every case, so the stored alert is still read
    // while only the probed handles change.
    svc::AlertService s(c.db, c.redis, alerts_);
    auto first = s.List(plainUser(), {});
    // Listed twice so the ids of the health alerts can be compared between calls.
    auto second = s.List(plainUser(), {});
    ASSERT_TRUE(first.ok() && second.ok()) << c.name;
    std::vector<std::string> types;
    for (const auto& a : first.response()->alerts()) types.push_back(a.alert_type());
    EXPECT_EQ(types, c.types) << c.name;
    // Checks only the health alerts, all entries but the last. For "both down" that is indices 0
    // and 1, and for "both up" none. Each must have severity 300, be undismissable and carry a
    // 36-character id.
    for (int i = 0; i + 1 < static_cast<int>(c.types.size()); ++i) {
      const AlertProto& h = first.response()->alerts(i);
      EXPECT_EQ(h.severity(), 300) << c.name;
      EXPECT_FALSE(h.dismissable()) << c.name;
      EXPECT_EQ(h.id().size(), 36u) << c.name;
      EXPECT_NE(h.id(), second.response()->alerts(i).id()) << c.name;  // made afresh each call
      EXPECT_GT(h.created(), 0) << c.name;
      std::string prefix = h.alert_type() == "redis_unavailable" ? "Cannot access Redis. "
                                                                 : "Cannot access PostgreSQL. ";
      EXPECT_EQ(h.message().rfind(prefix + "Please inform your Administrator or Brisel Support "
                                           "immediately. Error: ",
                                  0),
                0u)
          << h.message();
      EXPECT_GT(h.message().size(), prefix.size() + 70) << "the failure's text follows";
    }
  }
}

// Here the alert DAO itself sits on a dead database. List then fails with an internal error and a
// non-empty message, rather than returning the health alerts alone.
TEST_F(AlertServiceTest, AFailedAlertReadFailsTheListingWithoutHealthAlerts) {
  db::Database deadDb(adminParams().with("port", "1"));
  dao::AlertDao deadAlerts(deadDb);
  svc::AlertService s(deadDb, *redis_, deadAlerts);
  auto r = s.List(admin(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->code(), "internal");
  EXPECT_FALSE(r.error()->msg().empty());
}

}  // namespace
}  // namespace corvik::testing
