#pragma once
// A migrated database per test with the data-access objects, session tokens on a pinned clock and
// the sign-ins built on them.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/auth/signin.h"
#include "internal/auth/token.h"
#include "internal/db/dao/daos.h"
#include "internal/db/database.h"
#include "tests/integration/dao/dao_fixture.h"

namespace corvik::testing {

class AuthDbTest : public DaoTest {
 protected:
  static constexpr const char* kSecret = "integration-secret-of-32-bytes-and-more";

  AuthDbTest() : DaoTest("corvik_auth") {}

  std::string token(const std::string& userId) {
    auto t = tokens_.GenerateJwtToken(userId);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::string();
  }

  dao::Daos daos_{db_, dao::SystemSettings{}};
  std::shared_ptr<timing::ManualClock> clock_ =
      std::make_shared<timing::ManualClock>(timing::systemClock()->nowEpochSeconds());
  auth::SessionTokens tokens_{[] { return std::string(kSecret); }, clock_};
  auth::SignIns signIns_{daos_.user, daos_.ldapUserData, tokens_};
};

}  // namespace corvik::testing
