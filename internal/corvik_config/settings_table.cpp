#include "internal/corvik_config/settings_table.h"

#include <cstdlib>

#include "internal/corvik_config/settings.h"
#include "internal/corvik_config/store.h"

namespace corvik::config {
namespace {

std::string envText(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

constexpr std::string_view kAzureNames[] = {
    "providers.azure.adminRoleId", "providers.azure.enterpriseApplicationObjectId",
    "providers.azure.location",    "providers.azure.rg",
    "providers.azure.sg",          "providers.azure.vnet",
    "providers.azure.vnetrg",      "AZURE_SUBSCRIPTION_ID",
    "AZURE_TENANT_ID",             "AZURE_CLIENT_ID",
    "AZURE_CLIENT_SECRET",
};

constexpr std::string_view kAwsNames[] = {
    "providers.aws.owner",    "providers.aws.sgId", "providers.aws.subnetId",
    "providers.aws.vpcId",    "AWS_ACCESS_KEY_ID",  "AWS_SECRET_ACCESS_KEY",
    "AWS_REGION",
};

using enum SettingType;
constexpr Secret kSecret = Secret::kYes;
constexpr Secret kPlain = Secret::kNo;

// clang-format off
const SettingSpec kSettings[] = {
  {"config.dir", kText, fixedDefault("./"), kPlain, "directory of the configuration file"},
  {"logs.dir", kText, noDefault(), kPlain, "directory of corvik.log and the external programs' output"},
  {"logs.maxSize", kInt, fixedDefault("1000"), kPlain, "megabytes before the log file rotates"},
  {"logs.maxBackups", kInt, fixedDefault("15"), kPlain, "rotated log files kept"},
  {"logs.maxAge", kInt, fixedDefault("60"), kPlain, "days a rotated log file is kept"},
  {"logs.compress", kBool, fixedDefault("true"), kPlain, "gzip rotated log files"},
  {"connection.port", kInt,
   computedDefault([] { return Value(isTLSEnabled() ? kHTTPSPort : kHTTPPort); }, "443 with TLS, else 80"),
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
  {"proxy.http", kText, computedDefault([] { return Value(envText("http_proxy")); }, "the environment variable http_proxy"),
   kPlain, "HTTP proxy"},
  {"proxy.https", kText, computedDefault([] { return Value(envText("https_proxy")); }, "the environment variable https_proxy"),
   kPlain, "HTTPS proxy"},
  {"proxy.noProxy", kText, computedDefault([] { return Value(envText("no_proxy")); }, "the environment variable no_proxy"),
   kPlain, "hosts reached without the proxy, comma-separated"},
  {"proxy.enabled", kBool,
   computedDefault([] {
     return Value(!getString("proxy.http").empty() || !getString("proxy.https").empty() ||
                  !envText("http_proxy").empty() || !envText("https_proxy").empty());
   }, "true when proxy.http, proxy.https, http_proxy or https_proxy is non-empty"),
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
   computedDefault([] { return Value(getBool("auth.azureAD.enabled")); }, "the value of auth.azureAD.enabled"),
   kPlain, "machines get the Azure AD login extension"},
  {"providers.azure.enabled", kBool,
   computedDefault([] { return Value(areAllVarsSet(kAzureNames)); }, "true when all eleven Azure names are set"),
   kPlain, "use Azure"},
  {"providers.azure.adminRoleId", kText, noDefault(), kPlain, "Azure role of administrators"},
  {"providers.azure.enterpriseApplicationObjectId", kText, noDefault(), kPlain, "Azure enterprise application"},
  {"providers.azure.location", kText, noDefault(), kPlain, "Azure location"},
  {"providers.azure.rg", kText, noDefault(), kPlain, "Azure resource group"},
  {"providers.azure.sg", kText, noDefault(), kPlain, "Azure security group"},
  {"providers.azure.vnet", kText, noDefault(), kPlain, "Azure virtual network"},
  {"providers.azure.vnetrg", kText,
   computedDefault([] { return Value(getString("providers.azure.rg")); }, "the value of providers.azure.rg"),
   kPlain, "resource group of the Azure virtual network"},
  {"providers.azure.subnet", kText, noDefault(), kPlain, "Azure subnet"},
  {"providers.azure.authority", kText, noDefault(), kPlain, "Azure AD authority address"},
  {"providers.azure.publicIpEnabled", kBool, fixedDefault("false"), kPlain, "Azure machines get public addresses"},
  {"providers.azure.packerInstanceType", kText, fixedDefault("Standard_DS2_v2"), kPlain, "Azure size of image builds"},
  {"providers.aws.enabled", kBool,
   computedDefault([] { return Value(areAllVarsSet(kAwsNames)); }, "true when all seven AWS names are set"),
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

}  // namespace

std::span<const SettingSpec> settingsTable() { return kSettings; }

const SettingSpec* findSetting(std::string_view key) {
  std::string k = store::lowerKey(key);
  for (const auto& setting : kSettings) {
    if (store::lowerKey(setting.key) == k) return &setting;
  }
  return nullptr;
}

std::optional<Value> defaultValue(const SettingSpec& setting) {
  switch (setting.defaultRule.kind) {
    case DefaultRule::Kind::kNone: return std::nullopt;
    case DefaultRule::Kind::kComputed: return setting.defaultRule.compute();
    case DefaultRule::Kind::kFixed: {
      Value text(setting.defaultRule.text);
      switch (setting.type) {
        case SettingType::kText: return text;
        case SettingType::kInt: return Value(text.toInt());
        case SettingType::kBool: return Value(text.toBool());
        case SettingType::kList: {
          Value::List list;
          for (auto& item : text.toTextList()) list.emplace_back(std::move(item));
          return Value(std::move(list));
        }
      }
    }
  }
  return std::nullopt;
}

std::span<const std::string_view> azureAutoEnableNames() { return kAzureNames; }
std::span<const std::string_view> awsAutoEnableNames() { return kAwsNames; }

bool areAllVarsSet(std::span<const std::string_view> names) {
  for (auto name : names) {
    if (isSet(name)) continue;
    if (getenv(std::string(name).c_str()) != nullptr) continue;
    return false;
  }
  return true;
}

}  // namespace corvik::config
