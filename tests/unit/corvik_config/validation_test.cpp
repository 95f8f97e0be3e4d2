// The server and backup profiles: defaults, each check's problem text and the outcome.
#include "internal/corvik_config/validation.h"

#include <functional>

#include "internal/corvik_config/settings_table.h"
#include "tests/support/test_env.h"
#include "tests/unit/corvik_config/config_test_env.h"

namespace corvik::config {
namespace {

using testing::ConfigTest;
using Flat = std::map<std::string, Value>;
using Texts = std::vector<std::string>;

// A valid server configuration: LDAP login and AWS switched on explicitly, the AWS variables set
// by each test that needs them.
Flat validServerConfig() {
  // The map has the form that replaceFileValues takes: lower-case dotted keys mapped to typed
  // Values, with integers given as int64_t; each server case edits a fresh copy before loading it.
  return {
      {"logs.dir", Value("/var/log/corvik")},
      {"redis.connection.protocol", Value("tcp")},
      {"redis.connection.address", Value("localhost:6379")},
      {"db.connection.drivername", Value("postgres")},
      {"db.connection.host", Value("localhost")},
      {"db.connection.port", Value(int64_t{5432})},
      {"db.connection.user", Value("corvik")},
      {"db.connection.dbname", Value("corvik")},
      {"db.connection.sslmode", Value("disable")},
      {"db.connection.password", Value("pw")},
      {"ssh.publickey", Value("keys/id_rsa.pub")},
      {"ssh.privatekey", Value("keys/id_rsa")},
      {"auth.token.secret", Value("token-secret")},
      {"auth.ldap.enabled", Value(true)},
      {"auth.ldap.host", Value("ldap.example.org")},
      {"auth.ldap.port", Value(int64_t{389})},
      {"auth.ldap.basedn", Value("dc=example,dc=org")},
      {"auth.ldap.basedngroup", Value("ou=groups,dc=example,dc=org")},
      {"auth.ldap.binddn", Value("cn=admin,dc=example,dc=org")},
      {"auth.ldap.bindpassword", Value("bind-pw")},
      {"auth.ldap.adminsgroup", Value("admins")},
      {"auth.ldap.usersgroup", Value("users")},
      {"providers.aws.enabled", Value(true)},
      {"providers.aws.owner", Value("123456789012")},
      {"providers.aws.vpcid", Value("vpc-1")},
      {"providers.aws.sgid", Value("sg-1")},
      {"providers.aws.subnetid", Value("subnet-1")},
  };
}

// Every Azure setting but vnetrg (and no AWS).
Flat azureWithoutVnetrg() {
  Flat f = validServerConfig();
  // erase returns the iterator after the erased entry, so the loop moves on either way without
  // using an invalidated iterator.
  for (auto it = f.begin(); it != f.end();) {
    it = it->first.starts_with("providers.aws.") ? f.erase(it) : std::next(it);
  }
  // These are the Azure keys that validation asks for when Azure is on; vnetrg is left out because
  // its presence decides whether Azure switches on by itself.
  f["providers.azure.adminroleid"] = Value("role");
  f["providers.azure.enterpriseapplicationobjectid"] = Value("app");
  f["providers.azure.location"] = Value("westeurope");
  f["providers.azure.rg"] = Value("rg-1");
  f["providers.azure.sg"] = Value("sg-1");
  f["providers.azure.vnet"] = Value("vnet-1");
  f["providers.azure.subnet"] = Value("subnet-1");
  return f;
}

// The cloud variables validation looks at in the process environment; the helpers below set every
// variable of one cloud.
const char* const kAwsVars[] = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION"};
const char* const kAzureVars[] = {"AZURE_SUBSCRIPTION_ID", "AZURE_TENANT_ID", "AZURE_CLIENT_ID",
                                  "AZURE_CLIENT_SECRET"};

// The common start of the public-IP problem; each case appends the name of the key that would
// enable provision.
const std::string kPublicIp =
    "At least one of the packer, terraform, backend or webclient is configured to use public IP "
    "address, however public IP address provision is not enabled by ";

class ValidationTest : public ConfigTest {
 public:
  using ConfigTest::setEnv;
  // The map replaces the whole file layer, so keys from an earlier load are gone; BackupProfile
  // depends on this when it reloads with keys erased.
  void load(const Flat& flat) { store::replaceFileValues(flat); }
  // Distinct values: the log filter masks the credentials wherever they appear in a line.
  void awsVars() {
    // Each variable gets a different value built from its own name, e.g.
    // "test-value-of-AWS_REGION".
    for (auto v : kAwsVars) setEnv(v, std::string("test-value-of-") + v);
  }
  void azureVars() {
    for (auto v : kAzureVars) setEnv(v, std::string("test-value-of-") + v);
  }
};

// One server scenario: name is the trace label, edit changes the config map and may set variables
// through the fixture, and want is the exact problem list in order.
struct ServerCase {
  std::string name;
  std::function<void(Flat&, ValidationTest&)> edit;
  Texts want;
};

// The function-local static builds the case table once, on first use.
const std::vector<ServerCase>& serverCases() {
  static const std::vector<ServerCase> cases = {
      {"valid", [](Flat&, ValidationTest& t) { t.awsVars(); }, {}},
      {"no login switch",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         // With LDAP switched off no login switch is on, and one problem names all four switches.
         f["auth.ldap.enabled"] = Value(false);
       },
       {"At least one of auth.activeDirectory.enabled, auth.awsCognito.enabled, "
        "auth.azureAD.enabled, auth.ldap.enabled must be set"}},
      {"login switch from the environment as text",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         // Active Directory's required keys are filled in, so only its switch, given as
         // environment text "true", is under test; the text is accepted as on.
         f.erase("auth.ldap.enabled");
         f["auth.activedirectory.server"] = Value("ad");
         f["auth.activedirectory.basedn"] = Value("dc=ad");
         f["auth.activedirectory.administratorsgroup"] = Value("a");
         f["auth.activedirectory.usersgroup"] = Value("u");
         t.setEnv("CORVIK_AUTH_ACTIVEDIRECTORY_ENABLED", "true");
       },
       {}},
      {"no cloud",
       [](Flat& f, ValidationTest&) { f["providers.aws.enabled"] = Value(false); },
       {"At least one of providers.azure.enabled, providers.aws.enabled must be set"}},
      {"LDAP keys missing, in check order",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         // The keys are erased in a different order from the expected problems, which follow the
         // check order and use the camel-case key names.
         f.erase("auth.ldap.usersgroup");
         f.erase("auth.ldap.host");
         f.erase("auth.ldap.bindpassword");
       },
       {"auth.ldap.host must be set", "auth.ldap.bindPassword must be set",
        "auth.ldap.usersGroup must be set"}},
      {"Azure AD without authority (empty fails too)",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         f["auth.azuread.enabled"] = Value(true);
         // The extension is switched off explicitly so its proxy check stays out of this case; the
         // empty authority then fails like an absent one.
         f["auth.azuread.useaadloginextension"] = Value(false);
         f["providers.azure.authority"] = Value("");
       },
       {"providers.azure.authority must be set"}},
      {"Azure AD login extension with a proxy",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         f["auth.azuread.enabled"] = Value(true);
         // The extension is not given; with Azure AD on its default is true, as
         // DefaultsThatDependOnOtherKeys shows, so the https_proxy variable raises the proxy
         // problem.
         f["providers.azure.authority"] = Value("https://login.example.org");
         t.setEnv("https_proxy", "http://proxy:3128");
       },
       {"Cannot use HTTP/HTTPS Proxy if AADLoginExtension is enabled"}},
      {"Azure AD with the extension off and a proxy",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         f["auth.azuread.enabled"] = Value(true);
         f["auth.azuread.useaadloginextension"] = Value(false);
         f["providers.azure.authority"] = Value("https://login.example.org");
         // With the extension off, a proxy set in the file raises no problem.
         f["proxy.http"] = Value("http://proxy:3128");
       },
       {}},
      {"Cognito on with nothing else",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         // Turning Cognito on makes seven keys required, reported in the fixed order listed below.
         f["auth.awscognito.enabled"] = Value(true);
       },
       {"auth.awsCognito.userPoolId must be set", "auth.awsCognito.userPoolWebClientId must be set",
        "auth.awsCognito.domain must be set", "auth.awsCognito.redirectSignIn must be set",
        "auth.awsCognito.redirectSignOut must be set", "auth.awsCognito.usersGroup must be set",
        "auth.awsCognito.adminsGroup must be set"}},
      {"Active Directory on with nothing else",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         f["auth.activedirectory.enabled"] = Value(true);
       },
       {"auth.activeDirectory.server must be set", "auth.activeDirectory.baseDN must be set",
        "auth.activeDirectory.administratorsGroup must be set",
        "auth.activeDirectory.usersGroup must be set"}},
      {"Active Directory security is compared exactly",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         f["auth.activedirectory.enabled"] = Value(true);
         f["auth.activedirectory.server"] = Value("ad");
         f["auth.activedirectory.basedn"] = Value("dc=ad");
         f["auth.activedirectory.administratorsgroup"] = Value("a");
         f["auth.activedirectory.usersgroup"] = Value("u");
         // "TLS" in capitals is refused: security is compared with none, start_tls and tls
         // exactly, case included.
         f["auth.activedirectory.security"] = Value("TLS");
       },
       {"auth.activeDirectory.security must be one of none, start_tls, tls"}},
      {"LDAP security is checked like the directory's",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         // LDAP security uses the same allowed set and the same problem form as Active Directory.
         f["auth.ldap.security"] = Value("ssl");
       },
       {"auth.ldap.security must be one of none, start_tls, tls"}},
      {"empty password passes, missing keys fail in order",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         // The empty password passes, unlike the empty token secret in the next case; the expected
         // order is logs, db, ssh and then auth, not the order of the edits.
         f["db.connection.password"] = Value("");
         f.erase("auth.token.secret");
         f.erase("logs.dir");
         f.erase("db.connection.sslmode");
         f["ssh.publickey"] = Value();  // null: no value
       },
       {"logs.dir must be set", "db.connection.sslmode must be set", "ssh.publicKey must be set",
        "auth.token.secret must be set"}},
      {"empty token secret counts as missing",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         // An empty token secret is reported as not set, while an empty password is accepted.
         f["auth.token.secret"] = Value("");
       },
       {"auth.token.secret must be set"}},
      {"missing password",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         f.erase("db.connection.password");
       },
       {"db.connection.password must be set"}},
      {"only the certificate",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         // A certificate without a key file is reported by one problem naming both keys.
         f["tls.certfile"] = Value("cert.pem");
       },
       {"Both tls.certFile and tls.keyFile must be set to use HTTPS"}},
      {"Azure on explicitly without its variables and keys",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         // Azure's variables are reported first, then its keys in a fixed order that is neither
         // alphabetical nor the map's order.
         f["providers.azure.enabled"] = Value(true);
         t.setEnv("AZURE_TENANT_ID", "");  // exists: passes
       },
       {"AZURE_SUBSCRIPTION_ID must be set", "AZURE_CLIENT_ID must be set",
        "AZURE_CLIENT_SECRET must be set", "providers.azure.rg must be set",
        "providers.azure.vnet must be set", "providers.azure.sg must be set",
        "providers.azure.subnet must be set", "providers.azure.location must be set",
        "providers.azure.enterpriseApplicationObjectId must be set",
        "providers.azure.adminRoleId must be set"}},
      {"AWS without AWS_REGION",
       [](Flat&, ValidationTest& t) {
         t.setEnv("AWS_ACCESS_KEY_ID", "test-key-id");
         // AWS is switched on by the base config; the empty secret variable exists and passes, so
         // only the absent AWS_REGION is reported.
         t.setEnv("AWS_SECRET_ACCESS_KEY", "");
       },
       {"AWS_REGION must be set"}},
      {"AWS keys missing",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         f.erase("providers.aws.vpcid");
         // Erased in reverse of the expected problem order, so the test shows owner is checked
         // before vpcId.
         f.erase("providers.aws.owner");
       },
       {"providers.aws.owner must be set", "providers.aws.vpcId must be set"}},
      {"public addresses used but not provided, Azure then AWS",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         t.azureVars();
         // Azure switches on by itself through vnetrg and its variables, AWS is on explicitly, and
         // the web client uses public addresses with neither cloud enabling them, so there is one
         // problem per cloud, Azure's first.
         f = azureWithoutVnetrg();
         f["providers.azure.vnetrg"] = Value("rg-2");
         f["providers.aws.enabled"] = Value(true);
         f["providers.aws.owner"] = Value("o");
         f["providers.aws.vpcid"] = Value("v");
         f["providers.aws.sgid"] = Value("s");
         f["providers.aws.subnetid"] = Value("n");
         f["webclient.usepublicip"] = Value(true);
       },
       {kPublicIp + "providers.azure.publicIpEnabled",
        kPublicIp + "providers.aws.publicIpEnabled"}},
      {"public addresses used and provided",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         // The use flag given as text "true" counts as on, and only AWS is on, so its
         // publicipenabled alone satisfies the check.
         f["terraform.usepublicip"] = Value("true");
         f["providers.aws.publicipenabled"] = Value(true);
       },
       {}},
      {"mailing on with nothing else",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         // Mailing also requires backend.baseURL, which is reported before the mailing keys.
         f["mailing.enabled"] = Value(true);
       },
       {"backend.baseURL must be set", "mailing.server must be set", "mailing.password must be set",
        "mailing.username must be set", "mailing.fromAddress must be set",
        "mailing.recipients must be set"}},
      {"Azure not switched on automatically without vnetrg",
       [](Flat& f, ValidationTest& t) {
         t.azureVars();
         // azureWithoutVnetrg also drops every AWS key and the AWS variables are not set, so
         // without vnetrg neither cloud is on.
         f = azureWithoutVnetrg();
       },
       {"At least one of providers.azure.enabled, providers.aws.enabled must be set"}},
      {"the same with Azure on explicitly validates",
       [](Flat& f, ValidationTest& t) {
         t.azureVars();
         f = azureWithoutVnetrg();
         // With the explicit switch, the same config is valid: vnetrg is not among the keys Azure
         // requires.
         f["providers.azure.enabled"] = Value(true);
       },
       {}},
      {"Azure switched on automatically",
       [](Flat& f, ValidationTest& t) {
         t.azureVars();
         t.setEnv("AZURE_CLIENT_SECRET", "");  // exists: counts as set
         f = azureWithoutVnetrg();
         // With vnetrg given as well as the Azure variables, Azure switches on without its enabled
         // key.
         f["providers.azure.vnetrg"] = Value("rg-1");
       },
       {}},
      {"AWS switched on automatically",
       [](Flat& f, ValidationTest& t) {
         t.awsVars();
         // With the enabled key gone, the three AWS variables alone switch AWS on.
         f.erase("providers.aws.enabled");
       },
       {}},
      {"AWS not switched on automatically without its region",
       [](Flat& f, ValidationTest& t) {
         t.setEnv("AWS_ACCESS_KEY_ID", "test-key-id");
         t.setEnv("AWS_SECRET_ACCESS_KEY", "test-secret-key");
         // The region variable is absent, so AWS stays off and the case fails with no cloud on.
         f.erase("providers.aws.enabled");
       },
       {"At least one of providers.azure.enabled, providers.aws.enabled must be set"}},
      {"everything at once, in check order",
       [](Flat& f, ValidationTest&) {
         // The whole map is replaced and no variables are set; the expected list shows the full
         // check order: clouds, login, the general keys, TLS, then mailing. A key file alone
         // raises the same HTTPS problem as a certificate alone.
         f = {{"auth.activedirectory.enabled", Value(true)},
              {"auth.activedirectory.security", Value("ldaps")},
              {"mailing.enabled", Value(true)},
              {"tls.keyfile", Value("key.pem")}};
       },
       {"At least one of providers.azure.enabled, providers.aws.enabled must be set",
        "auth.activeDirectory.server must be set",
        "auth.activeDirectory.baseDN must be set",
        "auth.activeDirectory.administratorsGroup must be set",
        "auth.activeDirectory.usersGroup must be set",
        "auth.activeDirectory.security must be one of none, start_tls, tls",
        "logs.dir must be set",
        "redis.connection.protocol must be set",
        "redis.connection.address must be set",
        "db.connection.drivername must be set",
        "db.connection.host must be set",
        "db.connection.port must be set",
        "db.connection.user must be set",
        "db.connection.dbname must be set",
        "db.connection.sslmode must be set",
        "db.connection.password must be set",
        "ssh.publicKey must be set",
        "ssh.privateKey must be set",
        "auth.token.secret must be set",
        "Both tls.certFile and tls.keyFile must be set to use HTTPS",
        "backend.baseURL must be set",
        "mailing.server must be set",
        "mailing.password must be set",
        "mailing.username must be set",
        "mailing.fromAddress must be set",
        "mailing.recipients must be set"}},
  };
  // The reference stays valid across calls because the vector is static.
  return cases;
}

TEST_F(ValidationTest, ServerChecks) {
  for (const auto& c : serverCases()) {
    SCOPED_TRACE(c.name);
    // TearDown then SetUp give each case a fresh environment and store; without this, variables
    // from an earlier case would leak, e.g. the AWS_REGION case would see the region set by the
    // case before it.
    TearDown();
    SetUp();
    Flat f = validServerConfig();
    // edit runs before load, so a case can replace the whole map, as the Azure cases do.
    c.edit(f, *this);
    load(f);
    // validateApplicationConfig returns the problem texts in check order; an empty list means the
    // config is valid.
    EXPECT_EQ(validateApplicationConfig(), c.want);
  }
}

TEST_F(ValidationTest, DefaultsFillOnlyKeysWithoutValue) {
  awsVars();
  Flat f = validServerConfig();
  // A value given for a key that has a default keeps the given 5.
  f["logs.maxsize"] = Value(int64_t{5});
  // An empty text counts as a value, so its default does not replace it.
  f["stats.board.host"] = Value("");
  load(f);
  ASSERT_EQ(validateApplicationConfig(), Texts{});
  EXPECT_EQ(getInt(keys::kLogsMaxSize), 5);
  EXPECT_EQ(getString(keys::kStatsBoardHost), "");
  EXPECT_EQ(getInt(keys::kLogsMaxBackups), 15);
  EXPECT_EQ(getInt(keys::kLogsMaxAge), 60);
  EXPECT_TRUE(getBool(keys::kLogsCompress));
  // The port default is 80 here because neither TLS file is set; the cases below show 443 once one
  // is.
  EXPECT_EQ(getInt(keys::kConnectionPort), 80);
  EXPECT_EQ(getString(keys::kPackerPath), "/usr/bin/packer");
  EXPECT_EQ(getInt(keys::kPackerBuildTimeoutHours), 1);
  EXPECT_EQ(getString(keys::kTerraformPath), "/usr/bin/terraform");
  EXPECT_EQ(getInt(keys::kAuthActiveDirectoryPort), 389);
  EXPECT_EQ(getString(keys::kAuthActiveDirectorySecurity), "tls");
  EXPECT_EQ(getString(keys::kAuthActiveDirectoryObjectGUIDAttr), "objectGUID");
  EXPECT_EQ(getString(keys::kProvidersAzurePackerInstanceType), "Standard_DS2_v2");
  EXPECT_EQ(getString(keys::kProvidersAwsPackerInstanceType), "m5.large");
  EXPECT_EQ(getString(keys::kMailingFromName), "Corvik");
  EXPECT_EQ(getInt(keys::kMailingOffsetHours), 24);
  EXPECT_EQ(getString(keys::kProductsZulConfigTomlTemplatePath), "configs/zul/config.toml");
  EXPECT_FALSE(getBool(keys::kProxyEnabled));
  EXPECT_EQ(getString(keys::kProxyNoProxy), "");
  EXPECT_FALSE(getBool(keys::kProvidersAzureEnabled));
  // This key has no default, so it stays unset after the defaults run.
  EXPECT_FALSE(isSet(keys::kDevelopmentCorsEnabled));
  // Typed, not text.
  EXPECT_EQ(store::lookup("logs.maxBackups")->kind(), Value::Kind::kInt);
  // Defaults are stored with their type, not as text.
  EXPECT_EQ(store::lookup("logs.compress")->kind(), Value::Kind::kBool);
}

TEST_F(ValidationTest, DefaultsThatDependOnOtherKeys) {
  // extra overlays the base server config, envs are set before loading, and want maps a key path
  // to its text after the defaults, with "" for a key that has no value.
  struct Case {
    std::string name;
    Flat extra;
    std::map<std::string, std::string> envs;
    std::map<std::string, std::string> want;  // key -> text read after the defaults
  };
  const Case cases[] = {
      {"port with TLS",
       {{"tls.certfile", Value("c")}, {"tls.keyfile", Value("k")}},
       {},
       {{"connection.port", "443"}}},
      {"port with only the key file from the environment",
       {},
       {{"CORVIK_TLS_KEYFILE", "k"}},
       {{"connection.port", "443"}}},
      {"given port wins",
       {{"tls.certfile", Value("c")}, {"connection.port", Value(int64_t{8443})}},
       {},
       {{"connection.port", "8443"}}},
      {"login extension follows Azure AD",
       {{"auth.azuread.enabled", Value(true)}},
       {},
       {{"auth.azureAD.useAADLoginExtension", "true"}}},
      {"login extension off without Azure AD",
       {},
       {},
       {{"auth.azureAD.useAADLoginExtension", "false"}}},
      {"vnetrg follows rg",
       {{"providers.azure.rg", Value("rg-7")}},
       {},
       {{"providers.azure.vnetrg", "rg-7"}}},
      {"proxy from the environment",
       {},
       {{"http_proxy", "http://p:1"}, {"https_proxy", "http://p:2"}, {"no_proxy", "corp.example"}},
       {{"proxy.http", "http://p:1"},
        {"proxy.https", "http://p:2"},
        {"proxy.enabled", "true"},
        {"proxy.noProxy", "corp.example,127.0.0.1,localhost"}}},
      {"proxy from the file, no_proxy absent",
       {{"proxy.https", Value("http://p:3")}},
       {},
       {{"proxy.http", ""}, {"proxy.enabled", "true"}, {"proxy.noProxy", "127.0.0.1,localhost"}}},
      {"proxy given off stays off",
       {{"proxy.enabled", Value(false)}},
       {{"http_proxy", "http://p:1"}},
       {{"proxy.enabled", "false"}, {"proxy.noProxy", ""}}},
      {"given noProxy is extended",
       {{"proxy.http", Value("http://p")}, {"proxy.noproxy", Value("a,b")}},
       {},
       {{"proxy.noProxy", "a,b,127.0.0.1,localhost"}}},
      {"empty proxy variables switch nothing on",
       {},
       {{"http_proxy", ""}, {"https_proxy", ""}},
       {{"proxy.enabled", "false"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Flat f = validServerConfig();
    for (const auto& [k, v] : c.extra) f[k] = v;
    for (const auto& [k, v] : c.envs) setEnv(k, v);
    load(f);
    (void)validateApplicationConfig();
    for (const auto& [k, v] : c.want) {
      auto value = store::lookup(k);
      // A key with no stored value compares as "".
      EXPECT_EQ(value ? value->toText() : "", v) << k;
    }
  }
}

TEST_F(ValidationTest, NoProxyExtensionIsLogged) {
  awsVars();
  // Only http_proxy is set and no_proxy is absent, so the default builds no_proxy from the two
  // local entries alone and logs the change.
  setEnv("http_proxy", "http://proxy:3128");
  load(validServerConfig());
  corvik::testing::LogCapture logs;
  EXPECT_EQ(validateApplicationConfig(), Texts{});
  // The extended value appears in the log line.
  EXPECT_TRUE(logs.contains("Overriding no_proxy value, now it's no_proxy=127.0.0.1,localhost"))
      << logs.text();
}

TEST_F(ValidationTest, ShortTokenSecretIsWarnedAboutNotRefused) {
  awsVars();
  for (const auto& [secret, warned] : std::vector<std::pair<std::string, bool>>{
           {std::string(31, 'k'), true}, {std::string(32, 'k'), false}}) {
    Flat f = validServerConfig();
    f["auth.token.secret"] = Value(secret);
    load(f);
    corvik::testing::LogCapture logs;
    EXPECT_EQ(validateApplicationConfig(), Texts{});
    EXPECT_EQ(logs.contains("auth.token.secret is shorter than 32 bytes"), warned) << secret.size();
    // The secret's text never appears in the log, only the warning about its length.
    EXPECT_FALSE(logs.contains(secret));
  }
}

TEST_F(ValidationTest, DefaultsDoNotSeeEachOther) {
  // vnetrg gets rg's value, but the Azure switch was worked out before it had one.
  azureVars();
  load(azureWithoutVnetrg());
  // applyDefaults can be called directly, without the checks that validateApplicationConfig runs.
  applyDefaults();
  EXPECT_EQ(getString(keys::kProvidersAzureVnetrg), "rg-1");
  // The Azure switch is decided from the values as given, before vnetrg received rg's value, so
  // Azure stays off.
  EXPECT_FALSE(getBool(keys::kProvidersAzureEnabled));

  // The login extension sees the Azure AD switch as given, not its default.
  TearDown();
  SetUp();
  applyDefaults();
  // With nothing loaded, the extension default sees the Azure AD switch as absent and stores an
  // explicit false.
  EXPECT_FALSE(getBool(keys::kAuthAzureADUseAADLoginExtension));
  EXPECT_TRUE(isSet(keys::kAuthAzureADUseAADLoginExtension));
}

TEST_F(ValidationTest, EveryCatalogueDefaultIsStored) {
  applyDefaults();
  // On an empty store, exactly the table entries whose default rule is not kNone get a stored
  // value, and the kNone entries stay without one.
  for (const auto& setting : settingsTable()) {
    EXPECT_EQ(store::lookup(setting.key).has_value(),
              setting.defaultRule.kind != DefaultRule::Kind::kNone)
        << setting.key;
  }
}

TEST_F(ValidationTest, BackupProfile) {
  // The ten keys the backup profile requires; the empty password is accepted here as in the server
  // profile.
  const Flat complete = {
      {"db.connection.drivername", Value("postgres")},
      {"db.connection.host", Value("h")},
      {"db.connection.port", Value(int64_t{5432})},
      {"db.connection.user", Value("u")},
      {"db.connection.dbname", Value("d")},
      {"db.connection.sslmode", Value("disable")},
      {"db.connection.password", Value("")},
      {"redis.connection.protocol", Value("tcp")},
      {"redis.connection.address", Value("h:6379")},
      {"redis.connection.tls", Value(false)},
  };
  load(complete);
  // validateBackupConfig runs no defaults and none of the server checks, so logs.maxSize stays
  // unset.
  EXPECT_EQ(validateBackupConfig(), Texts{});
  // No defaults and no server checks.
  EXPECT_FALSE(isSet(keys::kLogsMaxSize));

  Flat f = complete;
  f.erase("redis.connection.tls");
  f.erase("db.connection.host");
  load(f);
  // Problems follow check order, db before redis, whatever order the keys were erased in.
  EXPECT_EQ(validateBackupConfig(),
            (Texts{"db.connection.host must be set", "redis.connection.tls must be set"}));

  load({});
  // An empty store gives one problem per required key, ten in all; a value for the TLS key from
  // the environment removes one.
  EXPECT_EQ(validateBackupConfig().size(), 10u);
  setEnv("CORVIK_REDIS_CONNECTION_TLS", "false");
  EXPECT_EQ(validateBackupConfig().size(), 9u);
}

TEST_F(ValidationTest, ValidateConfigLogsEveryProblemThenFails) {
  load({{"db.connection.host", Value("h")}});
  corvik::testing::LogCapture logs;
  // validateConfig runs the backup checks and logs each problem as its own error-level JSON line:
  // 9 here, since only the host is set, starting with drivername and ending with redis TLS.
  Status st = validateConfig(ConfigType::kBackup);
  ASSERT_FALSE(st.ok());
  // After logging, the result is a single error, whatever the number of problems.
  EXPECT_EQ(st.error().text(), "config is invalid");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_NE(lines.front().find("\"level\":\"error\""), std::string::npos);
  EXPECT_NE(lines.front().find("\"message\":\"db.connection.drivername must be set\""),
            std::string::npos);
  EXPECT_NE(lines.back().find("\"message\":\"redis.connection.tls must be set\""),
            std::string::npos);

  // A value outside the known config types is refused with its number in the error text.
  Status unknown = validateConfig(static_cast<ConfigType>(3));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "Unknown config type 3");
}

}  // namespace
}  // namespace corvik::config
