/*
 * Signs in through the Active Directory login against a real database, with a canned directory in
 * place of the LDAP client. The first sign-in creates a user found again by the directory's object
 * GUID, and the directory groups set the role on every sign-in. Each refusal, the directory being
 * down and a missing GUID leave the users table empty. A first sign-in that loses the race on the
 * identity key uses the row the winner stored. The fixture's CannedDirectory, enabled_ and
 * implicitGrant_ are read on each login, so a test changes them between calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/text/hex.h"
#include "services/v_internal/login_service.h"
#include "tests/integration/auth/auth_fixture.h"

namespace corvik::testing {
namespace {

// The directory as the sign-in sees it: one account whose password, groups, GUID and display name
// the test sets. The directory client itself is tested against a directory server elsewhere.
class CannedDirectory : public auth::ActiveDirectoryClient {
 public:
  // Accepts only ann with ann-pw; any other pair returns an accepted=false result, not a failure.
  Result<auth::AdAuthResult> authenticate(const auth::AdConnection&, const std::string& user,
                                          const std::string& password,
                                          const std::vector<std::string>& attributes,
                                          const std::vector<std::string>& groups) override {
    ++calls;
    // A failed call rather than a refusal: the login turns it into an RPC error "internal", not an
    // ok=false answer.
    if (down) return fail("LDAP Result Code 200 \"Network Error\"");
    auth::AdAuthResult r;
    r.accepted = user == "ann" && password == "ann-pw";
    if (!r.accepted) return r;
    r.dn = "CN=Ann,DC=corvik,DC=test";
    // Assumes the sign-in asks for the GUID attribute first and the display name second; at()
    // throws if fewer than two are asked.
    r.attributes = {{attributes.at(1), {displayName}}};
    // With the GUID cleared the attribute is left out, and the login then fails as an internal
    // error.
    if (!guid.empty()) r.attributes.push_back({attributes.at(0), {guid}});
    for (const auto& g : groups) {
      // Returns only the asked groups that ann belongs to: with memberOf {"Corvik Users"} and both
      // groups asked, only "Corvik Users" comes back, which gives role 100.
      if (std::find(memberOf.begin(), memberOf.end(), g) != memberOf.end()) r.groups.push_back(g);
    }
    return r;
  }
  // Raw bytes, not text, so the race test hex-encodes it before handing it to SQL.
  std::string guid = std::string("\x00\xff\x10\xab", 4) + "guid-of-ann";
  std::string displayName = "Ann Example";
  std::vector<std::string> memberOf = {"Corvik Users"};
  bool down = false;
  // Counts authenticate calls.
  int calls = 0;
};

// The login service reads enabled_ and implicitGrant_ through lambdas, so a flag set just before
// login() applies to it.
class AdLoginTest : public AuthDbTest {
 public:
  twirp::Result<rpc::v_internal::LoginResponse> login(const std::string& user,
                                                      const std::string& password) {
    rpc::v_internal::LoginWithActiveDirectoryRequest req;
    req.set_username(user);
    req.set_password(password);
    return service_.LoginWithActiveDirectory(twirp::Context{}, req);
  }
  int64_t users() { return std::stoll(one("SELECT count(*) FROM users")); }

  CannedDirectory directory_;
  bool enabled_ = true;
  bool implicitGrant_ = false;
  auth::SignIns adSignIns_{daos_.user,
                           daos_.ldapUserData,
                           tokens_,
                           {.adUsers = &daos_.activeDirectoryUserData, .adClient = &directory_}};
  services::v_internal::LoginService service_{
      adSignIns_,
      {.activeDirectoryEnabled = [this] { return enabled_; },
       .activeDirectory =
           [this] {
             return auth::ActiveDirectoryOptions{.server = "127.0.0.1",
                                                 .baseDN = "DC=corvik,DC=test",
                                                 .security = "none",
                                                 .administratorsGroup = "Corvik Admins",
                                                 .usersGroup = "Corvik Users",
                                                 .implicitGrant = implicitGrant_};
           }}};
};

TEST_F(AdLoginTest, TheObjectGuidFindsTheUserAndTheGroupsSetTheRole) {
  auto first = login("ann", "ann-pw");
  ASSERT_TRUE(first.ok());
  const auto& resp = *first.response();
  ASSERT_TRUE(resp.ok()) << resp.error();
  EXPECT_EQ(resp.user().name(), "Ann Example");
  EXPECT_EQ(resp.user().email(), "");
  // 100 is the role for "Corvik Users" alone; 1000 below comes from "Corvik Admins".
  EXPECT_EQ(resp.user().role(), 100);
  EXPECT_EQ(resp.user().registration_source(), "active-directory");
  EXPECT_FALSE(resp.token().empty());
  const std::string id = resp.user().id();

  // Promoted and renamed in the directory: the same record, the new role, the stored name kept.
  directory_.memberOf = {"Corvik Admins", "Corvik Users"};
  directory_.displayName = "Ann Renamed";
  auto second = login("ann", "ann-pw");
  ASSERT_TRUE(second.ok());
  // The GUID is unchanged, so the same record is found despite the new display name.
  EXPECT_EQ(second.response()->user().id(), id);
  EXPECT_EQ(second.response()->user().role(), 1000);
  // The new role reaches the stored row, not only the response.
  EXPECT_EQ(one("SELECT role FROM users WHERE id = $1", {id}), "1000");
  EXPECT_EQ(users(), 1);
}

TEST_F(AdLoginTest, RefusalsWriteNothing) {
  struct Case {
    std::string user, password;
    std::function<void(AdLoginTest&)> setUp;
    std::string error;  // empty: an RPC error "internal"
  };
  const Case cases[] = {
      {"ann", "wrong", nullptr, "Wrong credentials."},
      {"ann", "", nullptr, "Wrong credentials."},
      {"ann", "ann-pw", [](AdLoginTest& t) { t.directory_.memberOf.clear(); },
       "ann is not present in Corvik Users nor Corvik Admins and implicit grant is disabled"},
      {"ann", "ann-pw", [](AdLoginTest& t) { t.directory_.guid.clear(); }, ""},
      {"ann", "ann-pw", [](AdLoginTest& t) { t.directory_.down = true; }, ""},
      {"ann", "ann-pw", [](AdLoginTest& t) { t.enabled_ = false; }, "Wrong credentials."},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh directory and an enabled login, so one case's setUp does not
    // leak into the next.
    directory_ = CannedDirectory{};
    enabled_ = true;
    if (c.setUp) c.setUp(*this);
    auto r = login(c.user, c.password);
    if (c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.password;
      EXPECT_EQ(r.error()->code(), "internal");
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r.response()->ok());
      EXPECT_EQ(r.response()->error(), c.error);
    }
    // Holds for both kinds of failure: nothing is written before the refusal or error.
    EXPECT_EQ(users(), 0) << c.error;
  }
  // Implicit grant admits a user in neither group, as a user.
  directory_ = CannedDirectory{};
  directory_.memberOf.clear();
  enabled_ = true;
  // The lambda in service_ reads this on the next login.
  implicitGrant_ = true;
  auto r = login("ann", "ann-pw");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.response()->ok()) << r.response()->error();
  EXPECT_EQ(r.response()->user().role(), 100);
}

// A first sign-in that loses the race on the identity's unique key goes on with the row the
// winner stored. The race is forced: the winner's transaction holds its rows uncommitted until
// the loser's insert waits on the key, then commits.
TEST_F(AdLoginTest, AFirstSignInThatLosesTheRaceGoesOnWithTheWinnersUser) {
  // The winner's identity row uses the same GUID the canned directory returns, so the loser's
  // insert waits on the same unique key.
  auto [id, loser] = forceFirstSignInRace(
      "INSERT INTO users(name, email, registration_source) "
      "VALUES ('Ann Example', '', 'active-directory') RETURNING id",
      "INSERT INTO active_directory_user_data(owner, display_name, object_guid) "
      "VALUES ($1, 'Ann Example', decode($2, 'hex'))",
      {text::hexEncode(directory_.guid)}, [&] { return login("ann", "ann-pw"); });
  ASSERT_TRUE(loser.ok()) << loser.error()->msg();
  ASSERT_TRUE(loser.response()->ok()) << loser.response()->error();
  // The loser answers with the winner's id instead of failing on the duplicate key.
  EXPECT_EQ(loser.response()->user().id(), id);
  EXPECT_EQ(loser.response()->user().role(), 100);
  EXPECT_FALSE(loser.response()->token().empty());
  EXPECT_EQ(users(), 1);
}

}  // namespace
}  // namespace corvik::testing
