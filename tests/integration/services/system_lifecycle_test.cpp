// The changing operations of the public system service: who may ask, what is refused in the
// response and what is accepted and queued.

#include <functional>
#include <string>

#include "tests/integration/services/services_fixture.h"

namespace corvik::testing {
namespace {

namespace rpc = ::corvik::rpc::v2;

// Checks the changing operations of the system service, calling them through the fixture's
// systems_ service and reading the results back from its database, log and queue helpers. ops()
// maps each operation name to a closure that builds that operation's request for a given id, calls
// the service as the given context, and folds the twirp result into one comparable string through
// outcome or outcomeNoValidation. Each test creates systems in a chosen status with sys, calls
// operations through that map or directly, and then checks the returned string, the stored status
// and columns, the logged fields and the number of queued jobs. A refused call must leave the row
// and the queue as they were, and an accepted one must move the status and queue one job.
class SystemLifecycleTest : public ServicesTest {
 protected:
  // Calls one operation on a system as a user; the RPC error, the operation error as
  // "type: message", or "accepted".
  using Op = std::function<std::string(const request::Context&, const std::string&)>;

  // Checks in a fixed order: a transport error first, then the first validation error with the
  // prefix "validation: ", then a missing error object, then a typed error, and "accepted" only
  // when the error object is present with an empty type. For example, a response with two
  // validation errors and a typed error gives only "validation: " plus the first message.
  template <typename Req, typename Resp>
  static std::string outcome(const twirp::Result<Resp>& r) {
    if (!r.ok()) return rpcError(r);
    const Resp& resp = *r.response();
    if (!resp.validation_errors().empty()) {
      return "validation: " + resp.validation_errors(0).message();
    }
    // A response without an error object gets its own string, so it can never be mistaken for an
    // accepted call.
    if (!resp.has_error()) return "no error object";
    if (!resp.error().type().empty()) return resp.error().type() + ": " + resp.error().message();
    return "accepted";
  }
  // Folds the result in the same order as outcome but never reads validation_errors, so these
  // operations are judged only by the transport error and the error object.
  template <typename Req, typename Resp>
  static std::string outcomeNoValidation(const twirp::Result<Resp>& r) {
    if (!r.ok()) return rpcError(r);
    const Resp& resp = *r.response();
    if (!resp.has_error()) return "no error object";
    if (!resp.error().type().empty()) return resp.error().type() + ": " + resp.error().message();
    return "accepted";
  }

  // Builds a new map on each call, and every closure captures this, so the map must not outlive
  // the fixture. Only Start, Scale, ExtendTimeout and EditIdleTimeoutInterval go through outcome,
  // so only their field errors can come back as "validation: ...".
  std::map<std::string, Op> ops() {
    std::map<std::string, Op> m;
    m["Start"] = [this](const request::Context& c, const std::string& id) {
      rpc::StartSystemRequest r;
      r.set_id(id);
      return outcome<rpc::StartSystemRequest>(systems_.Start(c, r));
    };
    m["Stop"] = [this](const request::Context& c, const std::string& id) {
      rpc::StopSystemRequest r;
      r.set_id(id);
      return outcomeNoValidation<rpc::StopSystemRequest>(systems_.Stop(c, r));
    };
    m["Reboot"] = [this](const request::Context& c, const std::string& id) {
      rpc::RebootSystemRequest r;
      r.set_id(id);
      return outcomeNoValidation<rpc::RebootSystemRequest>(systems_.Reboot(c, r));
    };
    m["RestartZul"] = [this](const request::Context& c, const std::string& id) {
      rpc::RestartZulRequest r;
      r.set_id(id);
      return outcomeNoValidation<rpc::RestartZulRequest>(systems_.RestartZul(c, r));
    };
    m["Fail"] = [this](const request::Context& c, const std::string& id) {
      rpc::FailSystemRequest r;
      r.set_id(id);
      return outcomeNoValidation<rpc::FailSystemRequest>(systems_.Fail(c, r));
    };
    m["Scale"] = [this](const request::Context& c, const std::string& id) {
      rpc::ScaleSystemRequest r;
      r.set_id(id);
      r.set_instance_type_id(large);
      return outcome<rpc::ScaleSystemRequest>(systems_.Scale(c, r));
    };
    m["Destroy"] = [this](const request::Context& c, const std::string& id) {
      rpc::DestroySystemRequest r;
      r.set_id(id);
      return outcomeNoValidation<rpc::DestroySystemRequest>(systems_.Destroy(c, r));
    };
    m["RefreshIdleTimeout"] = [this](const request::Context& c, const std::string& id) {
      rpc::RefreshIdleTimeoutRequest r;
      r.set_id(id);
      return outcomeNoValidation<rpc::RefreshIdleTimeoutRequest>(systems_.RefreshIdleTimeout(c, r));
    };
    m["ExtendTimeout"] = [this](const request::Context& c, const std::string& id) {
      rpc::ExtendIdleTimeoutRequest r;
      r.set_id(id);
      // One hour is accepted by the hours field check, while 0 and -3 are refused further down, so
      // this call is judged on rights and state alone.
      r.set_hours(1);
      return outcome<rpc::ExtendIdleTimeoutRequest>(systems_.ExtendTimeout(c, r));
    };
    m["EditIdleTimeoutInterval"] = [this](const request::Context& c, const std::string& id) {
      rpc::EditIdleTimeoutIntervalRequest r;
      r.set_id(id);
      // A non-zero interval; 0 is the value shown later to be refused as a field error.
      r.set_idle_timeout_interval(30);
      return outcome<rpc::EditIdleTimeoutIntervalRequest>(systems_.EditIdleTimeoutInterval(c, r));
    };
    m["UpdateConfigToml"] = [this](const request::Context& c, const std::string& id) {
      rpc::UpdateConfigTomlRequest r;
      r.set_id(id);
      // Any small text will do here; RefusalsTravelInTheResponse checks that a refused call leaves
      // config_toml NULL.
      r.set_config_toml("[a]\nb = 1\n");
      return outcomeNoValidation<rpc::UpdateConfigTomlRequest>(systems_.UpdateConfigToml(c, r));
    };
    return m;
  }
};

// The one transport error that every refusal of rights must give, whatever the cause: someone
// else's system, a storage system, an unknown or malformed id, or no caller.
const std::string kUnauthorized = "failed_precondition: Unauthorized";

// Every caller without rights gets the same string for every operation, even an administrator
// asking for an unknown id, so the answer gives no way to tell these cases apart.
TEST_F(SystemLifecycleTest, RightsComeFirstForEveryOperation) {
  std::string storageImage = image("storage");
  for (const auto& [name, op] : ops()) {
    // New systems for each operation, so every operation is checked against rows that no earlier
    // call has touched.
    std::string mine = sys(dao::SystemStatusStarted);
    std::string myStorage = sys(dao::SystemStatusStarted, storageImage);
    std::string unknown = "00000000-0000-0000-0000-00000000abcd";
    EXPECT_EQ(op(as(other), mine), kUnauthorized) << name << ": another user's system";
    // The owner is refused on their own storage system; the lookups test shows that an
    // administrator may still read one.
    EXPECT_EQ(op(as(owner), myStorage), kUnauthorized) << name << ": own storage system";
    EXPECT_EQ(op(as(admin), unknown), kUnauthorized) << name << ": unknown id, administrator";
    EXPECT_EQ(op(as(owner), "not-a-uuid"), kUnauthorized) << name << ": malformed id";
    // A default Context carries no user, which is the "no caller" case.
    EXPECT_EQ(op(request::Context{}, mine), kUnauthorized) << name << ": no caller";
    EXPECT_EQ(lifecycle(mine).status, dao::SystemStatusStarted) << name;
    EXPECT_EQ(lifecycle(myStorage).status, dao::SystemStatusStarted) << name;
  }
  // No refused call may queue anything; upload_config_toml is also checked by name.
  EXPECT_EQ(queuedTotal(), 0);
  EXPECT_EQ(queued("upload_config_toml").size(), 0u);
}

// A refusal writes a log record with the user, the requested id and an operation word that does
// not have to match the RPC name: UpdateConfigToml logs "write".
TEST_F(SystemLifecycleTest, RefusedRightsAreLoggedWithTheirOperation) {
  std::string mine = sys(dao::SystemStatusStopped);
  std::string unknown = "00000000-0000-0000-0000-00000000abcd";
  auto all = ops();
  struct Case {
    std::string op, who, id, word;
  } cases[] = {
      {"Start", other, mine, "start"},
      {"Destroy", admin, unknown, "destroy"},
      {"UpdateConfigToml", other, mine, "write"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so one case's records cannot satisfy the next case's checks.
    LogCapture logs;
    EXPECT_EQ(all[c.op](as(c.who), c.id), kUnauthorized);
    // The keys are matched as JSON text, so the log record must carry exactly these quoted keys
    // and values.
    EXPECT_TRUE(logs.contains("\"userId\":\"" + c.who + "\"")) << logs.text();
    EXPECT_TRUE(logs.contains("\"systemId\":\"" + c.id + "\"")) << logs.text();
    EXPECT_TRUE(logs.contains("\"operation\":\"" + c.word + "\"")) << logs.text();
    EXPECT_TRUE(logs.contains("Forbidden"));
  }
}

// Refusals by state or product come back as a successful RPC whose error object carries
// precondition_failed and a message, and the row's status, idle deadline, interval and config text
// must stay unchanged.
TEST_F(SystemLifecycleTest, RefusalsTravelInTheResponse) {
  std::string brisel = image("brisel-3");
  struct Case {
    std::string op;
    int status;
    std::string image;  // empty: Zul
    std::string want;
  } cases[] = {
      {"Start", dao::SystemStatusStarted, "",
       "precondition_failed: Trying to start system which is not stopped"},
      {"Stop", dao::SystemStatusStopped, "",
       "precondition_failed: Trying to stop system which is nor started nor failed"},
      {"Reboot", dao::SystemStatusStopped, "",
       "precondition_failed: Trying to reboot system which is not started"},
      {"RestartZul", dao::SystemStatusStarted, brisel,
       "precondition_failed: This is not a Zulcraft system"},
      {"RestartZul", dao::SystemStatusStopped, "",
       "precondition_failed: Trying to restart Zulcraft on a system that is not yet started"},
      {"Fail", dao::SystemStatusStarted, "",
       "precondition_failed: Trying to fail system which cannot be marked as failed or it is "
       "already failing"},
      {"Destroy", dao::SystemStatusStarting, "",
       "precondition_failed: Trying to terminate system which is nor started nor stopped nor "
       "failed"},
      {"RefreshIdleTimeout", dao::SystemStatusStopped, "",
       "precondition_failed: Cannot refresh idle timeout of system which is not started"},
      {"ExtendTimeout", dao::SystemStatusStopped, "",
       "precondition_failed: Cannot extend idle timeout of system which is not started"},
      {"EditIdleTimeoutInterval", dao::SystemStatusStopped, "",
       "precondition_failed: Cannot edit idle timeout of system which is not started"},
      {"UpdateConfigToml", dao::SystemStatusStopped, "",
       "precondition_failed: Cannot update config.toml of system which is not started"},
      {"UpdateConfigToml", dao::SystemStatusStopped, brisel,
       "precondition_failed: Cannot update config.toml to system with product other than Zulcraft"},
      {"UpdateConfigToml", dao::SystemStatusStarted, brisel,
       "precondition_failed: Cannot update config.toml to system with product other than Zulcraft"},
  };
  auto all = ops();
  for (const auto& c : cases) {
    // A new system for each case, in the case's status and on the case's image, or on the fixture
    // default when the image is empty.
    std::string id = sys(c.status, c.image);
    // Read before the call, so the checks after it can show that a refused call changed nothing.
    std::string deadline = column(id, "idle_timeout");
    std::string interval = column(id, "idle_timeout_interval");
    EXPECT_EQ(all[c.op](as(owner), id), c.want) << c.op;
    EXPECT_EQ(lifecycle(id).status, c.status) << c.op;
    EXPECT_EQ(column(id, "idle_timeout"), deadline) << c.op;
    EXPECT_EQ(column(id, "idle_timeout_interval"), interval) << c.op;
    // config_toml is NULL on a new system, so any text written by a refused call would show up
    // here.
    EXPECT_EQ(column(id, "config_toml"), "NULL") << c.op;
  }
  EXPECT_EQ(queuedTotal(), 0);
  EXPECT_EQ(queued("upload_config_toml").size(), 0u);
}

// Each accepted operation moves the system from its starting status to a transitional one and
// queues one job of the named kind for that system id.
TEST_F(SystemLifecycleTest, AcceptedTransitionsQueueTheirJob) {
  // Raises every instance type's limit to 5, so the several systems this test creates on one type
  // are not refused for lack of room.
  exec("UPDATE instance_types SET default_limit = 5");
  struct Case {
    std::string op;
    int from, to;
    std::string job;
    std::string who;  // empty: the owner
  } cases[] = {
      {"Start", dao::SystemStatusStopped, dao::SystemStatusStarting, "start_system"},
      {"Stop", dao::SystemStatusStarted, dao::SystemStatusStopping, "stop_system"},
      {"Stop", dao::SystemStatusFailed, dao::SystemStatusStopping, "stop_system"},
      {"Reboot", dao::SystemStatusStarted, dao::SystemStatusRebooting, "reboot_system"},
      {"RestartZul", dao::SystemStatusStarted, dao::SystemStatusRestartingZul, "restart_zul"},
      {"Destroy", dao::SystemStatusStopped, dao::SystemStatusTerminating, "destroy_system"},
      {"Scale", dao::SystemStatusStopped, dao::SystemStatusScaling, "scale_system"},
      {"Start", dao::SystemStatusStopped, dao::SystemStatusStarting, "start_system", "admin"},
  };
  auto all = ops();
  for (const auto& c : cases) {
    std::string id = sys(c.from);
    // An empty who means the owner; any non-empty value selects the fixture's admin, whatever the
    // string holds.
    EXPECT_EQ(all[c.op](as(c.who.empty() ? owner : admin), id), "accepted") << c.op;
    EXPECT_EQ(lifecycle(id).status, c.to) << c.op;
    EXPECT_EQ(queuedFor(c.job, id), 1) << c.op;
  }

  // Fail is accepted only after can_fail is set; without it, a started system gets the refusal
  // listed in RefusalsTravelInTheResponse.
  std::string failing = sys(dao::SystemStatusStarted);
  exec("UPDATE systems SET can_fail = true WHERE id = $1", {failing});
  EXPECT_EQ(all["Fail"](as(owner), failing), "accepted");
  EXPECT_EQ(lifecycle(failing).status, dao::SystemStatusFailing);
  EXPECT_EQ(queuedFor("fail_system", failing), 1);
}

// Scaling a started system is refused in two different places: the aws system gets one field
// validation error and no error object, while the azure system gets a state error in the error
// object, whose message ends in a period.
TEST_F(SystemLifecycleTest, ScaleOfAStartedSystemDependsOnTheCloud) {
  std::string azImage = image("zul", "azure");
  std::string azSmall = instanceType("az-small", 1.0, 1, "azure");
  std::string azLarge = instanceType("az-large", 2.0, 2, "azure");
  std::string aws = sys(dao::SystemStatusStarted);
  std::string azure = sys(dao::SystemStatusStarted, azImage);
  // Puts the azure system on an azure type, so its scale target azLarge belongs to the same cloud.
  exec("UPDATE systems SET instance_type = $2 WHERE id = $1", {azure, azSmall});

  rpc::ScaleSystemRequest r;
  r.set_id(aws);
  r.set_instance_type_id(large);
  auto refusedByField = systems_.Scale(as(owner), r);
  ASSERT_TRUE(refusedByField.ok());
  ASSERT_EQ(refusedByField.response()->validation_errors_size(), 1);
  EXPECT_EQ(refusedByField.response()->validation_errors(0).message(),
            "Trying to scale system which is not stopped");
  EXPECT_FALSE(refusedByField.response()->has_error());

  r.set_id(azure);
  r.set_instance_type_id(azLarge);
  auto refusedByState = systems_.Scale(as(owner), r);
  ASSERT_TRUE(refusedByState.ok());
  EXPECT_EQ(refusedByState.response()->validation_errors_size(), 0);
  EXPECT_EQ(refusedByState.response()->error().message(),
            "Trying to scale system which is not stopped.");
  EXPECT_EQ(queuedTotal(), 0);

  // A stranger's Scale is refused with Unauthorized, and the test expects the logged operation
  // word for it to be "fail".
  LogCapture logs;
  r.set_id(aws);
  auto stranger = systems_.Scale(as(other), r);
  EXPECT_EQ(rpcError(stranger), kUnauthorized);
  EXPECT_TRUE(logs.contains("\"operation\":\"fail\"")) << logs.text();
}

// Create is refused with field errors, and no row is stored, while the name is bad and a required
// tag is missing. Once both are fixed it stores the system, the owner and the tag value and queues
// one create_system job.
TEST_F(SystemLifecycleTest, CreateStoresOnlyAValidSystem) {
  std::string fresh = instanceType("fresh", 1.0, 1);
  exec("UPDATE images SET status = 299 WHERE id = $1", {zulImage});
  std::string team = tag("team", true);

  rpc::CreateSystemRequest r;
  r.set_name("Bad Name");
  r.set_image_id(zulImage);
  r.set_instance_type_id(fresh);
  r.set_idle_interval(60);
  r.set_disk_size_gb(512);
  auto refused = systems_.Create(as(owner), r);
  ASSERT_TRUE(refused.ok()) << rpcError(refused);
  EXPECT_EQ(refused.response()->id(), "");
  // Two field errors; the next request fixes both, by renaming the system and adding the tag, and
  // is then accepted.
  ASSERT_EQ(refused.response()->validation_errors_size(), 2);
  EXPECT_EQ(refused.response()->validation_errors(1).message(), "Tag team must be set");
  // A refused create stores nothing, and the response id stays empty.
  EXPECT_EQ(one("SELECT count(*) FROM systems"), "0");

  r.set_name("good-name");
  auto* t = r.add_tags();
  t->set_tag_id(team);
  t->set_value("data");
  auto created = systems_.Create(as(owner), r);
  ASSERT_TRUE(created.ok()) << rpcError(created);
  const std::string& id = created.response()->id();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(created.response()->validation_errors_size(), 0);
  EXPECT_EQ(one("SELECT owner::text FROM systems WHERE id = $1", {id}), owner);
  EXPECT_EQ(column(id, "storage_system"), "NULL");
  EXPECT_EQ(one("SELECT value FROM tag_data WHERE system = $1", {id}), "data");
  EXPECT_EQ(queuedFor("create_system", id), 1);

  // The same name again is taken, and the type's limit of one is used up.
  auto again = systems_.Create(as(owner), r);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again.response()->validation_errors_size(), 2);
  EXPECT_EQ(again.response()->validation_errors(0).message(),
            "System Name good-name already taken.");
  EXPECT_EQ(again.response()->validation_errors(1).field(), "system-type");

  // A copy of the valid request with a new name and an image id that has no row; this comes back
  // as an internal RPC error that names the id, not as a field error.
  rpc::CreateSystemRequest missing = r;
  missing.set_name("other-name");
  missing.set_image_id("00000000-0000-0000-0000-000000000009");
  EXPECT_EQ(rpcError(systems_.Create(as(admin), missing)),
            "internal: cannot find image with id 00000000-0000-0000-0000-000000000009");
}

// Idle deadline changes on a started system: extending adds hours to the stored deadline,
// refreshing resets it to now plus the interval, and an interval of -1 puts the deadline in the
// past.
TEST_F(SystemLifecycleTest, IdleTimeoutChangesOnAStartedSystem) {
  std::string id = sys(dao::SystemStatusStarted);
  // A fixed past deadline and a 45-minute interval make the results exact: one hour on gives
  // 11:00, and a refresh lands about 2700 seconds from now.
  exec(
      "UPDATE systems SET idle_timeout = '2020-01-01 10:00:00', idle_timeout_interval = 45 "
      "WHERE id = $1",
      {id});

  rpc::ExtendIdleTimeoutRequest extend;
  extend.set_id(id);
  extend.set_hours(1);
  auto r1 = systems_.ExtendTimeout(as(owner), extend);
  ASSERT_TRUE(r1.ok()) << rpcError(r1);
  EXPECT_EQ(column(id, "idle_timeout"), "2020-01-01 11:00:00");  // from the stored deadline
  EXPECT_EQ(r1.response()->validation_errors_size(), 0);

  // Far beyond 32 bits of minutes: moves later, never earlier.
  extend.set_hours(2147483647);
  auto huge = systems_.ExtendTimeout(as(owner), extend);
  ASSERT_TRUE(huge.ok()) << rpcError(huge);
  // column also takes an SQL expression and returns its boolean as text.
  EXPECT_EQ(column(id, "idle_timeout > '200000-01-01'"), "true");
  // Puts the deadline back so the checks that follow start again from 10:00.
  exec("UPDATE systems SET idle_timeout = '2020-01-01 10:00:00' WHERE id = $1", {id});

  struct Bad {
    int32_t hours;
  } badHours[] = {{0}, {-3}};
  // 0 and -3 are both refused on the hours field with an empty error type, and neither one moves
  // the deadline.
  for (auto b : badHours) {
    extend.set_hours(b.hours);
    auto r = systems_.ExtendTimeout(as(owner), extend);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.response()->validation_errors_size(), 1);
    EXPECT_EQ(r.response()->validation_errors(0).field(), "hours");
    EXPECT_EQ(r.response()->validation_errors(0).message(),
              "Number of hours must be greater or equal to 1.");
    EXPECT_EQ(r.response()->error().type(), "");
  }
  EXPECT_EQ(column(id, "idle_timeout"), "2020-01-01 10:00:00");

  rpc::RefreshIdleTimeoutRequest refresh;
  refresh.set_id(id);
  ASSERT_TRUE(systems_.RefreshIdleTimeout(as(owner), refresh).ok());
  // The deadline should be 45 * 60 = 2700 seconds from now; the check allows 60 seconds either way
  // for the time between the call and the query.
  EXPECT_EQ(column(id, "abs(extract(epoch from idle_timeout - now_utc()) - 45 * 60) < 60"), "true");

  rpc::EditIdleTimeoutIntervalRequest edit;
  edit.set_id(id);
  // -1 is accepted as an interval, and afterwards the deadline lies before now.
  edit.set_idle_timeout_interval(-1);
  auto disabled = systems_.EditIdleTimeoutInterval(as(owner), edit);
  ASSERT_TRUE(disabled.ok());
  EXPECT_EQ(disabled.response()->error().type(), "");
  EXPECT_EQ(column(id, "idle_timeout_interval"), "-1");
  EXPECT_EQ(column(id, "idle_timeout < now_utc()"), "true");

  // Field errors come before the state: a stopped system with a bad interval gets the field error.
  std::string stopped = sys(dao::SystemStatusStopped);
  edit.set_id(stopped);
  edit.set_idle_timeout_interval(0);
  auto invalid = systems_.EditIdleTimeoutInterval(as(owner), edit);
  ASSERT_TRUE(invalid.ok());
  ASSERT_EQ(invalid.response()->validation_errors_size(), 1);
  EXPECT_EQ(invalid.response()->validation_errors(0).field(), "idle_timeout_interval");
  EXPECT_EQ(invalid.response()->error().type(), "");
  extend.set_id(stopped);
  // Hours of 0 on a stopped system is also a field error, not the not-started refusal.
  extend.set_hours(0);
  auto invalidHours = systems_.ExtendTimeout(as(owner), extend);
  ASSERT_TRUE(invalidHours.ok());
  EXPECT_EQ(invalidHours.response()->validation_errors_size(), 1);
}

// Two accepted updates, first by the owner and then by the admin: the second text replaces the
// first, the status column reads 200, and each accepted update queues its own upload job, two in
// all.
TEST_F(SystemLifecycleTest, UpdateConfigTomlStoresAndQueuesEveryAcceptedText) {
  std::string id = sys(dao::SystemStatusStarted);
  rpc::UpdateConfigTomlRequest r;
  r.set_id(id);
  r.set_config_toml("first = 1\n");
  ASSERT_TRUE(systems_.UpdateConfigToml(as(owner), r).ok());
  r.set_config_toml("second = 2\n");
  auto second = systems_.UpdateConfigToml(as(admin), r);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.response()->error().type(), "");
  EXPECT_EQ(column(id, "config_toml"), "second = 2\n");
  EXPECT_EQ(column(id, "config_toml_status"), "200");
  EXPECT_EQ(queuedFor("upload_config_toml", id), 2);
}

}  // namespace
}  // namespace corvik::testing
