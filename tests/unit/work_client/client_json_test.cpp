// The JSON forms of the monitoring client's records and its two failure values.
#include <cmath>

#include <gtest/gtest.h>

#include "work/client.h"

namespace corvik::work {
namespace {

// Every key is written even when its value is zero, false or empty, and always in this fixed
// order.
TEST(ClientJsonTest, ObservationWritesEveryFieldEvenWhenEmpty) {
  EXPECT_EQ(
      WorkerObservation{}.toJson(),
      R"({"worker_id":"","is_busy":false,"job_name":"","job_id":"","started_at":0,"args_json":"",)"
      R"("checkin":"","checkin_at":0})");
  WorkerObservation busy{.workerId = "w1",
                         .isBusy = true,
                         .jobName = "start_system",
                         .jobId = "j1",
                         .startedAt = 1700000000,
                         .argsJson = R"({"systemId":"<s>"})",
                         .checkin = "line\nbreak",
                         .checkinAt = 1700000005};
  // The argument text travels as a string, with the queue's escapes.
  EXPECT_EQ(
      busy.toJson(),
      R"({"worker_id":"w1","is_busy":true,"job_name":"start_system","job_id":"j1","started_at":1700000000,)"
      R"("args_json":"{\"systemId\":\"\u003cs\u003e\"}","checkin":"line\nbreak","checkin_at":1700000005})");
}

TEST(ClientJsonTest, HeartbeatAndQueueForms) {
  // The empty workerIds list is written as [] rather than being left out.
  WorkerPoolHeartbeat hb{.workerPoolId = "p",
                         .startedAt = 1,
                         .heartbeatAt = 2,
                         .jobNames = {"a", "b"},
                         .concurrency = 10,
                         .host = "h",
                         .pid = 3,
                         .workerIds = {}};
  EXPECT_EQ(hb.toJson(),
            R"({"worker_pool_id":"p","started_at":1,"heartbeat_at":2,"job_names":["a","b"],)"
            R"("concurrency":10,"host":"h","pid":3,"worker_ids":[]})");
  // Queue is built positionally from name, count and latency.
  EXPECT_EQ((Queue{"mail", 4, 17}.toJson()), R"({"job_name":"mail","count":4,"latency":17})");
}

TEST(ClientJsonTest, SetMembersPutTheirTimeBesideTheJobsMembers) {
  Job j;
  j.name = "n";
  j.id = "i";
  j.enqueuedAt = 5;
  // The set-specific time key comes first, followed by the job's name, id, t taken from
  // enqueuedAt, and args, which is null when no arguments were set.
  EXPECT_EQ(*toJson(ScheduledJob{7, j}), R"({"run_at":7,"name":"n","id":"i","t":5,"args":null})");
  EXPECT_EQ(*toJson(RetryJob{8, j}), R"({"retry_at":8,"name":"n","id":"i","t":5,"args":null})");
  // A NaN in the arguments makes toJson of the dead job return an error instead of text.
  j.args = Q{{"x", std::nan("")}};
  EXPECT_FALSE(toJson(DeadJob{9, j}).ok());
}

TEST(ClientJsonTest, FailureValuesAreRecognisedByValueNotByLookalikes) {
  EXPECT_TRUE(isErrNotDeleted(errNotDeleted()));
  EXPECT_TRUE(isErrNotRetried(errNotRetried()));
  EXPECT_FALSE(isErrNotDeleted(errNotRetried()));
  // Recognition does not go by the message: an Error built from the same text is not taken for
  // errNotDeleted.
  EXPECT_FALSE(
      isErrNotDeleted(Error("nothing deleted")));  // another failure that happens to read the same
  EXPECT_EQ(errNotDeleted().text(), "nothing deleted");
  EXPECT_EQ(errNotRetried().text(), "nothing retried");
}

}  // namespace
}  // namespace corvik::work
