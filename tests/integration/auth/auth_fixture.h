#pragma once
// A migrated database per test with the data-access objects, session tokens on a pinned clock and
// the sign-ins built on them.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/auth/signin.h"
#include "internal/auth/token.h"
#include "internal/db/dao/daos.h"
#include "internal/db/database.h"
#include "services/v_internal/login_service.h"
#include "tests/integration/dao/dao_fixture.h"
#include "tests/support/wait.h"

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

  using LoginResult = twirp::Result<rpc::v_internal::LoginResponse>;

  // Forces the race of two first sign-ins on a new identity's unique key: the winner's user
  // (`userInsert`, returning its id) and identity (`identityInsert`, given that id as $1 before
  // `identityArgs`) stay uncommitted until `signIn`'s own insert waits on the key, then commit.
  // Gives the winner's user id and what the losing `signIn` answered.
  std::pair<std::string, LoginResult> forceFirstSignInRace(
      std::string_view userInsert, std::string_view identityInsert, db::Args identityArgs,
      const std::function<LoginResult()>& signIn) {
    auto unraced = [](std::string why) {
      return std::pair<std::string, LoginResult>{"", twirp::internalError("no race: " + why)};
    };
    auto tx = db_.begin();
    if (!tx.ok()) return unraced(tx.error().text());
    auto winner = tx->run(userInsert, {});
    if (!winner.ok()) return unraced(winner.error().text());
    std::string id(winner->text(0, 0));
    identityArgs.insert(identityArgs.begin(), id);
    if (auto identity = tx->run(identityInsert, identityArgs); !identity.ok()) {
      return unraced(identity.error().text());
    }

    LoginResult loser;
    std::thread racer([&] { loser = signIn(); });
    bool waiting = eventually(
        [&] {
          return one("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND wait_event_type = 'Lock'") != "0";
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(tx->commit().ok());
    racer.join();
    EXPECT_TRUE(waiting) << "the second sign-in never met the first one's key";
    return {id, std::move(loser)};
  }

  // Eight first sign-ins of one new identity at once, unforced: each must succeed. Gives the user
  // ids they named (one, when the race is handled).
  std::set<std::string> concurrentFirstSignIns(const std::function<LoginResult()>& signIn) {
    constexpr int kCallers = 8;
    std::vector<LoginResult> results(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) threads.emplace_back([&, i] { results[i] = signIn(); });
    for (auto& t : threads) t.join();
    std::set<std::string> ids;
    for (const auto& r : results) {
      EXPECT_TRUE(r.ok()) << r.error()->msg();
      if (!r.ok()) continue;
      EXPECT_TRUE(r.response()->ok()) << r.response()->error();
      ids.insert(r.response()->user().id());
    }
    return ids;
  }

  dao::Daos daos_{db_, dao::SystemSettings{}};
  std::shared_ptr<timing::ManualClock> clock_ =
      std::make_shared<timing::ManualClock>(timing::systemClock()->nowEpochSeconds());
  auth::SessionTokens tokens_{[] { return std::string(kSecret); }, clock_};
  auth::SignIns signIns_{daos_.user, daos_.ldapUserData, tokens_};
};

}  // namespace corvik::testing
