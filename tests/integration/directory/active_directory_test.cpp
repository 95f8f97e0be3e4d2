/*
 * Integration tests for Active Directory sign-in. Bind-name derivation, security parsing and
 * attribute reading are tested without a server, attribute reading through a client that returns a
 * fixed entry. The fixture tests start one Python LDAP server per suite, with certificates made by
 * openssl in a temporary directory. The server writes a ready file once listening and logs each
 * STARTTLS, BIND and SEARCH to ad.log, which newServerLog reads in increments so each check sees
 * only what its own sign-in caused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/auth/directory/active_directory.h"
#include "internal/auth/directory/ldap_directory.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace corvik::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// kUsersDN lies under kBaseDN, so a users group given as a DN can be taken as one, while the
// administrators group is given by its cn.
constexpr const char* kBaseDN = "DC=Corvik,DC=Test";
constexpr const char* kUsersDN = "CN=Corvik Users,OU=Groups,DC=Corvik,DC=Test";

// Writes each byte as two lowercase hex digits, high nibble first, so binary GUIDs compare as
// text; bytes 0x00 then 0x01 give "0001".
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One stand-in directory server for the suite (tests/fakes/ad_ldap_server.py with the people and
// groups of ad_directory.json), with a certificate for the address 127.0.0.1 from a CA made here.
class ActiveDirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const auto& d = dir_->path();
    std::string out = testing::run(
        "cd " + d.string() +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Corvik Test CA'"
        " -keyout ca-key.pem -out ca.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server-key.pem"
        " -out server.csr && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2"
        " -extfile san.ext -out server.pem");
    // The shell output is printed when the certificate is missing, since openssl's messages are
    // the only clue.
    ASSERT_TRUE(std::filesystem::exists(d / "server.pem")) << out;
    // Two free ports: one for plain LDAP and StartTLS, one for LDAP over TLS.
    port_ = testing::freePort();
    tlsPort_ = testing::freePort();
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        std::string(CORVIK_SOURCE_DIR) + "/tests/fakes/ad_ldap_server.py",
        "--port",
        std::to_string(port_),
        "--tls-port",
        std::to_string(tlsPort_),
        "--cert",
        (d / "server.pem").string(),
        "--key",
        (d / "server-key.pem").string(),
        "--data",
        std::string(CORVIK_SOURCE_DIR) + "/tests/integration/directory/ad_directory.json",
        "--dir",
        d.string()};
    // In the child, execv replaces the process with the server; if it fails, _exit(127) leaves
    // without running the test binary's exit handlers in the copied process.
    server_ = fork();
    if (server_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    // Polls for the server's ready file every 20 ms, up to 500 times, so the start may take about
    // 10 seconds before the suite gives up.
    for (int i = 0; i < 500 && !std::filesystem::exists(d / "ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(std::filesystem::exists(d / "ready")) << "the directory server did not start";
  }
  // Only a real child pid is signalled; waitpid reaps it so no zombie outlives the suite.
  static void TearDownTestSuite() {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    delete dir_;
  }

  // Plain LDAP, administrators by group name, users by distinguished name.
  ActiveDirectoryOptions options() const {
    // Plain LDAP, with administrators named by cn and users by DN, so both group forms are covered
    // by default.
    return {.server = "127.0.0.1",
            .port = port_,
            .baseDN = kBaseDN,
            .security = "none",
            .administratorsGroup = "Corvik Admins",
            .usersGroup = kUsersDN};
  }
  // A new client per sign-in, so no connection or TLS state carries over between calls.
  Result<ActiveDirectoryData> signIn(const ActiveDirectoryOptions& o, const std::string& user,
                                     const std::string& password) {
    LdapActiveDirectoryClient client;
    return activeDirectoryAuthenticate(client, o, user, password);
  }
  // What the server logged since the last call.
  std::string newServerLog() {
    // seen_ starts at npos, so the first call clamps to the file's size, returns nothing and only
    // sets the mark; later calls return what was appended since.
    std::string all = testing::readFile(dir_->path() / "ad.log");
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }
  std::string caFile() const { return (dir_->path() / "ca.pem").string(); }

  static testing::TempDir* dir_;
  static int port_;
  static int tlsPort_;
  static pid_t server_;
  size_t seen_ = std::string::npos;
};
// server_ starts at -1, so TearDownTestSuite skips kill and waitpid if the fork never happened.
testing::TempDir* ActiveDirectoryTest::dir_ = nullptr;
int ActiveDirectoryTest::port_ = 0;
int ActiveDirectoryTest::tlsPort_ = 0;
pid_t ActiveDirectoryTest::server_ = -1;

// The bind name is the user plus "@" plus the DC values, lowercased and joined with dots; other
// components are dropped, so "OU=Staff,dc=Corp,Dc=Example,DC=Test" yields "corp.example.test". A
// user containing "@" is kept as typed; escaped commas and spaces around values are handled; a DN
// without DC components, or an empty one, fails.
TEST(ActiveDirectoryNames, BindNameAndSecurityCode) {
  struct Case {
    std::string user, baseDN, bindName;  // empty bind name: a failure
  };
  const Case cases[] = {
      {"alice", "DC=Corvik,DC=Test", "alice@corvik.test"},
      {"alice", "OU=Staff,dc=Corp,Dc=Example,DC=Test", "alice@corp.example.test"},
      {"alice", "ou=A\\,B, DC = Corvik ,DC=Test", "alice@corvik.test"},
      {"dave@partner.example", "DC=Corvik,DC=Test", "dave@partner.example"},
      {"Alice Admin", "DC=Corvik,DC=Test", "Alice Admin@corvik.test"},  // not a mail address
      {"alice", "OU=Staff,O=Corvik", ""},
      {"alice", "", ""},
  };
  for (const Case& c : cases) {
    auto name = adBindName(c.user, c.baseDN);
    if (c.bindName.empty()) {
      EXPECT_FALSE(name.ok()) << c.baseDN;
    } else {
      ASSERT_TRUE(name.ok()) << c.baseDN << ": " << name.error().text();
      EXPECT_EQ(*name, c.bindName);
    }
  }

  // Only the exact lowercase spellings parse; any other casing or an empty string fails with a
  // message that names the input.
  EXPECT_EQ(*Security("none"), kSecurityNone);
  EXPECT_EQ(*Security("tls"), kSecurityTls);
  EXPECT_EQ(*Security("start_tls"), kSecurityStartTls);
  for (const char* bad : {"TLS", "starttls", ""}) {
    ASSERT_FALSE(Security(bad).ok());
    EXPECT_EQ(Security(bad).error().text(), std::string("unknown security type ") + bad);
  }
}

// A client that answers with a fixed entry, to show how the entry's attributes are read.
struct CannedClient : ActiveDirectoryClient {
  AdAuthResult answer;
  AdConnection conn;
  std::vector<std::string> attributes, groups;
  // Records the connection, the requested attributes and the groups for inspection, ignores user
  // and password, and returns the canned answer.
  Result<AdAuthResult> authenticate(const AdConnection& c, const std::string&, const std::string&,
                                    const std::vector<std::string>& a,
                                    const std::vector<std::string>& g) override {
    conn = c;
    attributes = a;
    groups = g;
    return answer;
  }
};

// Attribute names match exactly, only the first value of each is used, and every unrecognised
// attribute is logged by name; membership in the administrators' group alone gives role 1000.
TEST(ActiveDirectoryAttributes, WalkedInServerOrderWithExactNames) {
  ActiveDirectoryOptions o{.server = "dc1",
                           .baseDN = kBaseDN,
                           .security = "start_tls",
                           .objectGUIDAttr = "objectGUID",
                           .displayNameAttr = "displayName",
                           .administratorsGroup = "admins",
                           .usersGroup = "users"};
  CannedClient client;
  client.answer = {.accepted = true,
                   .attributes = {{"whenCreated", {"20240101"}},
                                  {"objectGUID", {std::string("\0\1", 2), "second"}},
                                  {"DisplayName", {"Wrong Case"}},
                                  {"displayName", {"Alice", "Other"}}},
                   .groups = {"admins"}};
  testing::LogCapture logs;
  auto data = activeDirectoryAuthenticate(client, o, "alice", "pw");
  ASSERT_TRUE(data.ok()) << data.error().text();
  EXPECT_EQ(data->ObjectGUID, std::string("\0\1", 2));
  EXPECT_EQ(data->DisplayName, "Alice");
  EXPECT_EQ(data->Role, 1000);  // administrators' group alone
  EXPECT_EQ(client.conn.security, kSecurityStartTls);
  // The client asks for the configured GUID and display name attributes in that order, and for the
  // administrators' group before the users' group.
  EXPECT_THAT(client.attributes, ElementsAre("objectGUID", "displayName"));
  EXPECT_THAT(client.groups, ElementsAre("admins", "users"));
  EXPECT_TRUE(logs.contains(R"("attribute":"whenCreated")"));
  EXPECT_TRUE(logs.contains(R"("attribute":"DisplayName")"));
  EXPECT_TRUE(logs.contains("Unknown attribute returned from Active Directory"));

  // The display name attribute wins when both settings name the same attribute, which leaves
  // no object GUID; so does an empty one, which would tie every such account to one user.
  for (auto attrs : {std::vector<AdAttribute>{{"objectGUID", {"g"}}},
                     std::vector<AdAttribute>{{"objectGUID", {""}}, {"displayName", {"A"}}}}) {
    // In the first case both settings name the GUID attribute, so it is read as the display name
    // and no GUID remains; in the second the GUID is empty. Both fail as general errors, neither
    // wrong credentials nor authorization errors.
    ActiveDirectoryOptions same = o;
    if (attrs.size() == 1) same.displayNameAttr = "objectGUID";
    client.answer.attributes = attrs;
    auto r = activeDirectoryAuthenticate(client, same, "alice", "pw");
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(isWrongCredentials(r.error()));
    EXPECT_FALSE(isActiveDirectoryAuthorizationError(r.error()));
  }
}

// Role 1000 for the administrators' group and 100 for users; 0 marks an account the test expects
// to be refused.
TEST_F(ActiveDirectoryTest, RoleFromTheGroupsTheUserIsDirectlyIn) {
  struct Case {
    std::string user;
    bool implicitGrant;
    int32_t role;  // 0: refused
    std::string guidHex, displayName, bindName;
  };
  const Case cases[] = {
      {"alice", false, 1000, "00ff10ab2c3d4e5f607182939495a6b7", "Alice Admin",
       "alice@corvik.test"},
      {"bob", false, 100, "b0b0b0b0000000000000000000000001", "Bob User", "bob@corvik.test"},
      // The mail address form binds with the address as typed, whatever the base DN's domain.
      {"dave@partner.example", false, 100, "da7eda7eda7eda7eda7eda7eda7eda7e", "Dave Partner",
       "dave@partner.example"},
      // Carol is in Team X, which is in Corvik Users: nested membership does not count.
      {"carol", true, 100, "ca401ca401ca401ca401ca401ca401ca", "Carol Nested", "carol@corvik.test"},
      {"carol", false, 0, "", "", "carol@corvik.test"},
  };
  for (const Case& c : cases) {
    ActiveDirectoryOptions o = options();
    o.implicitGrant = c.implicitGrant;
    newServerLog();
    testing::LogCapture logs;
    auto data = signIn(o, c.user, c.bindName.substr(0, c.bindName.find('@')) + "-pw");
    // The bind succeeds even for the refused case, so a refusal comes from group membership after
    // the bind, not from the password.
    EXPECT_THAT(newServerLog(), HasSubstr("BIND name=" + c.bindName + " result=0")) << c.user;
    if (c.role == 0) {
      ASSERT_FALSE(data.ok());
      EXPECT_TRUE(isActiveDirectoryAuthorizationError(data.error()));
      EXPECT_EQ(data.error().text(), c.user + " is not present in " + kUsersDN +
                                         " nor Corvik Admins and implicit grant is disabled");
      EXPECT_TRUE(logs.contains("Authorization error"));
      continue;
    }
    ASSERT_TRUE(data.ok()) << c.user << ": " << data.error().text();
    EXPECT_EQ(data->Role, c.role) << c.user;
    EXPECT_EQ(hex(data->ObjectGUID), c.guidHex) << c.user;
    EXPECT_EQ(data->DisplayName, c.displayName);
  }
}

// The server's result 49 is LDAP's invalid-credentials code; every case must come back as wrong
// credentials with the same message.
TEST_F(ActiveDirectoryTest, RejectedCredentialsAreNotAFailureOfTheDirectory) {
  struct Case {
    std::string user, password;
    bool bindSent;
  };
  const Case cases[] = {
      {"alice", "wrong-pw", true},
      {"nobody", "nobody-pw", true},
      {"dave", "dave-pw", true},  // the account name form: dave@corvik.test does not exist
      {"alice", "", false},       // would be an unauthenticated bind, which the server accepts
  };
  for (const Case& c : cases) {
    newServerLog();
    testing::LogCapture logs;
    auto r = signIn(options(), c.user, c.password);
    ASSERT_FALSE(r.ok()) << c.user;
    EXPECT_TRUE(isWrongCredentials(r.error())) << c.user << ": " << r.error().text();
    EXPECT_EQ(r.error().text(), "cannot authenticate " + c.user);
    EXPECT_TRUE(logs.contains("Authentication error"));
    // The rejected password must never appear in the client's log.
    if (!c.password.empty()) {
      EXPECT_FALSE(logs.contains(c.password)) << "the password reached the log";
    }
    std::string seen = newServerLog();
    if (c.bindSent) {
      EXPECT_THAT(seen, HasSubstr("result=49"));
    } else {
      EXPECT_THAT(seen, Not(HasSubstr("BIND")));
    }
    // No search follows a failed bind, and none is sent for an empty password.
    EXPECT_THAT(seen, Not(HasSubstr("SEARCH")));
  }
}

// The user and the group name contain LDAP filter characters, so the sign-in works only if both
// are escaped in the filters.
TEST_F(ActiveDirectoryTest, GroupNamesResolveToOneEntryUnderTheBaseDN) {
  // Names with filter characters are escaped, in the user principal name and in the group's cn.
  ActiveDirectoryOptions ops = options();
  ops.usersGroup = "Ops (EU)";
  auto star = signIn(ops, "st*r", "star-pw");
  ASSERT_TRUE(star.ok()) << star.error().text();
  EXPECT_EQ(star->Role, 100);
  EXPECT_EQ(hex(star->ObjectGUID), "57a257a257a257a257a257a257a257a2");

  struct Case {
    std::string admins, users;
  };
  const Case failing[] = {
      {"No Such Group", kUsersDN},
      {"Twin", kUsersDN},  // two entries carry this cn
      // Not the base DN as suffix (it differs in case): looked up as a cn, which no entry has.
      {"Corvik Admins", "CN=Corvik Users,OU=Groups,dc=corvik,dc=test"},
  };
  for (const Case& c : failing) {
    ActiveDirectoryOptions o = options();
    o.administratorsGroup = c.admins;
    o.usersGroup = c.users;
    o.implicitGrant = true;
    testing::LogCapture logs;
    auto r = signIn(o, "bob", "bob-pw");
    ASSERT_FALSE(r.ok()) << c.admins << " / " << c.users;
    EXPECT_FALSE(isWrongCredentials(r.error()));
    EXPECT_FALSE(isActiveDirectoryAuthorizationError(r.error()));
    EXPECT_TRUE(logs.contains("ActiveDirectory error"));
    // Only once the password was accepted.
    EXPECT_TRUE(isWrongCredentials(signIn(o, "bob", "wrong-pw").error()));
  }

  // A newly picked free port where nothing listens gives a directory error, not a credentials
  // error.
  ActiveDirectoryOptions closed = options();
  closed.port = testing::freePort();
  testing::LogCapture logs;
  auto r = signIn(closed, "bob", "bob-pw");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(isWrongCredentials(r.error()));
  EXPECT_TRUE(logs.contains("ActiveDirectory error"));
}

// If the configured GUID attribute is absent from the entry, sign-in fails with a general error
// that names the attribute.
TEST_F(ActiveDirectoryTest, EntryAttributesAsTheServerNamesThem) {
  // No entry carries the configured object GUID attribute: nothing to link the account to.
  ActiveDirectoryOptions noGuid = options();
  noGuid.objectGUIDAttr = "msDS-ConsistencyGuid";
  auto r = signIn(noGuid, "alice", "alice-pw");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(isWrongCredentials(r.error()));
  EXPECT_FALSE(isActiveDirectoryAuthorizationError(r.error()));
  EXPECT_THAT(r.error().text(), HasSubstr("msDS-ConsistencyGuid"));

  // The server answers with its own spelling, which the exact comparison does not take.
  ActiveDirectoryOptions lowerCase = options();
  // The server spells it displayName, so the lowercase setting matches nothing: the display name
  // stays empty and the server's attribute is logged as unknown.
  lowerCase.displayNameAttr = "displayname";
  testing::LogCapture logs;
  auto alice = signIn(lowerCase, "alice", "alice-pw");
  ASSERT_TRUE(alice.ok()) << alice.error().text();
  EXPECT_EQ(alice->DisplayName, "");
  EXPECT_TRUE(logs.contains(R"("attribute":"displayName")"));
  // memberOf is requested by the client itself, so it must not be logged as an unknown attribute.
  EXPECT_FALSE(logs.contains(R"("attribute":"memberOf")")) << "memberOf is the client's own";
}

TEST_F(ActiveDirectoryTest, TlsAndStartTlsVerifyTheServer) {
  ActiveDirectoryOptions startTls = options();
  startTls.security = "start_tls";
  startTls.caFile = caFile();
  newServerLog();
  auto r = signIn(startTls, "bob", "bob-pw");
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string seen = newServerLog();
  // StartTLS is logged just before the bind, and the bind itself runs over TLS.
  EXPECT_THAT(seen, HasSubstr("STARTTLS\nBIND name=bob@corvik.test result=0 tls=yes"));
  EXPECT_THAT(seen, Not(HasSubstr("tls=no")));

  // LDAP over TLS uses the second port and sends no StartTLS.
  ActiveDirectoryOptions ldaps = startTls;
  ldaps.security = "tls";
  ldaps.port = tlsPort_;
  r = signIn(ldaps, "bob", "bob-pw");
  ASSERT_TRUE(r.ok()) << r.error().text();
  seen = newServerLog();
  EXPECT_THAT(seen, HasSubstr("BIND name=bob@corvik.test result=0 tls=yes"));
  EXPECT_THAT(seen, Not(HasSubstr("STARTTLS")));

  // Without security the bind goes in clear, which the server logs as tls=no.
  r = signIn(options(), "bob", "bob-pw");
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(newServerLog(), HasSubstr("tls=no"));

  // The certificate names the address 127.0.0.1 only; an unknown CA is refused; in both cases
  // the password is never sent.
  ActiveDirectoryOptions wrongName = ldaps;
  wrongName.server = "localhost";
  ActiveDirectoryOptions untrusted = ldaps;
  untrusted.caFile = "/etc/ssl/certs/ca-certificates.crt";
  ActiveDirectoryOptions untrustedStart = startTls;
  untrustedStart.caFile = untrusted.caFile;
  for (const auto& o : {wrongName, untrusted, untrustedStart}) {
    testing::LogCapture logs;
    auto refused = signIn(o, "bob", "bob-pw");
    ASSERT_FALSE(refused.ok()) << o.server << " " << o.security;
    EXPECT_FALSE(isWrongCredentials(refused.error()));
    EXPECT_TRUE(logs.contains("ActiveDirectory error"));
    EXPECT_THAT(newServerLog(), Not(HasSubstr("BIND")));
  }

  // The uppercase security type is refused before any connection, so the server logs nothing.
  ActiveDirectoryOptions capitals = ldaps;
  capitals.security = "TLS";
  r = signIn(capitals, "bob", "bob-pw");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unknown security type TLS");
  EXPECT_EQ(newServerLog(), "");
}

}  // namespace
}  // namespace corvik::auth
