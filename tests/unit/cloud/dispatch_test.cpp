/*
 * Tests Dispatch, which sends each operation on a system or image record to one of two
 * CloudOperations by the record's Cloud field. Only the exact, case-sensitive words "aws" and
 * "azure" are routed. Any other value fails with an error naming the cloud and logs an error line.
 * StandIn records which operation reached it, and kOps pairs each Dispatch call with its expected
 * error prefix and log message. The file also tests the SyncVMStatus shortcut for terminated
 * machines, and the Deadline helpers.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/cloud/dispatch.h"
#include "tests/support/test_env.h"

namespace corvik::cloud {
namespace {

// Records which operation reached it, and answers with fixed results.
struct StandIn final : CloudOperations {
  std::vector<std::string> calls;
  Status StartSystem(const Deadline&, dao::SystemDO&) override { return note("start"); }
  Status StopSystem(const Deadline&, dao::SystemDO&) override { return note("stop"); }
  Status ScaleSystem(const Deadline&, dao::SystemDO&) override { return note("scale"); }
  VmStatus SyncVMStatus(const Deadline&, dao::SystemDO& s) override {
    (void)note("sync");
    // Writing the status into the record lets the test check that Dispatch passes the caller's
    // record on, and not a copy.
    s.VMStatus = dao::VMStatusRunning;
    return {dao::VMStatusRunning, {}};
  }
  Result<std::optional<std::string>> EnsureCloudId(dao::SystemDO&) override {
    (void)note("cloudId");
    return std::optional<std::string>("i-1");
  }
  Status DeleteImage(const Deadline&, const dao::ImageDO&) override { return note("image"); }
  // Records the call and returns a successful Status.
  Status note(std::string what) {
    calls.push_back(std::move(what));
    return {};
  }
};

struct Op {
  const char* name;
  // The cloud name is appended to this text as it is, so the empty cloud gives the bare prefix.
  const char* failure;  // followed by the cloud
  // The "{}" is filled with the cloud by fmt::format in the test.
  const char* logged;   // with the cloud in place of {}
  // Returns nullopt on success, or the error that Dispatch gave.
  std::function<std::optional<Error>(Dispatch&, const std::string& cloud)> run;
};

dao::SystemDO systemIn(const std::string& cloud) {
  dao::SystemDO s;
  s.Id = "sys-1";
  s.Cloud = cloud;
  // Deallocated, not terminated, so SyncVMStatus goes to the cloud instead of taking its shortcut.
  s.VMStatus = dao::VMStatusDeallocated;
  return s;
}

std::optional<Error> errorOf(const Status& st) {
  return st.ok() ? std::nullopt : std::optional<Error>(st.error());
}

const Op kOps[] = {
    {"start", "Don't know how to start system in ", "Cannot start system in cloud {}",
     [](Dispatch& d, const std::string& c) {
       auto s = systemIn(c);
       return errorOf(d.StartSystem(Deadline::none(), s));
     }},
    {"stop", "Don't know how to stop system in ", "Cannot stop system in cloud {}",
     [](Dispatch& d, const std::string& c) {
       auto s = systemIn(c);
       return errorOf(d.StopSystem(Deadline::none(), s));
     }},
    {"scale", "Don't know how to scale system in ", "Cannot scale system in cloud {}",
     [](Dispatch& d, const std::string& c) {
       auto s = systemIn(c);
       return errorOf(d.ScaleSystem(Deadline::none(), s));
     }},
    {"sync", "Don't know how to check VM status of system in cloud ",
     "Cannot check VM status of system in cloud {}",
     [](Dispatch& d, const std::string& c) {
       auto s = systemIn(c);
       auto r = d.SyncVMStatus(Deadline::none(), s);
       if (r.error) {
         // A failed sync reports the status as unknown.
         EXPECT_EQ(r.status, dao::VMStatusUnknown);
       }
       return r.error;
     }},
    {"cloudId", "Don't know how to obtain cloud id of system in cloud ",
     "Cannot obtain cloud id of system in cloud {}",
     [](Dispatch& d, const std::string& c) {
       auto s = systemIn(c);
       auto r = d.EnsureCloudId(s);
       return r.ok() ? std::nullopt : std::optional<Error>(r.error());
     }},
    {"image", "Don't know how to delete image in ", "Cannot delete system in cloud {}",
     [](Dispatch& d, const std::string& c) {
       dao::ImageDO image;
       image.Id = "img-1";
       // Image deletion routes on the image's own Cloud field.
       image.Cloud = c;
       return errorOf(d.DeleteImage(Deadline::none(), image));
     }},
};

TEST(CloudDispatch, EachOperationGoesToTheRecordsCloudAndNoOtherCloudRuns) {
  for (const auto& op : kOps) {
    StandIn aws, azure;
    Dispatch d(aws, azure);
    EXPECT_FALSE(op.run(d, "aws")) << op.name;
    EXPECT_FALSE(op.run(d, "azure")) << op.name;
    EXPECT_EQ(aws.calls, std::vector<std::string>{op.name});
    EXPECT_EQ(azure.calls, std::vector<std::string>{op.name});

    // "AWS" and "Azure" fail like "gcp" and the empty cloud, which shows the match is
    // case-sensitive.
    for (std::string cloud : {"gcp", "AWS", "Azure", ""}) {
      testing::LogCapture capture;
      auto failure = op.run(d, cloud);
      ASSERT_TRUE(failure) << op.name << " in " << cloud;
      EXPECT_EQ(failure->text(), op.failure + cloud);
      std::string logged = fmt::format(fmt::runtime(op.logged), cloud);
      EXPECT_TRUE(capture.contains("\"message\":\"" + logged + "\"")) << capture.text();
      EXPECT_TRUE(capture.contains("\"level\":\"error\"")) << capture.text();
    }
    EXPECT_EQ(aws.calls.size(), 1u);
    EXPECT_EQ(azure.calls.size(), 1u);
  }
}

// A terminated record returns at once for any cloud, even an unknown one, without an error, a log
// line or a call, so this check comes before the cloud lookup.
TEST(CloudDispatch, SyncOfATerminatedMachineAsksNoCloudAndLogsNothing) {
  for (std::string cloud : {"aws", "azure", "gcp", ""}) {
    StandIn aws, azure;
    Dispatch d(aws, azure);
    auto s = systemIn(cloud);
    s.VMStatus = dao::VMStatusTerminated;
    testing::LogCapture capture;
    auto r = d.SyncVMStatus(Deadline::none(), s);
    EXPECT_EQ(r.status, dao::VMStatusTerminated);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(capture.lines().empty()) << capture.text();
    EXPECT_TRUE(aws.calls.empty() && azure.calls.empty());
  }
  // Any other status is synced, with the line for the system first.
  StandIn aws, azure;
  Dispatch d(aws, azure);
  auto s = systemIn("aws");
  testing::LogCapture capture;
  auto r = d.SyncVMStatus(Deadline::none(), s);
  EXPECT_EQ(r.status, dao::VMStatusRunning);
  EXPECT_EQ(s.VMStatus.value, dao::VMStatusRunning);
  // The sync log line carries the system's id.
  EXPECT_TRUE(capture.contains("\"systemId\":\"sys-1\"")) << capture.text();
  EXPECT_TRUE(capture.contains("Syncing VM state"));
}

TEST(CloudDeadline, SleepStopsAtTheDeadline) {
  EXPECT_FALSE(Deadline::none().has());
  EXPECT_FALSE(Deadline::none().expired());
  // With no deadline, sleep runs the full time and returns true.
  EXPECT_TRUE(Deadline::none().sleep(std::chrono::milliseconds(1)));
  auto soon = Deadline::in(std::chrono::milliseconds(20));
  // An hour's sleep under a 20 ms deadline ends at the deadline and returns false.
  EXPECT_FALSE(soon.sleep(std::chrono::hours(1)));
  EXPECT_TRUE(soon.expired());
  // Once the deadline has passed, remaining gives 0.
  EXPECT_EQ(soon.remaining(std::chrono::milliseconds(5)).count(), 0);
  // cap gives the smaller of the given duration and the time left, here the 7 ms.
  EXPECT_EQ(Deadline::in(std::chrono::hours(1)).cap(std::chrono::milliseconds(7)).count(), 7);
  EXPECT_EQ(soon.cap(std::chrono::milliseconds(7)).count(), 1);  // never "no limit"
}

}  // namespace
}  // namespace corvik::cloud
