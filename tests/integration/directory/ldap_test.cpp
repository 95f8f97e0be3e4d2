/*
 * Exercises LDAP login against a real slapd that is started once for the whole suite.
 * ldapAuthenticate checks a password and returns the user's attributes, ldapAuthorize lists the
 * user's groups, and ldapRole maps a group list to a numeric role. Each test takes its LdapOptions
 * from options() and changes one field (port, service password, security mode, CA file or host) to
 * reach a failure path. Failures are checked through the error predicates and through captured
 * logs, which must name the user but never the password. Because every test shares the same
 * server, reads of its log look only at what was written after a recorded offset.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/directory/ldap_directory.h"
#include "tests/support/slapd.h"
#include "tests/support/test_env.h"

namespace corvik::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One slapd for the whole suite, with the fixture's people and groups.
class LdapTest : public ::testing::Test {
 protected:
  // Starts the server inside a fresh temporary directory and caches both ports, so options() and
  // the TLS test read plain ints. Any startup failure text from the server stops the suite setup
  // and is printed.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    slapd_ = new testing::Slapd(dir_->path());
    port_ = slapd_->port();
    tlsPort_ = slapd_->tlsPort();
    ASSERT_TRUE(slapd_->failure().empty()) << slapd_->failure();
  }
  // Deletes in reverse order of creation, so the server is stopped before the directory it runs in
  // is removed.
  static void TearDownTestSuite() {
    delete slapd_;
    delete dir_;
  }

  // Plain-LDAP settings on the cached port, binding as the service account. Tests copy these and
  // change single fields rather than building their own.
  LdapOptions options() const {
    return {.host = "127.0.0.1",
            .port = port_,
            .baseDN = "dc=corvik,dc=test",
            .baseDNGroup = "ou=groups,dc=corvik,dc=test",
            .bindDN = "cn=admin,dc=corvik,dc=test",
            .bindPassword = "service-pw"};
  }
  std::string slapdLog() const { return slapd_->log(); }
  // CA certificate that sits in the suite's temporary directory. It is used to verify both the
  // StartTLS and the LDAPS connections.
  std::string caFile() const { return (dir_->path() / "ca.pem").string(); }

  static testing::TempDir* dir_;
  static testing::Slapd* slapd_;
  static int port_;
  static int tlsPort_;
};
// The statics start empty and are only filled by SetUpTestSuite.
testing::TempDir* LdapTest::dir_ = nullptr;
testing::Slapd* LdapTest::slapd_ = nullptr;
int LdapTest::port_ = 0;
int LdapTest::tlsPort_ = 0;

// A successful bind returns the entry's attributes. Bob's Email comes back empty, so the test
// expects a missing attribute to yield an empty string rather than an error.
TEST_F(LdapTest, PasswordIsCheckedByABindAsTheUser) {
  auto alice = ldapAuthenticate(options(), "alice", "alice-pw");
  ASSERT_TRUE(alice.ok()) << alice.error().text();
  EXPECT_EQ(alice->Cn, "Alice Admin");
  EXPECT_EQ(alice->Uid, "alice");
  EXPECT_EQ(alice->UidNumber, "10001");
  EXPECT_EQ(alice->Email, "alice@corvik.test");
  auto bob = ldapAuthenticate(options(), "bob", "bob-pw");
  ASSERT_TRUE(bob.ok());
  EXPECT_EQ(bob->Email, "");

  struct Case {
    std::string user, password;
  };
  // Every input must fail in the same way and with the same generic text, so a caller cannot tell
  // a wrong password from an unknown or unmatched user. The wildcard and filter-fragment users
  // check that these characters are escaped and never match alice's entry.
  const Case refused[] = {{"alice", "wrong-secret"}, {"nobody", "nobody-secret"},
                          {"dup", "dup-pw"},         {"*", "alice-pw"},
                          {"*)(uid=*", "alice-pw"},  {"al*", "alice-pw"}};
  for (const Case& c : refused) {
    testing::LogCapture logs;
    auto r = ldapAuthenticate(options(), c.user, c.password);
    ASSERT_FALSE(r.ok()) << c.user;
    EXPECT_TRUE(isWrongCredentials(r.error()));
    EXPECT_EQ(r.error().text(), "authentication failed");
    EXPECT_TRUE(logs.contains("Error authenticating user " + c.user)) << c.user;
    // The log line names the user, but it must never contain the password.
    EXPECT_FALSE(logs.contains(c.password)) << "the password reached the log";
  }
  // A literal asterisk matches only the entry that has it.
  EXPECT_TRUE(ldapAuthenticate(options(), "st*r", "st*r-pw").ok());
}

// An empty password must be refused inside the client, since an LDAP simple bind with a DN and no
// password counts as an unauthenticated bind and a server may accept it.
TEST_F(LdapTest, EmptyPasswordSendsNoBind) {
  // Offset into the shared server log, so only traffic sent by this test is searched.
  size_t before = slapdLog().size();
  auto r = ldapAuthenticate(options(), "alice", "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isWrongCredentials(r.error()));
  EXPECT_THAT(slapdLog().substr(before), Not(HasSubstr("BIND")));
}

// A wrong service-account password and a server that cannot be reached are both reported with the
// same wrong-credentials kind as a bad user password.
TEST_F(LdapTest, WrongServiceAccountOrUnreachableServerIsWrongCredentials) {
  LdapOptions badService = options();
  badService.bindPassword = "nope";
  EXPECT_TRUE(isWrongCredentials(ldapAuthenticate(badService, "alice", "alice-pw").error()));
  LdapOptions closed = options();
  // A port with nothing listening on it.
  closed.port = testing::freePort();
  EXPECT_TRUE(isWrongCredentials(ldapAuthenticate(closed, "alice", "alice-pw").error()));
}

// Alice's group order is not fixed, so it is compared unordered. Carol belongs to no group, which
// gives an empty list rather than an error.
TEST_F(LdapTest, GroupsAndRoles) {
  EXPECT_THAT(*ldapAuthorize(options(), "alice"),
              ::testing::UnorderedElementsAre("corvik-admins", "corvik-users"));
  EXPECT_THAT(*ldapAuthorize(options(), "bob"), ElementsAre("corvik-users"));
  EXPECT_TRUE(ldapAuthorize(options(), "carol")->empty());
  EXPECT_TRUE(ldapAuthorize(options(), "*")->empty());  // escaped: no group lists a literal "*"

  LdapOptions closed = options();
  closed.port = testing::freePort();
  // Unlike authentication, failing to reach the server is an error here, and the log line names
  // the user.
  testing::LogCapture logs;
  EXPECT_FALSE(ldapAuthorize(closed, "alice").ok());
  EXPECT_TRUE(logs.contains("Cannot get groups of user alice"));

  struct Case {
    std::vector<std::string> groups;
    std::string admins, users;
    bool implicit;
    int32_t role;  // 0: refused
  };
  // Membership in the admins group gives 1000 even when the user is also in the users group.
  // Membership in the users group alone, or implicit grant with no groups, gives 100. Every other
  // case is refused with a message that names both configured groups.
  const Case cases[] = {
      {{"corvik-admins", "corvik-users"}, "corvik-admins", "corvik-users", false, 1000},
      {{"corvik-users"}, "corvik-admins", "corvik-users", false, 100},
      {{}, "corvik-admins", "corvik-users", true, 100},
      {{}, "corvik-admins", "corvik-users", false, 0},
      {{"Corvik-Users"}, "corvik-admins", "corvik-users", false, 0},  // names compare with case
      {{""}, "", "", false, 0},  // an empty configured group matches nothing
  };
  for (const Case& c : cases) {
    testing::LogCapture roleLogs;
    auto role = ldapRole("carol", c.groups, c.admins, c.users, c.implicit);
    if (c.role == 0) {
      ASSERT_FALSE(role.ok());
      EXPECT_TRUE(isAuthorizationError(role.error()));
      EXPECT_EQ(role.error().text(), "carol is not in " + c.admins + " nor " + c.users +
                                         " and implicit grant is disabled");
      EXPECT_TRUE(roleLogs.contains("User not authorized"));
    } else {
      ASSERT_TRUE(role.ok());
      EXPECT_EQ(*role, c.role);
    }
  }
}

// StartTLS upgrades the plain port, while "tls" connects to the separate TLS port. Both trust only
// the suite's CA.
TEST_F(LdapTest, TlsAndStartTlsVerifyTheServer) {
  LdapOptions startTls = options();
  startTls.security = "start_tls";
  startTls.caFile = caFile();
  EXPECT_TRUE(ldapAuthenticate(startTls, "bob", "bob-pw").ok());
  EXPECT_TRUE(ldapAuthorize(startTls, "bob").ok());

  LdapOptions ldaps = startTls;
  ldaps.security = "tls";
  ldaps.port = tlsPort_;
  EXPECT_TRUE(ldapAuthenticate(ldaps, "bob", "bob-pw").ok());

  // The certificate names the address 127.0.0.1 only; and an unknown CA is refused.
  LdapOptions wrongName = ldaps;
  wrongName.host = "localhost";
  EXPECT_FALSE(ldapAuthenticate(wrongName, "bob", "bob-pw").ok());
  LdapOptions untrusted = ldaps;
  untrusted.caFile = "/etc/ssl/certs/ca-certificates.crt";
  EXPECT_FALSE(ldapAuthenticate(untrusted, "bob", "bob-pw").ok());
  LdapOptions unknown = options();
  // An unrecognized security value, here one that differs from "tls" only in case, makes the call
  // fail.
  unknown.security = "TLS";
  EXPECT_FALSE(ldapAuthorize(unknown, "bob").ok());
}

}  // namespace
}  // namespace corvik::auth
