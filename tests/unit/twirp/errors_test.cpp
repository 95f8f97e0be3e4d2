#include "twirp/errors.h"

#include <gtest/gtest.h>

namespace corvik::twirp {
namespace {

// Every code word with its status, and the words that are not codes.
TEST(ErrorCodes, StatusOfEveryCodeAndOfInvalidWords) {
  struct Case {
    std::string_view code;
    int status;
  };
  const Case cases[] = {
      {"", 200},
      {"canceled", 408},
      {"unknown", 500},
      {"invalid_argument", 400},
      {"deadline_exceeded", 408},
      {"not_found", 404},
      {"bad_route", 404},
      {"already_exists", 409},
      {"permission_denied", 403},
      {"unauthenticated", 401},
      {"resource_exhausted", 403},
      {"failed_precondition", 412},
      {"aborted", 409},
      {"out_of_range", 400},
      {"unimplemented", 501},
      {"internal", 500},
      {"unavailable", 503},
      {"data_loss", 500},
      // Not codes: other letter case, blanks, near misses, the Go-style names.
      {"NOT_FOUND", 0},
      {"Not_Found", 0},
      {" not_found", 0},
      {"not_found ", 0},
      {"cancelled", 0},
      {"NotFound", 0},
      {"ok", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code));
    EXPECT_EQ(serverHTTPStatusFromErrorCode(c.code), c.status);
    EXPECT_EQ(isValidErrorCode(c.code), c.status != 0);

    Error e = newError(c.code, "the message");
    if (c.status != 0) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.msg(), "the message");
    } else {
      // An invalid code becomes "internal" and the given message is lost.
      EXPECT_EQ(e.code(), "internal");
      EXPECT_EQ(e.msg(), "invalid error type " + std::string(c.code));
    }
    EXPECT_EQ(e.metaMap(), nullptr);
    EXPECT_EQ(e.cause(), nullptr);
    EXPECT_NE(serverHTTPStatusFromErrorCode(e.code()), 0);
  }
}

TEST(Error, TextAndMetadata) {
  Error e = newError(kNotFound, "Cannot find system with ID x");
  EXPECT_EQ(e.error(), "twirp error not_found: Cannot find system with ID x");
  EXPECT_EQ(e.meta("anything"), "");
  EXPECT_EQ(e.metaMap(), nullptr);

  // withMeta copies: each result keeps its own value and the original stays without metadata.
  Error first = e.withMeta("k", "one");
  Error second = first.withMeta("k", "two").withMeta("other", "x");
  EXPECT_EQ(e.metaMap(), nullptr);
  EXPECT_EQ(first.meta("k"), "one");
  EXPECT_EQ(first.metaMap()->size(), 1u);
  EXPECT_EQ(second.meta("k"), "two");
  EXPECT_EQ(second.meta("other"), "x");
  EXPECT_EQ(second.code(), "not_found");
  EXPECT_EQ(second.msg(), e.msg());
}

TEST(Error, InternalErrorWithKeepsCauseAndNamesItsKind) {
  corvik::Error dbFailure("no rows in result set", corvik::ErrorCode::kNoRows);
  Error e = internalErrorWith(dbFailure);
  EXPECT_EQ(e.code(), "internal");
  EXPECT_EQ(e.msg(), "no rows in result set");
  EXPECT_EQ(e.meta("cause"), "noRows");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "no rows in result set");

  Error tagged = e.withMeta("k", "v");
  ASSERT_NE(tagged.cause(), nullptr);
  EXPECT_EQ(tagged.cause()->text(), "no rows in result set");
  EXPECT_EQ(tagged.meta("cause"), "noRows");

  // A failure given where an RPC error is expected converts the same way.
  Error converted = corvik::Error("boom");
  EXPECT_EQ(converted.code(), "internal");
  EXPECT_EQ(converted.meta("cause"), "error");

  Error typed = newPreconditionFailedError("System is not running");
  EXPECT_EQ(typed.meta("cause"), "baseError");
  EXPECT_EQ(internalErrorWith(corvik::Error("x"), kWrappedErrorKind).meta("cause"), "wrappedError");
  EXPECT_EQ(internalError("m").metaMap(), nullptr);
}

}  // namespace
}  // namespace corvik::twirp
