/*
 * Defines the settings as a constexpr array of SettingSpec rows. Each row pairs a key with its
 * SettingType, a DefaultRule built by noDefault, fixedDefault or computedDefault, and its Secret
 * flag. Compile-time checks tie the rows to the typed constants of keys: keysAreUnique refuses two
 * rows that differ only in case. Each Key<T> constructor runs tableKey, which throws while
 * compiling unless some row has exactly that key and type. The computed functions and the lookups
 * over the rows are declared here and defined in settings_table.cpp.
 */
#pragma once
// The catalogue of the server's settings: one row per key with its type, its default (fixed, or
// computed from other settings and the environment), whether it is a secret, and what it is for.
// The server profile fills the defaults from this table and the settings dump masks its secrets
// (besides the masking by key name that also covers keys the table does not know). Keys of the
// file that the table does not list are kept and dumped, but nothing reads them.
//
// This file is the only place a key is written: in its row, and in its constant of `keys` below,
// which the compiler checks against the row. Code reads a setting through that constant, whose
// type says which getter fits (config::getInt(keys::kLogsMaxSize)), so a misspelt key, or a key
// read with a getter of another type, does not build.

#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "internal/corvik_config/value.h"

namespace corvik::config {

// Decides which Key alias a constant gets, and so which getter takes it, and how defaultValue
// converts a fixed default's text.
enum class SettingType { kText, kInt, kBool, kList };

// Only the fields of its kind are filled: kFixed uses text, kComputed uses compute and
// explanation, and kNone uses none.
struct DefaultRule {
  enum class Kind { kNone, kFixed, kComputed };
  // kNone by default, so a value-initialised rule, as noDefault returns, means no default.
  Kind kind = Kind::kNone;
  // kFixed: the value as text, converted by the setting's type ("1000" for an integer).
  std::string_view text;
  // kComputed: works the value out from the store as it is (see applyDefaults in validation.h).
  Value (*compute)() = nullptr;
  // kComputed: the rule in words, for readers of the table.
  std::string_view explanation;
};

constexpr DefaultRule noDefault() {
  return {};
}
// compute stays null, so defaultValue never calls anything for a fixed rule.
constexpr DefaultRule fixedDefault(std::string_view text) {
  return {DefaultRule::Kind::kFixed, text, nullptr, {}};
}
// The explanation is text for readers only; defaultValue calls compute and nothing else.
constexpr DefaultRule computedDefault(Value (*compute)(), std::string_view explanation) {
  return {DefaultRule::Kind::kComputed, {}, compute, explanation};
}

enum class Secret { kNo, kYes };

// One row of the catalogue; its fields are enums and views of literals, so rows can live in a
// constexpr array.
struct SettingSpec {
  // Written in mixed case as users see it; the store and findSetting compare it without regard to
  // case.
  std::string_view key;
  SettingType type;
  // How defaultValue works the row's default out.
  DefaultRule defaultRule;
  Secret secret;
  std::string_view description;
};

// The computed defaults of the table, each worked out from the store and the environment as they
// are at the moment of the call.
namespace computed {
// 443 while isTLSEnabled holds, else 80, as an int.
Value connectionPort();
// The text of the environment variable http_proxy, empty when it is unset.
Value proxyHttp();
// The same for https_proxy.
Value proxyHttps();
// The same for no_proxy.
Value proxyNoProxy();
// True when proxy.http or proxy.https reads as non-empty, or when http_proxy or https_proxy holds
// non-empty text.
Value proxyEnabled();
// Whatever auth.azureAD.enabled reads as, so false when it is missing.
Value useAADLoginExtension();
// areAllVarsSet over the eleven Azure names.
Value azureEnabled();
// The text of providers.azure.rg at the moment of the call.
Value azureVnetrg();
// areAllVarsSet over the seven AWS names.
Value awsEnabled();
}  // namespace computed

namespace catalogue {

using enum SettingType;
// Short names so each row reads kSecret or kPlain in its fourth column.
inline constexpr Secret kSecret = Secret::kYes;
inline constexpr Secret kPlain = Secret::kNo;

// clang-format off
inline constexpr SettingSpec kSettingRows[] = {
  {"config.dir", kText, fixedDefault("./"), kPlain, "directory of the configuration file"},
  {"logs.dir", kText, noDefault(), kPlain, "directory of corvik.log and the external programs' output"},
  {"logs.maxSize", kInt, fixedDefault("1000"), kPlain, "megabytes before the log file rotates"},
  {"logs.maxBackups", kInt, fixedDefault("15"), kPlain, "rotated log files kept"},
  {"logs.maxAge", kInt, fixedDefault("60"), kPlain, "days a rotated log file is kept"},
  {"logs.compress", kBool, fixedDefault("true"), kPlain, "gzip rotated log files"},
  {"connection.port", kInt,
   computedDefault(&computed::connectionPort, "443 with TLS, else 80"),
   kPlain, "listening port"},
  {"tls.certFile", kText, noDefault(), kPlain, "certificate file; with tls.keyFile turns HTTPS on"},
  {"tls.keyFile", kText, noDefault(), kPlain, "private key file; with tls.certFile turns HTTPS on"},
  {"development.cors.enabled", kBool, noDefault(), kPlain, "answer cross-origin requests"},
  {"db.connection.drivername", kText, noDefault(), kPlain, "database driver (always PostgreSQL)"},
  {"db.connection.host", kText, noDefault(), kPlain, "PostgreSQL host"},
  {"db.connection.port", kInt, noDefault(), kPlain, "PostgreSQL port"},
  {"db.connection.user", kText, noDefault(), kSecret, "PostgreSQL user"},
  {"db.connection.dbname", kText, noDefault(), kSecret, "PostgreSQL database"},
  {"db.connection.sslmode", kText, noDefault(), kPlain, "PostgreSQL sslmode"},
  {"db.connection.password", kText, noDefault(), kSecret, "PostgreSQL password"},
  {"redis.connection.protocol", kText, noDefault(), kPlain, "network kind of the Redis address (tcp, unix)"},
  {"redis.connection.address", kText, noDefault(), kPlain, "Redis host:port"},
  {"redis.connection.password", kText, noDefault(), kSecret, "Redis password"},
  {"redis.connection.tls", kBool, noDefault(), kPlain, "connect to Redis over TLS"},
  {"proxy.http", kText, computedDefault(&computed::proxyHttp, "the environment variable http_proxy"),
   kPlain, "HTTP proxy"},
  {"proxy.https", kText, computedDefault(&computed::proxyHttps, "the environment variable https_proxy"),
   kPlain, "HTTPS proxy"},
  {"proxy.noProxy", kText, computedDefault(&computed::proxyNoProxy, "the environment variable no_proxy"),
   kPlain, "hosts reached without the proxy, comma-separated"},
  {"proxy.enabled", kBool,
   computedDefault(&computed::proxyEnabled,
                   "true when proxy.http, proxy.https, http_proxy or https_proxy is non-empty"),
   kPlain, "use the proxy"},
  {"ssh.publicKey", kText, noDefault(), kPlain, "public key file for the machines"},
  {"ssh.privateKey", kText, noDefault(), kPlain, "private key file for the machines"},
  {"auth.token.secret", kText, noDefault(), kSecret, "signing key of the session tokens"},
  {"stats.board.host", kText, fixedDefault("localhost"), kPlain, "statistics board host"},
  {"packer.path", kText, fixedDefault("/usr/bin/packer"), kPlain, "Packer program"},
  {"packer.usePublicIP", kBool, fixedDefault("false"), kPlain, "Packer reaches machines by public address"},
  {"packer.buildTimeoutHours", kInt, fixedDefault("1"), kPlain, "hours an image build may take"},
  {"terraform.path", kText, fixedDefault("/usr/bin/terraform"), kPlain, "Terraform program"},
  {"terraform.usePublicIP", kBool, fixedDefault("false"), kPlain, "Terraform reaches machines by public address"},
  {"backend.connections.usePublicIP", kBool, fixedDefault("false"), kPlain, "the service reaches machines by public address"},
  {"webclient.usePublicIP", kBool, fixedDefault("false"), kPlain, "the browser client shows public addresses"},
  {"backend.baseURL", kText, noDefault(), kPlain, "address of the service, for mails"},
  {"auth.ldap.enabled", kBool, fixedDefault("false"), kPlain, "LDAP login"},
  {"auth.ldap.host", kText, noDefault(), kPlain, "LDAP host"},
  {"auth.ldap.port", kInt, noDefault(), kPlain, "LDAP port"},
  {"auth.ldap.baseDN", kText, noDefault(), kPlain, "LDAP base DN of users"},
  {"auth.ldap.baseDNGroup", kText, noDefault(), kPlain, "LDAP base DN of groups"},
  {"auth.ldap.bindDN", kText, noDefault(), kPlain, "LDAP bind DN"},
  {"auth.ldap.bindPassword", kText, noDefault(), kSecret, "LDAP bind password"},
  {"auth.ldap.adminsGroup", kText, noDefault(), kPlain, "LDAP group of administrators"},
  {"auth.ldap.usersGroup", kText, noDefault(), kPlain, "LDAP group of users"},
  {"auth.ldap.implicitGrant", kBool, fixedDefault("false"), kPlain, "LDAP users without a group may sign in"},
  {"auth.ldap.security", kText, fixedDefault("none"), kPlain, "none, start_tls or tls"},
  {"auth.ldap.caFile", kText, noDefault(), kPlain, "CA certificates that sign the LDAP server's certificate"},
  {"auth.activeDirectory.enabled", kBool, fixedDefault("false"), kPlain, "Active Directory login"},
  {"auth.activeDirectory.server", kText, noDefault(), kPlain, "Active Directory server"},
  {"auth.activeDirectory.port", kInt, fixedDefault("389"), kPlain, "Active Directory port"},
  {"auth.activeDirectory.baseDN", kText, noDefault(), kPlain, "Active Directory base DN"},
  {"auth.activeDirectory.security", kText, fixedDefault("tls"), kPlain, "none, start_tls or tls"},
  {"auth.activeDirectory.objectGUIDAttr", kText, fixedDefault("objectGUID"), kPlain, "attribute of the user id"},
  {"auth.activeDirectory.displayNameAttr", kText, fixedDefault("displayName"), kPlain, "attribute of the display name"},
  {"auth.activeDirectory.administratorsGroup", kText, noDefault(), kPlain, "Active Directory group of administrators"},
  {"auth.activeDirectory.usersGroup", kText, noDefault(), kPlain, "Active Directory group of users"},
  {"auth.activeDirectory.implicitGrant", kBool, fixedDefault("false"), kPlain, "users without a group may sign in"},
  {"auth.awsCognito.enabled", kBool, fixedDefault("false"), kPlain, "Amazon Cognito login"},
  {"auth.awsCognito.userPoolId", kText, noDefault(), kPlain, "Cognito user pool"},
  {"auth.awsCognito.userPoolWebClientId", kText, noDefault(), kPlain, "Cognito web client"},
  {"auth.awsCognito.domain", kText, noDefault(), kPlain, "Cognito domain"},
  {"auth.awsCognito.redirectSignIn", kText, noDefault(), kPlain, "address after sign-in"},
  {"auth.awsCognito.redirectSignOut", kText, noDefault(), kPlain, "address after sign-out"},
  {"auth.awsCognito.usersGroup", kText, noDefault(), kPlain, "Cognito group of users"},
  {"auth.awsCognito.adminsGroup", kText, noDefault(), kPlain, "Cognito group of administrators"},
  {"auth.awsCognito.implicitGrant", kBool, fixedDefault("false"), kPlain, "users without a group may sign in"},
  {"auth.azureAD.enabled", kBool, fixedDefault("false"), kPlain, "Azure Active Directory login"},
  {"auth.azureAD.useAADLoginExtension", kBool,
   computedDefault(&computed::useAADLoginExtension, "the value of auth.azureAD.enabled"),
   kPlain, "machines get the Azure AD login extension"},
  {"providers.azure.enabled", kBool,
   computedDefault(&computed::azureEnabled, "true when all eleven Azure names are set"),
   kPlain, "use Azure"},
  {"providers.azure.adminRoleId", kText, noDefault(), kPlain, "Azure role of administrators"},
  {"providers.azure.enterpriseApplicationObjectId", kText, noDefault(), kPlain, "Azure enterprise application"},
  {"providers.azure.location", kText, noDefault(), kPlain, "Azure location"},
  {"providers.azure.rg", kText, noDefault(), kPlain, "Azure resource group"},
  {"providers.azure.sg", kText, noDefault(), kPlain, "Azure security group"},
  {"providers.azure.vnet", kText, noDefault(), kPlain, "Azure virtual network"},
  {"providers.azure.vnetrg", kText,
   computedDefault(&computed::azureVnetrg, "the value of providers.azure.rg"),
   kPlain, "resource group of the Azure virtual network"},
  {"providers.azure.subnet", kText, noDefault(), kPlain, "Azure subnet"},
  {"providers.azure.authority", kText, noDefault(), kPlain, "Azure AD authority address"},
  {"providers.azure.publicIpEnabled", kBool, fixedDefault("false"), kPlain, "Azure machines get public addresses"},
  {"providers.azure.packerInstanceType", kText, fixedDefault("Standard_DS2_v2"), kPlain, "Azure size of image builds"},
  {"providers.aws.enabled", kBool,
   computedDefault(&computed::awsEnabled, "true when all seven AWS names are set"),
   kPlain, "use AWS"},
  {"providers.aws.owner", kText, noDefault(), kPlain, "AWS owner of the images"},
  {"providers.aws.vpcId", kText, noDefault(), kPlain, "AWS VPC"},
  {"providers.aws.sgId", kText, noDefault(), kPlain, "AWS security group"},
  {"providers.aws.subnetId", kText, noDefault(), kPlain, "AWS subnet"},
  {"providers.aws.publicIpEnabled", kBool, fixedDefault("false"), kPlain, "AWS machines get public addresses"},
  {"providers.aws.packerInstanceType", kText, fixedDefault("m5.large"), kPlain, "AWS instance type of image builds"},
  {"mailing.enabled", kBool, fixedDefault("false"), kPlain, "send notification mails"},
  {"mailing.server", kText, noDefault(), kPlain, "SMTP host:port"},
  {"mailing.username", kText, noDefault(), kSecret, "SMTP user"},
  {"mailing.password", kText, noDefault(), kSecret, "SMTP password"},
  {"mailing.fromAddress", kText, noDefault(), kPlain, "sender address"},
  {"mailing.fromName", kText, fixedDefault("Corvik"), kPlain, "sender name"},
  {"mailing.recipients", kList, noDefault(), kPlain, "recipients of the notification mails"},
  {"mailing.offsetHours", kInt, fixedDefault("24"), kPlain, "hours before a notification is sent again"},
  {"products.zul.configTomlTemplatePath", kText, fixedDefault("configs/zul/config.toml"), kPlain,
   "template of the product's configuration file"},
};
// clang-format on
}  // namespace catalogue

// Every row, in catalogue order.
std::span<const SettingSpec> settingsTable();

// The row of a key (any case); nullptr for keys the table does not list.
const SettingSpec* findSetting(std::string_view key);

// The default of a row worked out now; nothing when the row has none.
std::optional<Value> defaultValue(const SettingSpec& setting);

// The names that switch a cloud on automatically when every one of them is set.
std::span<const std::string_view> azureAutoEnableNames();
// Seven names: four providers.aws keys and AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
// AWS_REGION.
std::span<const std::string_view> awsAutoEnableNames();

// True when the store has a value under each name, or an environment variable of exactly that
// name exists (also with empty text).
bool areAllVarsSet(std::span<const std::string_view> names);

namespace catalogue {

// ASCII only; std::tolower is not constexpr, and these helpers must run inside the consteval
// checks.
constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool sameKey(std::string_view a, std::string_view b) {
  // Keys of different length never match, so the loop can index both views alike.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The store compares keys in lower case, so two rows differing only in case would be one key.
consteval bool keysAreUnique() {
  // Compares every pair once, with j starting after i, which takes about n²/2 comparisons while
  // compiling.
  for (std::size_t i = 0; i < std::size(kSettingRows); ++i) {
    for (std::size_t j = i + 1; j < std::size(kSettingRows); ++j) {
      if (sameKey(kSettingRows[i].key, kSettingRows[j].key)) return false;
    }
  }
  return true;
}
static_assert(keysAreUnique(), "a key appears twice in the settings table");

// Evaluated while compiling: a throw here stops the build at the key that is wrong.
consteval std::string_view tableKey(std::string_view name, SettingType type) {
  for (const auto& row : kSettingRows) {
    // Matches with exact case, unlike sameKey, so a constant must spell its key as the row does.
    if (row.key != name) continue;
    // A throw reached in a consteval call keeps it from being a constant expression, which is a
    // compile error pointing here.
    if (row.type != type) throw "the settings table gives this key another type";
    // Returns the row's own view, which points at the table's literal for the life of the program.
    return row.key;
  }
  throw "the settings table has no such key";
}

}  // namespace catalogue

// A key of the table. Made only while compiling, and only for a key the table lists with that
// type; the getters of settings.h take nothing else.
class SettingKey {
 public:
  // The key as spelt in the table; lookups lower-case it.
  constexpr std::string_view name() const { return name_; }

 protected:
  // Protected and consteval: only a Key<T> builds one, and only while compiling, so tableKey's
  // check runs for every constant.
  consteval SettingKey(std::string_view name, SettingType type)
      : name_(catalogue::tableKey(name, type)) {}

 private:
  std::string_view name_;
};

// The type parameter makes IntKey, BoolKey and ListKey distinct types, so getInt, getBool and
// getStringList accept only their own; getString, getDuration, isSet and set take the base
// SettingKey and accept any key, and set stores whatever type it is given.
template <SettingType T>
class Key : public SettingKey {
 public:
  // explicit and consteval, so neither a bare string nor a string known only at run time becomes a
  // key.
  consteval explicit Key(std::string_view name) : SettingKey(name, T) {}
};

using TextKey = Key<SettingType::kText>;
using IntKey = Key<SettingType::kInt>;
using BoolKey = Key<SettingType::kBool>;
using ListKey = Key<SettingType::kList>;

namespace keys {

// clang-format off
inline constexpr TextKey kConfigDir{"config.dir"};
// No default: reads as "" until the file, the environment or set gives it a value.
inline constexpr TextKey kLogsDir{"logs.dir"};
// Fixed default "1000", in megabytes.
inline constexpr IntKey kLogsMaxSize{"logs.maxSize"};
// Fixed default "15".
inline constexpr IntKey kLogsMaxBackups{"logs.maxBackups"};
// Fixed default "60", in days.
inline constexpr IntKey kLogsMaxAge{"logs.maxAge"};
// Fixed default "true", converted to a boolean.
inline constexpr BoolKey kLogsCompress{"logs.compress"};
// Computed default: 443 when TLS is on, else 80.
inline constexpr IntKey kConnectionPort{"connection.port"};
// Non-empty text in this key or in kTlsKeyFile makes isTLSEnabled true, and with it the computed
// default of connection.port.
inline constexpr TextKey kTlsCertFile{"tls.certFile"};
inline constexpr TextKey kTlsKeyFile{"tls.keyFile"};
inline constexpr BoolKey kDevelopmentCorsEnabled{"development.cors.enabled"};
// No default; reads as "" when nothing gives it a value.
inline constexpr TextKey kDbConnectionDrivername{"db.connection.drivername"};
inline constexpr TextKey kDbConnectionHost{"db.connection.host"};
// An integer key without a default, so getInt reads 0 until it is set.
inline constexpr IntKey kDbConnectionPort{"db.connection.port"};
// Marked secret in its row, as are dbname and password.
inline constexpr TextKey kDbConnectionUser{"db.connection.user"};
inline constexpr TextKey kDbConnectionDbname{"db.connection.dbname"};
inline constexpr TextKey kDbConnectionSslmode{"db.connection.sslmode"};
inline constexpr TextKey kDbConnectionPassword{"db.connection.password"};
inline constexpr TextKey kRedisConnectionProtocol{"redis.connection.protocol"};
inline constexpr TextKey kRedisConnectionAddress{"redis.connection.address"};
// Marked secret, like the other passwords.
inline constexpr TextKey kRedisConnectionPassword{"redis.connection.password"};
inline constexpr BoolKey kRedisConnectionTls{"redis.connection.tls"};
// Defaults to the environment variable http_proxy.
inline constexpr TextKey kProxyHttp{"proxy.http"};
inline constexpr TextKey kProxyHttps{"proxy.https"};
inline constexpr TextKey kProxyNoProxy{"proxy.noProxy"};
// Computed from both proxy keys and both proxy variables.
inline constexpr BoolKey kProxyEnabled{"proxy.enabled"};
inline constexpr TextKey kSshPublicKey{"ssh.publicKey"};
inline constexpr TextKey kSshPrivateKey{"ssh.privateKey"};
// Secret, with no default, so it reads as "" when nothing gives it a value.
inline constexpr TextKey kAuthTokenSecret{"auth.token.secret"};
// Fixed default "localhost".
inline constexpr TextKey kStatsBoardHost{"stats.board.host"};
// Fixed default "/usr/bin/packer".
inline constexpr TextKey kPackerPath{"packer.path"};
inline constexpr BoolKey kPackerUsePublicIP{"packer.usePublicIP"};
// Fixed default "1", in hours.
inline constexpr IntKey kPackerBuildTimeoutHours{"packer.buildTimeoutHours"};
// Fixed default "/usr/bin/terraform".
inline constexpr TextKey kTerraformPath{"terraform.path"};
inline constexpr BoolKey kTerraformUsePublicIP{"terraform.usePublicIP"};
inline constexpr BoolKey kBackendConnectionsUsePublicIP{"backend.connections.usePublicIP"};
inline constexpr BoolKey kWebclientUsePublicIP{"webclient.usePublicIP"};
inline constexpr TextKey kBackendBaseURL{"backend.baseURL"};
// Fixed default "false", converted to a boolean.
inline constexpr BoolKey kAuthLdapEnabled{"auth.ldap.enabled"};
inline constexpr TextKey kAuthLdapHost{"auth.ldap.host"};
inline constexpr IntKey kAuthLdapPort{"auth.ldap.port"};
inline constexpr TextKey kAuthLdapBaseDN{"auth.ldap.baseDN"};
inline constexpr TextKey kAuthLdapBaseDNGroup{"auth.ldap.baseDNGroup"};
inline constexpr TextKey kAuthLdapBindDN{"auth.ldap.bindDN"};
inline constexpr TextKey kAuthLdapBindPassword{"auth.ldap.bindPassword"};
inline constexpr TextKey kAuthLdapAdminsGroup{"auth.ldap.adminsGroup"};
inline constexpr TextKey kAuthLdapUsersGroup{"auth.ldap.usersGroup"};
inline constexpr BoolKey kAuthLdapImplicitGrant{"auth.ldap.implicitGrant"};
// Fixed default "none".
inline constexpr TextKey kAuthLdapSecurity{"auth.ldap.security"};
inline constexpr TextKey kAuthLdapCaFile{"auth.ldap.caFile"};
inline constexpr BoolKey kAuthActiveDirectoryEnabled{"auth.activeDirectory.enabled"};
inline constexpr TextKey kAuthActiveDirectoryServer{"auth.activeDirectory.server"};
// Fixed default "389".
inline constexpr IntKey kAuthActiveDirectoryPort{"auth.activeDirectory.port"};
inline constexpr TextKey kAuthActiveDirectoryBaseDN{"auth.activeDirectory.baseDN"};
// Fixed default "tls", unlike the "none" of auth.ldap.security.
inline constexpr TextKey kAuthActiveDirectorySecurity{"auth.activeDirectory.security"};
// Fixed default "objectGUID".
inline constexpr TextKey kAuthActiveDirectoryObjectGUIDAttr{"auth.activeDirectory.objectGUIDAttr"};
inline constexpr TextKey kAuthActiveDirectoryDisplayNameAttr{"auth.activeDirectory.displayNameAttr"};
inline constexpr TextKey kAuthActiveDirectoryAdministratorsGroup{"auth.activeDirectory.administratorsGroup"};
inline constexpr TextKey kAuthActiveDirectoryUsersGroup{"auth.activeDirectory.usersGroup"};
inline constexpr BoolKey kAuthActiveDirectoryImplicitGrant{"auth.activeDirectory.implicitGrant"};
inline constexpr BoolKey kAuthAwsCognitoEnabled{"auth.awsCognito.enabled"};
inline constexpr TextKey kAuthAwsCognitoUserPoolId{"auth.awsCognito.userPoolId"};
inline constexpr TextKey kAuthAwsCognitoUserPoolWebClientId{"auth.awsCognito.userPoolWebClientId"};
inline constexpr TextKey kAuthAwsCognitoDomain{"auth.awsCognito.domain"};
inline constexpr TextKey kAuthAwsCognitoRedirectSignIn{"auth.awsCognito.redirectSignIn"};
inline constexpr TextKey kAuthAwsCognitoRedirectSignOut{"auth.awsCognito.redirectSignOut"};
inline constexpr TextKey kAuthAwsCognitoUsersGroup{"auth.awsCognito.usersGroup"};
inline constexpr TextKey kAuthAwsCognitoAdminsGroup{"auth.awsCognito.adminsGroup"};
inline constexpr BoolKey kAuthAwsCognitoImplicitGrant{"auth.awsCognito.implicitGrant"};
inline constexpr BoolKey kAuthAzureADEnabled{"auth.azureAD.enabled"};
// Computed default: the value of auth.azureAD.enabled.
inline constexpr BoolKey kAuthAzureADUseAADLoginExtension{"auth.azureAD.useAADLoginExtension"};
// Computed default: true when all eleven names of azureAutoEnableNames are set.
inline constexpr BoolKey kProvidersAzureEnabled{"providers.azure.enabled"};
inline constexpr TextKey kProvidersAzureAdminRoleId{"providers.azure.adminRoleId"};
inline constexpr TextKey kProvidersAzureEnterpriseApplicationObjectId{"providers.azure.enterpriseApplicationObjectId"};
inline constexpr TextKey kProvidersAzureLocation{"providers.azure.location"};
inline constexpr TextKey kProvidersAzureRg{"providers.azure.rg"};
inline constexpr TextKey kProvidersAzureSg{"providers.azure.sg"};
inline constexpr TextKey kProvidersAzureVnet{"providers.azure.vnet"};
// Computed default: the value of providers.azure.rg.
inline constexpr TextKey kProvidersAzureVnetrg{"providers.azure.vnetrg"};
inline constexpr TextKey kProvidersAzureSubnet{"providers.azure.subnet"};
inline constexpr TextKey kProvidersAzureAuthority{"providers.azure.authority"};
// Together with its AWS counterpart it feeds isPublicIpEnabled.
inline constexpr BoolKey kProvidersAzurePublicIpEnabled{"providers.azure.publicIpEnabled"};
// Fixed default "Standard_DS2_v2".
inline constexpr TextKey kProvidersAzurePackerInstanceType{"providers.azure.packerInstanceType"};
// Computed default: true when all seven names of awsAutoEnableNames are set.
inline constexpr BoolKey kProvidersAwsEnabled{"providers.aws.enabled"};
inline constexpr TextKey kProvidersAwsOwner{"providers.aws.owner"};
inline constexpr TextKey kProvidersAwsVpcId{"providers.aws.vpcId"};
inline constexpr TextKey kProvidersAwsSgId{"providers.aws.sgId"};
inline constexpr TextKey kProvidersAwsSubnetId{"providers.aws.subnetId"};
inline constexpr BoolKey kProvidersAwsPublicIpEnabled{"providers.aws.publicIpEnabled"};
// Fixed default "m5.large".
inline constexpr TextKey kProvidersAwsPackerInstanceType{"providers.aws.packerInstanceType"};
inline constexpr BoolKey kMailingEnabled{"mailing.enabled"};
inline constexpr TextKey kMailingServer{"mailing.server"};
inline constexpr TextKey kMailingUsername{"mailing.username"};
// Marked secret, as is kMailingUsername.
inline constexpr TextKey kMailingPassword{"mailing.password"};
inline constexpr TextKey kMailingFromAddress{"mailing.fromAddress"};
// Fixed default "Corvik".
inline constexpr TextKey kMailingFromName{"mailing.fromName"};
// The only list key of the table; it has no default, so getStringList gives an empty vector until
// it is set.
inline constexpr ListKey kMailingRecipients{"mailing.recipients"};
// Fixed default "24", in hours.
inline constexpr IntKey kMailingOffsetHours{"mailing.offsetHours"};
// Fixed default "configs/zul/config.toml".
inline constexpr TextKey kProductsZulConfigTomlTemplatePath{"products.zul.configTomlTemplatePath"};
// clang-format on

}  // namespace keys
}  // namespace corvik::config
