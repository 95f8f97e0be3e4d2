#include "_proto/operation_error.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "_proto/status.h"
#include "v2/system_service.pb.h"
#include "v_internal/system_service.pb.h"

namespace {

using corvik::Error;
using corvik::ErrorCode;
using corvik::proto::BaseErrorToOperationError;
using corvik::proto::BaseErrorToOperationErrorV2;

TEST(OperationError, CopiesTypeAndMessageIntoBothPackages) {
  const Error refused =
      corvik::newPreconditionFailedError("Trying to start system which is not stopped");
  const auto internal = BaseErrorToOperationError(refused);
  const auto pub = BaseErrorToOperationErrorV2(refused);
  EXPECT_EQ(internal.type(), "precondition_failed");
  EXPECT_EQ(internal.message(), "Trying to start system which is not stopped");
  EXPECT_EQ(pub.type(), "precondition_failed");
  EXPECT_EQ(pub.message(), "Trying to start system which is not stopped");

  // The user-facing message is copied, not the failure's own text.
  const Error custom = Error::base("quota", "Too many systems", Error("db says no"));
  EXPECT_EQ(BaseErrorToOperationErrorV2(custom).message(), "Too many systems");
  EXPECT_EQ(BaseErrorToOperationError(custom).type(), "quota");
}

TEST(OperationError, WrappedBaseErrorKeepsItsTypeAndMessage) {
  const Error wrapped =
      Error::wrap("stop system 42", corvik::newPreconditionFailedError("System is not started"));
  const auto out = BaseErrorToOperationErrorV2(wrapped);
  EXPECT_EQ(out.type(), "precondition_failed");
  EXPECT_EQ(out.message(), "System is not started");
}

TEST(OperationError, PlainFailureIsNeverReportedAsAccepted) {
  // Empty type and message mean "accepted" to every client; a failure without a BaseError's type
  // must not look like that, and its own text (which may hold internals) stays out.
  const Error plain("pq: connection refused to 10.0.0.5", ErrorCode::kUnavailable);
  const auto internal = BaseErrorToOperationError(plain);
  const auto pub = BaseErrorToOperationErrorV2(plain);
  EXPECT_EQ(internal.type(), "internal");
  EXPECT_EQ(internal.message(), "Internal error");
  EXPECT_EQ(pub.type(), "internal");
  EXPECT_EQ(pub.message(), "Internal error");
}

TEST(OperationError, GoesIntoResponsesAsAPresentEntry) {
  ai::brisel::corvik::v2::StopSystemResponse resp;
  *resp.mutable_error() = BaseErrorToOperationErrorV2(corvik::newPreconditionFailedError("No"));
  api::brisel::corvik::internal::ForceDestroySystemResponse forced;
  *forced.mutable_error() = BaseErrorToOperationError(corvik::newPreconditionFailedError("No"));
  EXPECT_TRUE(resp.has_error());
  EXPECT_EQ(resp.error().type(), forced.error().type());
  EXPECT_EQ(resp.SerializeAsString(), forced.SerializeAsString());
}

// The status constants go into the int32 fields (and the model status into its float) as they are,
// and any int32 read back converts to the named kind without a check.
static_assert(std::is_same_v<std::underlying_type_t<corvik::SystemStatus>, int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<corvik::PlanEntryStatus>, int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<corvik::ZULModelStatus>, int32_t>);

TEST(StatusConstants, FitTheMessageFieldsWithoutCasts) {
  api::brisel::corvik::internal::System sys;
  sys.set_status(corvik::SystemStatusFailing);
  sys.set_vm_status(corvik::VMStatusUnknown);
  sys.set_owner_status(corvik::UserStatusDeleting);
  api::brisel::corvik::internal::ZULModel model;
  model.set_status(corvik::ZULModelStatusInProgress);

  api::brisel::corvik::internal::System back;
  ASSERT_TRUE(back.ParseFromString(sys.SerializeAsString()));
  EXPECT_EQ(back.status(), corvik::SystemStatusFailing);
  EXPECT_EQ(static_cast<corvik::VMStatus>(back.vm_status()), corvik::VMStatusUnknown);
  EXPECT_EQ(back.owner_status(), -999);
  EXPECT_EQ(model.status(), -1.0f);
}

}  // namespace
