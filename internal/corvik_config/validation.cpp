#include "internal/corvik_config/validation.h"

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "internal/corvik_config/settings_table.h"
#include "internal/corvik_config/store.h"
#include "internal/corvik_logs/log.h"

namespace corvik::config {
namespace {

using Keys = std::initializer_list<std::string_view>;

class Problems {
 public:
  void add(std::string text) { list_.push_back(std::move(text)); }

  // "At least one of %s must be set" unless one of the switches is true.
  void atLeastOneTrue(Keys keys) {
    for (auto k : keys) {
      if (getBool(k)) return;
    }
    add(fmt::format("At least one of {} must be set", join(keys)));
  }

  // "%s must be set" for each key without a value (an empty text is a value).
  void varsSet(Keys keys) {
    for (auto k : keys) {
      if (!isSet(k)) add(fmt::format("{} must be set", k));
    }
  }

  // "%s must be set" for each environment variable that does not exist (empty text exists).
  void envVarsSet(Keys names) {
    for (auto n : names) {
      if (getenv(std::string(n).c_str()) == nullptr) add(fmt::format("{} must be set", n));
    }
  }

  // "%s must be one of %s" unless the text is one of the options, compared exactly.
  void varInSet(std::string_view key, Keys options) {
    std::string v = getString(key);
    for (auto o : options) {
      if (v == o) return;
    }
    add(fmt::format("{} must be one of {}", key, join(options)));
  }

  std::vector<std::string> take() { return std::move(list_); }

 private:
  static std::string join(Keys keys) {
    std::string out;
    for (auto k : keys) {
      if (!out.empty()) out += ", ";
      out += k;
    }
    return out;
  }

  std::vector<std::string> list_;
};

constexpr std::string_view kPublicIpProblem =
    "At least one of the packer, terraform, backend or webclient is configured to use public IP "
    "address, however public IP address provision is not enabled by {}";

}  // namespace

void applyDefaults() {
  // Everything is worked out before anything is stored, so the defaults do not see each other.
  std::vector<std::pair<std::string_view, Value>> computed;
  for (const auto& setting : settingsTable()) {
    if (auto v = defaultValue(setting)) computed.emplace_back(setting.key, std::move(*v));
  }
  for (auto& [key, value] : computed) {
    if (!isSet(key)) store::setValue(key, std::move(value));
  }
}

std::vector<std::string> validateApplicationConfig() {
  applyDefaults();
  Problems p;

  p.atLeastOneTrue({"auth.activeDirectory.enabled", "auth.awsCognito.enabled", "auth.azureAD.enabled",
                    "auth.ldap.enabled"});
  p.atLeastOneTrue({"providers.azure.enabled", "providers.aws.enabled"});

  if (getBool("auth.ldap.enabled")) {
    p.varsSet({"auth.ldap.host", "auth.ldap.port", "auth.ldap.baseDN", "auth.ldap.baseDNGroup",
               "auth.ldap.bindDN", "auth.ldap.bindPassword", "auth.ldap.implicitGrant",
               "auth.ldap.adminsGroup", "auth.ldap.usersGroup"});
  }

  // Unlike the required keys, an empty authority fails too: the login cannot work without it.
  if (getBool("auth.azureAD.enabled") && getString("providers.azure.authority").empty()) {
    p.add("providers.azure.authority must be set");
  }

  if (getBool("auth.azureAD.useAADLoginExtension") && getBool("proxy.enabled")) {
    p.add("Cannot use HTTP/HTTPS Proxy if AADLoginExtension is enabled");
  }

  if (getBool("proxy.enabled")) {
    std::string noProxy = getString("proxy.noProxy");
    if (!noProxy.empty()) noProxy += ",";
    noProxy += "127.0.0.1,localhost";
    log::info().msgf("Overriding no_proxy value, now it's no_proxy={}", noProxy);
    set("proxy.noProxy", std::string_view(noProxy));
  }

  if (getBool("auth.awsCognito.enabled")) {
    p.varsSet({"auth.awsCognito.userPoolId", "auth.awsCognito.userPoolWebClientId",
               "auth.awsCognito.domain", "auth.awsCognito.redirectSignIn",
               "auth.awsCognito.redirectSignOut", "auth.awsCognito.usersGroup",
               "auth.awsCognito.adminsGroup", "auth.awsCognito.implicitGrant"});
  }

  if (getBool("auth.activeDirectory.enabled")) {
    p.varsSet({"auth.activeDirectory.server", "auth.activeDirectory.port",
               "auth.activeDirectory.baseDN", "auth.activeDirectory.security",
               "auth.activeDirectory.objectGUIDAttr", "auth.activeDirectory.displayNameAttr",
               "auth.activeDirectory.administratorsGroup", "auth.activeDirectory.usersGroup",
               "auth.activeDirectory.implicitGrant"});
    p.varInSet("auth.activeDirectory.security", {"none", "start_tls", "tls"});
  }

  p.varsSet({"logs.dir", "logs.maxSize", "logs.maxBackups", "logs.maxAge", "logs.compress",
             "redis.connection.protocol", "redis.connection.address", "db.connection.drivername",
             "db.connection.host", "db.connection.port", "db.connection.user",
             "db.connection.dbname", "db.connection.sslmode", "db.connection.password",
             "connection.port", "proxy.enabled", "proxy.http", "proxy.https", "ssh.publicKey",
             "ssh.privateKey", "auth.token.secret", "stats.board.host",
             "auth.activeDirectory.enabled", "auth.awsCognito.enabled", "auth.azureAD.enabled",
             "auth.ldap.enabled", "packer.path", "packer.usePublicIP", "terraform.path",
             "terraform.usePublicIP", "backend.connections.usePublicIP", "webclient.usePublicIP",
             "providers.aws.publicIpEnabled", "auth.azureAD.useAADLoginExtension",
             "mailing.enabled"});

  if (isTLSEnabled() && (getString("tls.keyFile").empty() || getString("tls.certFile").empty())) {
    p.add("Both tls.certFile and tls.keyFile must be set to use HTTPS");
  }

  bool azure = getBool("providers.azure.enabled");
  bool aws = getBool("providers.aws.enabled");
  if (azure) {
    p.envVarsSet({"AZURE_SUBSCRIPTION_ID", "AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET"});
    p.varsSet({"providers.azure.rg", "providers.azure.vnet", "providers.azure.vnetrg",
               "providers.azure.sg", "providers.azure.subnet", "providers.azure.location",
               "providers.azure.enterpriseApplicationObjectId", "providers.azure.adminRoleId",
               "providers.azure.publicIpEnabled", "providers.azure.packerInstanceType"});
  }
  if (aws) {
    p.envVarsSet({"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION"});
    p.varsSet({"providers.aws.owner", "providers.aws.vpcId", "providers.aws.sgId",
               "providers.aws.subnetId", "providers.aws.publicIpEnabled",
               "providers.aws.packerInstanceType"});
  }

  if (getBool("packer.usePublicIP") || getBool("terraform.usePublicIP") ||
      getBool("backend.connections.usePublicIP") || getBool("webclient.usePublicIP")) {
    if (azure && !getBool("providers.azure.publicIpEnabled")) {
      p.add(fmt::format(kPublicIpProblem, "providers.azure.publicIpEnabled"));
    }
    if (aws && !getBool("providers.aws.publicIpEnabled")) {
      p.add(fmt::format(kPublicIpProblem, "providers.aws.publicIpEnabled"));
    }
  }

  if (getBool("mailing.enabled")) {
    p.varsSet({"backend.baseURL", "mailing.server", "mailing.password", "mailing.username",
               "mailing.fromAddress", "mailing.fromName", "mailing.recipients",
               "mailing.offsetHours"});
  }

  return p.take();
}

std::vector<std::string> validateBackupConfig() {
  Problems p;
  p.varsSet({"db.connection.drivername", "db.connection.host", "db.connection.port",
             "db.connection.user", "db.connection.dbname", "db.connection.sslmode",
             "db.connection.password", "redis.connection.protocol", "redis.connection.address",
             "redis.connection.tls"});
  return p.take();
}

Status validateConfig(ConfigType type) {
  std::vector<std::string> problems;
  switch (type) {
    case ConfigType::kApplication: problems = validateApplicationConfig(); break;
    case ConfigType::kBackup: problems = validateBackupConfig(); break;
    default:
      return fail(fmt::format("Unknown config type {}", static_cast<int>(type)),
                  ErrorCode::kInvalidArgument);
  }
  if (problems.empty()) return {};
  for (const auto& problem : problems) log::error().msg(problem);
  return fail("config is invalid", ErrorCode::kInvalidArgument);
}

}  // namespace corvik::config
