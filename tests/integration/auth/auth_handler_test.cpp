/*
 * Tests the token check that wraps an RPC handler, with the user record read from a real database.
 * A missing, unreadable, foreign-signed or ownerless token, or a user whose status is not ok, gets
 * 401 with no body, no new token and no inner call. An accepted call hands the inner handler a
 * caller built from the current user row, including instance-type limits. It adds a freshly issued
 * token header, and CORS headers when the corsEnabled callback says so. A failed user read gives
 * 500.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/auth_handler.h"
#include "tests/integration/auth/auth_fixture.h"
#include "tests/support/process.h"

namespace corvik::testing {
namespace {

using ::testing::HasSubstr;

class AuthHandlerTest : public AuthDbTest {
 protected:
  // Calls the wrapped handler with the token (none when empty); the inner handler records the
  // caller it saw and answers 412, as an RPC error would.
  http::BufferedResponse call(const std::string& token, bool withHeader = true) {
    http::Request req;
    req.method = "POST";
    // A protected path, so the handler must check the token.
    req.path = "/twirp/ai.brisel.corvik.v2.SystemService/List";
    if (withHeader) req.headers.set("x-corvik-token", token);  // names compare without case
    http::BufferedResponse w;
    handler_(req, w);
    return w;
  }

  bool cors_ = false;
  int innerCalls_ = 0;
  std::optional<request::Caller> seen_;
  // corsEnabled reads cors_ on every call, so a test can switch it between calls.
  http::Handler handler_ = auth::corvikAuthHandler(
      [this](http::Request& req, http::ResponseWriter& w) {
        ++innerCalls_;
        seen_ = req.context.caller();
        w.writeHeader(412);
        w.write("{\"code\":\"failed_precondition\"}");
      },
      {.tokens = &tokens_, .users = &daos_.user, .corsEnabled = [this] { return cors_; }});
};

TEST_F(AuthHandlerTest, RefusedTokensGet401WithoutBodyTokenOrInnerCall) {
  std::string alice = user("alice");
  auth::SessionTokens otherKey([] { return std::string("another-secret-with-32-bytes-or-more"); },
                               clock_);
  struct Case {
    const char* name;
    std::string token;
    bool header = true;
  };
  const Case cases[] = {
      {"no header", "", false},
      {"empty header", ""},
      {"garbage", "not.a.token"},
      {"signed with another secret", *otherKey.GenerateJwtToken(alice)},
      {"unknown user", token("6f1c3f9e-0000-4000-8000-000000000001")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(c.token, c.header);
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.body(), "");
    // No fresh token is issued for a refused call.
    EXPECT_FALSE(w.headers().has("X-Corvik-Token"));
  }
  EXPECT_EQ(innerCalls_, 0);
}

TEST_F(AuthHandlerTest, AcceptedCallCarriesTheFreshUserRecordAndANewToken) {
  std::string alice = user("alice");
  // Default limit 3, which the caller's instanceTypeLimits must carry for alice.
  std::string type =
      one("INSERT INTO instance_types(cloud_identifier, text, gpu, price_per_hour, "
          "compute_units, update_version, entity_id, cloud, default_limit) "
          "VALUES ('t3', 'small', false, 1.0, 1, 1, 'e-1', 'aws', 3) RETURNING id");
  std::string presented = token(alice);
  // Moves the clock, so the reissued token gets a later expiry, 25 seconds past the presented
  // one's, and so differs from it.
  clock_->advance(std::chrono::seconds(25));

  auto w = call(presented);
  EXPECT_EQ(w.status(), 412);  // the inner answer, whatever it is, goes out
  EXPECT_EQ(innerCalls_, 1);
  ASSERT_TRUE(seen_.has_value());
  EXPECT_EQ(seen_->id, alice);
  EXPECT_EQ(seen_->name, "alice");
  EXPECT_EQ(seen_->email, "alice@example.com");
  EXPECT_EQ(seen_->role, 100);
  EXPECT_EQ(seen_->status, 100);
  ASSERT_EQ(seen_->instanceTypeLimits.size(), 1u);
  EXPECT_EQ(seen_->instanceTypeLimits[0].instanceTypeId, type);
  EXPECT_EQ(seen_->instanceTypeLimits[0].limit, 3);

  std::string fresh = w.headers().get("X-Corvik-Token");
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(fresh, presented);
  auto claims = tokens_.ParseCorvikToken(fresh);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->userId, alice);
  // The fresh token's expiry counts from the current, advanced clock.
  EXPECT_EQ(claims->exp, clock_->nowEpochSeconds() + auth::TokenTimeout);
  // With cors_ false no CORS headers are added.
  EXPECT_FALSE(w.headers().has("Access-Control-Expose-Headers"));
  EXPECT_FALSE(w.headers().has("Access-Control-Allow-Headers"));

  // The record is read again at every call: a new role shows at once; the old token still works.
  exec("UPDATE users SET role = 1000 WHERE id = $1", {alice});
  cors_ = true;
  auto again = call(presented);
  EXPECT_EQ(again.status(), 412);
  EXPECT_EQ(seen_->role, 1000);
  EXPECT_EQ(again.headers().get("Access-Control-Expose-Headers"),
            "X-Corvik-Token,X-Corvik-Backend-Session-ID");
  EXPECT_EQ(again.headers().get("Access-Control-Allow-Headers"),
            "X-Corvik-Token,X-Corvik-Backend-Session-ID");
}

TEST_F(AuthHandlerTest, UsersWhoseStatusIsNotOkAreRefusedUntilUnlocked) {
  // Three statuses other than ok; each is refused and logged with the user id and status.
  for (int status : {-100, -999, -1000}) {
    SCOPED_TRACE(status);
    // The name is built from the status, for example u100 for -100, so that each user is distinct.
    std::string u = user("u" + std::to_string(-status), status);
    std::string t = token(u);
    LogCapture logs;
    auto w = call(t);
    EXPECT_EQ(w.status(), 401);
    EXPECT_FALSE(w.headers().has("X-Corvik-Token"));
    std::string line = lineWith(logs.text(), "User status not OK");
    EXPECT_THAT(line, HasSubstr("\"userId\":\"" + u + "\""));
    EXPECT_THAT(line, HasSubstr("\"userStatus\":" + std::to_string(status)));
    // Only the locked user is unlocked; his old token then passes, and that is the only inner
    // call, hence 1 below.
    if (status == -100) {
      ASSERT_TRUE(daos_.user.Unlock(u).ok());
      EXPECT_EQ(call(t).status(), 412);  // the same token works again
    }
  }
  EXPECT_EQ(innerCalls_, 1);
}

TEST_F(AuthHandlerTest, AValidTokenOutlivingItsUserIsRefused) {
  std::string gone = user("gone");
  std::string t = token(gone);
  exec("DELETE FROM users WHERE id = $1", {gone});
  // The token still verifies, but the user read finds no row, so the call is refused.
  EXPECT_EQ(call(t).status(), 401);
  EXPECT_EQ(innerCalls_, 0);
}

TEST_F(AuthHandlerTest, AFailedUserReadIs500) {
  // Only a holder of the secret can make this token; its id is no UUID, so the read fails.
  auto w = call(token("not-a-uuid"));
  // An error on the read is a server failure, not a refusal: 500, again without a body.
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(innerCalls_, 0);
}

}  // namespace
}  // namespace corvik::testing
