#include <gtest/gtest.h>

#include "services/v_internal/login_service.h"

namespace corvik::services::v_internal {
namespace {

// How the directory sign-ins' failures reach the browser client: refusals inside a response
// with an empty user, everything else as an "internal" RPC error with the failure's text.
TEST(LoginResponseTest, FailureTypesDecideTheAnswer) {
  auto typed = [](const char* type, const std::string& text) {
    return Error::base(type, text, Error(text));
  };
  struct Case {
    const char* name;
    Error failure;
    std::string error;  // empty: an RPC error "internal" with the failure's text
  };
  const Case cases[] = {
      {"rejected credentials", auth::wrongCredentialsError(), "Wrong credentials."},
      {"LDAP groups",
       typed("LDAPAuthorizationError", "bob is not in a nor b and implicit grant is disabled"),
       "LDAP authorization failed, please contact your administrator."},
      {"Active Directory groups", typed("ActiveDirectoryAuthorizationError", "bob is in no group"),
       "bob is in no group"},
      {"Cognito groups", typed("AwsCognitoAuthorizationError", "bob is not in the pool's groups"),
       ""},
      {"API keys are not a directory refusal",
       auth::apiKeysAuthError("apiKeyId must be a valid UUID"), ""},
      {"database", Error("connection refused", ErrorCode::kUnavailable), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = loginResponse(Result<auth::SignedIn>(c.failure));
    if (c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error()->code(), "internal");
      EXPECT_EQ(r.error()->msg(), c.failure.text());
      EXPECT_EQ(r.error()->metaMap(), nullptr);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r.response()->ok());
      EXPECT_EQ(r.response()->error(), c.error);
      EXPECT_EQ(r.response()->token(), "");
      EXPECT_TRUE(r.response()->has_user());
      EXPECT_EQ(r.response()->user().ByteSizeLong(), 0u);
    }
  }
}

}  // namespace
}  // namespace corvik::services::v_internal
