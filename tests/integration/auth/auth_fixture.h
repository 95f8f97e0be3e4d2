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
#include "tests/support/test_env.h"

namespace corvik::testing {

class AuthDbTest : public ::testing::Test {
 protected:
  static constexpr const char* kSecret = "integration-secret-of-32-bytes-and-more";

  AuthDbTest() : tdb_(TestDatabase::migrated("corvik_auth")), db_(tdb_->params()) {}

  std::string one(const std::string& sql, const db::Args& args = {}) {
    auto rows = db_.run(sql, args);
    if (!rows.ok()) throw std::runtime_error(rows.error().text() + " in: " + sql);
    if (rows->size() < 1) throw std::runtime_error("no row from: " + sql);
    return std::string(rows->text(0, 0));
  }
  void exec(const std::string& sql, const db::Args& args = {}) {
    auto rows = db_.run(sql, args);
    if (!rows.ok()) throw std::runtime_error(rows.error().text() + " in: " + sql);
  }
  std::string user(const std::string& name, int status = 100, int role = 100) {
    return one(
        "INSERT INTO users(name, email, registration_source, status, role) "
        "VALUES ($1, $1 || '@example.com', 'ldap', $2, $3) RETURNING id",
        {name, status, role});
  }
  std::string token(const std::string& userId) {
    auto t = tokens_.GenerateJwtToken(userId);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::string();
  }

  std::unique_ptr<TestDatabase> tdb_;
  db::Database db_;
  dao::Daos daos_{db_, dao::SystemSettings{}};
  std::shared_ptr<timing::ManualClock> clock_ =
      std::make_shared<timing::ManualClock>(timing::systemClock()->nowEpochSeconds());
  auth::SessionTokens tokens_{[] { return std::string(kSecret); }, clock_};
  auth::SignIns signIns_{daos_.user, daos_.ldapUserData, tokens_};
};

}  // namespace corvik::testing
