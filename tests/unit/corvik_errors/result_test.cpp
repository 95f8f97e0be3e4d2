#include "internal/corvik_errors/result.h"

#include <gtest/gtest.h>

namespace corvik {
namespace {

Result<int> half(int n) {
  if (n % 2) return fail("odd number", ErrorCode::kInvalidArgument);
  return n / 2;
}

TEST(Result, CarriesValueOrError) {
  auto ok = half(4);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "odd number");
  EXPECT_TRUE(bad.error().is(ErrorCode::kInvalidArgument));
}

TEST(Error, WrapKeepsCauseAndCode) {
  Error cause("connection refused", ErrorCode::kUnavailable);
  Error e = Error::wrap("dial redis", cause);
  EXPECT_EQ(e.text(), "dial redis: connection refused");
  EXPECT_EQ(e.code(), ErrorCode::kUnavailable);
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "connection refused");
}

TEST(Error, PreconditionFailedIsABaseErrorWhoseTextIsItsMessage) {
  Error e = newPreconditionFailedError("Trying to start system which is not stopped");
  EXPECT_TRUE(e.isBase());
  EXPECT_EQ(e.type(), "precondition_failed");
  EXPECT_EQ(e.message(), "Trying to start system which is not stopped");
  EXPECT_EQ(e.text(), e.message());
  // Wrapping keeps the type and message so services can still report them.
  Error w = Error::wrap("start", e);
  EXPECT_EQ(w.type(), "precondition_failed");
}

TEST(Status, DefaultIsOk) {
  Status s;
  EXPECT_TRUE(s.ok());
  Status f = fail("boom");
  EXPECT_FALSE(f.ok());
}

}  // namespace
}  // namespace corvik
