/*
 * Drives LDAP sign-in through the login service against one slapd process shared by the whole
 * suite, while each test works on a fresh database from the fixture. The login helper builds a
 * request and calls LoginWithLDAP. The service asks whether LDAP is on, and for its options,
 * through two lambdas that read enabled_ and options_ at call time, so a test edits those members
 * before a call to change what the next sign-in sees. optionReads_ counts how often the options
 * were asked for. The tests check the response, the stored rows and the captured log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/v_internal/login_service.h"
#include "tests/integration/auth/auth_fixture.h"
#include "tests/support/process.h"
#include "tests/support/slapd.h"

namespace corvik::testing {
namespace {

using ::testing::HasSubstr;

// One slapd for the suite (alice in both groups, bob in the users' group, carol in none), a fresh
// database per test.
class LdapLoginTest : public AuthDbTest {
 protected:
  // Runs once before any test instance exists; port_ is copied out here because each instance's
  // options_ initializer reads it at construction, after this has run.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    slapd_ = new Slapd(dir_->path());
    port_ = slapd_->port();
    // Stops the whole suite when slapd reports a startup failure, printing that failure.
    ASSERT_TRUE(slapd_->failure().empty()) << slapd_->failure();
  }
  // Deletes slapd before the temporary directory it was started in, the reverse of the creation
  // order.
  static void TearDownTestSuite() {
    delete slapd_;
    delete dir_;
  }

  // Transport-level failures show up as result.ok() being false; refusals come back as a
  // successful result whose response()->ok() is false, and the tests check both levels.
  twirp::Result<rpc::v_internal::LoginResponse> login(const std::string& user,
                                                      const std::string& password) {
    rpc::v_internal::LoginWithLDAPRequest req;
    req.set_username(user);
    req.set_password(password);
    return service_.LoginWithLDAP(twirp::Context{}, req);
  }
  // Counts every users row; the tests use it to prove that refusals wrote nothing and that racing
  // first sign-ins made exactly one row.
  int64_t users() { return std::stoll(one("SELECT count(*) FROM users")); }

  static TempDir* dir_;
  static Slapd* slapd_;
  static int port_;
  // Read through ldapEnabled on every call, so setting it false turns LDAP off for the next login
  // only.
  bool enabled_ = true;
  // Incremented only when the service asks for the LDAP options; the switched-off test expects
  // zero, so the directory settings were never read.
  int optionReads_ = 0;
  // Per-instance copy built after SetUpTestSuite, so .port holds slapd's real port; the ldap
  // lambda returns it by value, so edits made between logins take effect on the next call.
  auth::LdapSignInOptions options_{.directory = {.host = "127.0.0.1",
                                                 .port = port_,
                                                 .baseDN = "dc=corvik,dc=test",
                                                 .baseDNGroup = "ou=groups,dc=corvik,dc=test",
                                                 .bindDN = "cn=admin,dc=corvik,dc=test",
                                                 .bindPassword = "service-pw"},
                                   .adminsGroup = "corvik-admins",
                                   .usersGroup = "corvik-users"};
  // Declared after enabled_, optionReads_ and options_, which its lambdas capture through this.
  services::v_internal::LoginService service_{signIns_,
                                              {.ldapEnabled = [this] { return enabled_; },
                                               .ldap =
                                                   [this] {
                                                     ++optionReads_;
                                                     return options_;
                                                   }}};
};
// The statics stay null and zero until SetUpTestSuite sets them.
TempDir* LdapLoginTest::dir_ = nullptr;
Slapd* LdapLoginTest::slapd_ = nullptr;
int LdapLoginTest::port_ = 0;

TEST_F(LdapLoginTest, FirstSignInCreatesTheUserLaterOnesFindItAndFollowTheGroups) {
  auto first = login("alice", "alice-pw");
  ASSERT_TRUE(first.ok()) << first.error()->msg();
  const auto& resp = *first.response();
  ASSERT_TRUE(resp.ok()) << resp.error();
  EXPECT_EQ(resp.user().name(), "Alice Admin");
  EXPECT_EQ(resp.user().email(), "alice@corvik.test");
  // alice is in corvik-admins, the admins group at this point, so she gets 1000; a
  // users-group-only member gets 100, as the later checks show.
  EXPECT_EQ(resp.user().role(), 1000);
  EXPECT_EQ(resp.user().registration_source(), "ldap");
  std::string id = resp.user().id();
  // The issued token must parse back to the id of the user row that was just created.
  EXPECT_EQ(tokens_.ParseCorvikToken(resp.token())->userId, id);
  // The directory identity row is owned by the new user and keeps uid, uid number and cn, here
  // joined with spaces into a single string.
  EXPECT_EQ(one("SELECT uid || ' ' || uid_number || ' ' || cn FROM ldap_user_data WHERE owner = $1",
                {id}),
            "alice 10001 Alice Admin");

  // Second sign-in: same user; a directory whose administrators' group no longer lists her
  // makes her a user, and the role write moves updated_at.
  exec("UPDATE users SET updated_at = '2020-01-01', name = 'Renamed' WHERE id = $1", {id});
  // alice is not in corvik-root, so with this group set only her users-group membership applies
  // and her role drops to 100.
  options_.adminsGroup = "corvik-root";
  LogCapture logs;
  auto second = login("alice", "alice-pw");
  ASSERT_TRUE(second.ok() && second.response()->ok());
  EXPECT_EQ(second.response()->user().id(), id);
  EXPECT_EQ(second.response()->user().role(), 100);
  EXPECT_EQ(second.response()->user().name(), "Renamed");  // stored data is not refreshed
  // The log marks the lookup of an existing user rather than a creation, and the count below
  // confirms no second row was made.
  EXPECT_TRUE(logs.contains("User already known"));
  EXPECT_EQ(users(), 1);
  // The role write moved updated_at away from the old date set above.
  EXPECT_NE(one("SELECT updated_at::date::text FROM users WHERE id = $1", {id}), "2020-01-01");

  // Unchanged role: nothing is written.
  exec("UPDATE users SET updated_at = '2020-01-01' WHERE id = $1", {id});
  // Third sign-in with the role unchanged at 100; updated_at must keep the old date, showing no
  // write happened.
  ASSERT_TRUE(login("alice", "alice-pw").response()->ok());
  EXPECT_EQ(one("SELECT updated_at::date::text FROM users WHERE id = $1", {id}), "2020-01-01");
  // Across all of these sign-ins the password itself never reaches the log.
  EXPECT_FALSE(logs.contains("alice-pw"));
}

TEST_F(LdapLoginTest, RefusalsAnswerInsideTheResponseAndWriteNothing) {
  struct Case {
    std::string user, password, error;
  };
  // dup matches two directory entries and is refused like a wrong password; carol authenticates
  // but is in neither group, so the refusal wording differs.
  const Case cases[] = {
      {"alice", "wrong", "Wrong credentials."},
      {"alice", "", "Wrong credentials."},
      {"dup", "dup-pw", "Wrong credentials."},  // two entries
      {"carol", "carol-pw", "LDAP authorization failed, please contact your administrator."},
  };
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password);
    // Each refusal is a successful transport result carrying the error text, an empty token and an
    // empty user (ByteSizeLong of 0 means no field is set).
    auto r = login(c.user, c.password);
    ASSERT_TRUE(r.ok()) << r.error()->msg();
    EXPECT_FALSE(r.response()->ok());
    EXPECT_EQ(r.response()->error(), c.error);
    EXPECT_EQ(r.response()->token(), "");
    EXPECT_EQ(r.response()->user().ByteSizeLong(), 0u);
  }
  // Only carol's case logs the authorization refusal, naming both groups and the disabled implicit
  // grant.
  EXPECT_THAT(
      lineWith(logs.text(), "User not authorized"),
      HasSubstr("carol is not in corvik-admins nor corvik-users and implicit grant is disabled"));
  // None of the four refusals created a user, not even carol, whose password was right.
  EXPECT_EQ(users(), 0);

  // With the implicit grant a user in neither group comes in as a user.
  options_.implicitGrant = true;
  // With implicitGrant set, carol's membership in neither group no longer refuses her; she is
  // stored with the users' role, 100.
  auto carol = login("carol", "carol-pw");
  ASSERT_TRUE(carol.ok() && carol.response()->ok());
  EXPECT_EQ(carol.response()->user().role(), 100);
}

// A first sign-in that loses the race on the identity's unique key goes on with the row the
// winner stored. The race is forced: the winner's transaction holds its row uncommitted until
// the loser's insert waits on the key, then commits.
TEST_F(LdapLoginTest, ConcurrentFirstSignInsAllSucceedWithOneUser) {
  // The first statement returns the winner's user id, which the second binds as owner; the loser
  // is bob's own login, whose identity row collides with that one on the unique key.
  auto [id, loser] = forceFirstSignInRace(
      "INSERT INTO users(name, email, registration_source) "
      "VALUES ('Bob User', 'bob@corvik.test', 'ldap') RETURNING id",
      "INSERT INTO ldap_user_data(cn, uid, uid_number, email, owner) "
      "VALUES ('Bob User', 'bob', '10002', '', $1)",
      {}, [&] { return login("bob", "bob-pw"); });
  ASSERT_TRUE(loser.ok()) << loser.error()->msg();
  ASSERT_TRUE(loser.response()->ok()) << loser.response()->error();
  // The loser must come back with the winner's id rather than an error or a second user.
  EXPECT_EQ(loser.response()->user().id(), id);
  EXPECT_EQ(users(), 1);

  // Unforced: several first sign-ins of another new user at once all succeed, naming one user.
  EXPECT_EQ(concurrentFirstSignIns([&] { return login("alice", "alice-pw"); }).size(), 1u);
  // One row for bob from the forced race and one for alice from the concurrent first sign-ins.
  EXPECT_EQ(users(), 2);
}

TEST_F(LdapLoginTest, AFailedGroupSearchIsAnInternalError) {
  // bob binds successfully, but the group search below this missing base fails.
  options_.directory.baseDNGroup = "ou=missing,dc=corvik,dc=test";
  auto r = login("bob", "bob-pw");
  // A failed group search is reported as a transport-level internal error, not as a refusal inside
  // the response, and no user is stored.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->code(), "internal");
  EXPECT_EQ(users(), 0);
}

TEST_F(LdapLoginTest, SwitchedOffMethodsAnswerWrongCredentialsAndContactNothing) {
  // With LDAP off the service answers like a wrong password and must not read the options at all,
  // which optionReads_ checks.
  enabled_ = false;
  auto r = login("alice", "alice-pw");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.response()->ok());
  EXPECT_EQ(r.response()->error(), "Wrong credentials.");
  EXPECT_EQ(r.response()->user().ByteSizeLong(), 0u);
  EXPECT_EQ(optionReads_, 0);

  // The other methods: off, the same answer; on without their settings, an internal error.
  services::v_internal::LoginService off(signIns_, {});
  // off gets no switches, so every method is off; on switches Azure AD and Cognito on but gives
  // them no option source, which makes each call an internal error.
  services::v_internal::LoginService on(
      signIns_, {.azureADEnabled = [] { return true; }, .awsCognitoEnabled = [] { return true; }});
  twirp::Context ctx;
  // Active Directory is checked only switched off, where it answers with the same
  // wrong-credentials text.
  auto adOff = off.LoginWithActiveDirectory(ctx, {});
  ASSERT_TRUE(adOff.ok());
  EXPECT_EQ(adOff.response()->error(), "Wrong credentials.");
  for (auto* s : {&off, &on}) {
    auto azure = s->LoginWithAzureAD(ctx, {});
    auto cognito = s->LoginWithAwsCognito(ctx, {});
    for (auto* res : {&azure, &cognito}) {
      if (s == &off) {
        ASSERT_TRUE(res->ok());
        EXPECT_EQ(res->response()->error(), "Wrong credentials.");
      } else {
        ASSERT_FALSE(res->ok());
        EXPECT_EQ(res->error()->code(), "internal");
      }
    }
  }
  // A temporary service with only LDAP switched on must report LDAP alone among the four methods.
  auto methods = services::v_internal::LoginService(signIns_, {.ldapEnabled = [] { return true; }})
                     .GetAvailableLoginMethods(ctx, {});
  ASSERT_TRUE(methods.ok());
  EXPECT_TRUE(methods.response()->ldap_enabled());
  EXPECT_FALSE(methods.response()->azure_ad_enabled());
  EXPECT_FALSE(methods.response()->aws_cognito_enabled());
  EXPECT_FALSE(methods.response()->ad_enabled());
}

}  // namespace
}  // namespace corvik::testing
