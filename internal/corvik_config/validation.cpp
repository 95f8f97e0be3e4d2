/*
 * Checks the configuration store against one of two profiles and collects every problem as a
 * readable text instead of stopping at the first one. Problems gathers the texts in the order the
 * checks run. validateApplicationConfig first stores defaults, then runs the switch, login, proxy,
 * TLS, provider, public-address and mailing checks, and also rewrites the no-proxy setting in the
 * store when a proxy is on. validateConfig picks the profile, logs each problem at error level and
 * turns a non-empty list into one kInvalidArgument failure. The backup profile only requires
 * connection keys and fills no defaults.
 */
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

using Keys = std::initializer_list<SettingKey>;
using Names = std::initializer_list<std::string_view>;

// Each helper appends zero or more texts to one list; varsSet and envVarsSet add one text per
// missing entry, so several can come from a single call.
class Problems {
 public:
  void add(std::string text) { list_.push_back(std::move(text)); }

  // "At least one of %s must be set" unless one of the switches is true.
  void atLeastOneTrue(std::initializer_list<BoolKey> keys) {
    // The names are joined only while every switch seen so far is false. The first true switch
    // returns before anything is added. Example: two false switches a and b give "At least one of
    // a, b must be set".
    std::string names;
    for (auto k : keys) {
      if (getBool(k)) return;
      if (!names.empty()) names += ", ";
      names += k.name();
    }
    add(fmt::format("At least one of {} must be set", names));
  }

  // "%s must be set" for each key without a value (an empty text is a value).
  void varsSet(Keys keys) {
    for (auto k : keys) {
      if (!isSet(k)) add(fmt::format("{} must be set", k.name()));
    }
  }

  // "%s must be set" for each environment variable that does not exist (empty text exists).
  void envVarsSet(Names names) {
    for (auto n : names) {
      // The name is copied into a std::string because getenv needs a NUL-terminated string and a
      // string_view need not end in one.
      if (getenv(std::string(n).c_str()) == nullptr) add(fmt::format("{} must be set", n));
    }
  }

  // "%s must be one of %s" unless the text is one of the options, compared exactly.
  void varInSet(TextKey key, Names options) {
    // The comparison is case-sensitive, so "TLS" fails against the option "tls". The message lists
    // every option, joined with ", ".
    std::string v = getString(key);
    std::string joined;
    for (auto o : options) {
      if (v == o) return;
      if (!joined.empty()) joined += ", ";
      joined += o;
    }
    add(fmt::format("{} must be one of {}", key.name(), joined));
  }

  // Moves the list out, so take belongs at the end of a run of checks.
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
};

// The single {} slot receives the name of the provider's public-IP switch.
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
    // A key that already has a value keeps it, even when the catalogue has a default for it.
    if (!store::lookup(key)) store::setValue(key, std::move(value));
  }
}

std::vector<std::string> validateApplicationConfig() {
  // Runs first so that every check below sees defaulted values, including the switches read by
  // getBool.
  applyDefaults();
  Problems p;

  p.atLeastOneTrue({keys::kAuthActiveDirectoryEnabled, keys::kAuthAwsCognitoEnabled,
                    keys::kAuthAzureADEnabled, keys::kAuthLdapEnabled});
  p.atLeastOneTrue({keys::kProvidersAzureEnabled, keys::kProvidersAwsEnabled});

  // The LDAP keys are required only while LDAP login is switched on; the security mode must also
  // be one of three exact texts.
  if (getBool(keys::kAuthLdapEnabled)) {
    p.varsSet({keys::kAuthLdapHost, keys::kAuthLdapPort, keys::kAuthLdapBaseDN,
               keys::kAuthLdapBaseDNGroup, keys::kAuthLdapBindDN, keys::kAuthLdapBindPassword,
               keys::kAuthLdapImplicitGrant, keys::kAuthLdapAdminsGroup,
               keys::kAuthLdapUsersGroup});
    p.varInSet(keys::kAuthLdapSecurity, {"none", "start_tls", "tls"});
  }

  // Unlike the required keys, an empty authority fails too: the login cannot work without it.
  if (getBool(keys::kAuthAzureADEnabled) && getString(keys::kProvidersAzureAuthority).empty()) {
    p.add(fmt::format("{} must be set", keys::kProvidersAzureAuthority.name()));
  }

  if (getBool(keys::kAuthAzureADUseAADLoginExtension) && getBool(keys::kProxyEnabled)) {
    p.add("Cannot use HTTP/HTTPS Proxy if AADLoginExtension is enabled");
  }

  if (getBool(keys::kProxyEnabled)) {
    std::string noProxy = getString(keys::kProxyNoProxy);
    if (!noProxy.empty()) noProxy += ",";
    noProxy += "127.0.0.1,localhost";
    log::info().msgf("Overriding no_proxy value, now it's no_proxy={}", noProxy);
    set(keys::kProxyNoProxy, std::string_view(noProxy));
  }

  if (getBool(keys::kAuthAwsCognitoEnabled)) {
    p.varsSet({keys::kAuthAwsCognitoUserPoolId, keys::kAuthAwsCognitoUserPoolWebClientId,
               keys::kAuthAwsCognitoDomain, keys::kAuthAwsCognitoRedirectSignIn,
               keys::kAuthAwsCognitoRedirectSignOut, keys::kAuthAwsCognitoUsersGroup,
               keys::kAuthAwsCognitoAdminsGroup, keys::kAuthAwsCognitoImplicitGrant});
  }

  if (getBool(keys::kAuthActiveDirectoryEnabled)) {
    p.varsSet({keys::kAuthActiveDirectoryServer, keys::kAuthActiveDirectoryPort,
               keys::kAuthActiveDirectoryBaseDN, keys::kAuthActiveDirectorySecurity,
               keys::kAuthActiveDirectoryObjectGUIDAttr, keys::kAuthActiveDirectoryDisplayNameAttr,
               keys::kAuthActiveDirectoryAdministratorsGroup, keys::kAuthActiveDirectoryUsersGroup,
               keys::kAuthActiveDirectoryImplicitGrant});
    p.varInSet(keys::kAuthActiveDirectorySecurity, {"none", "start_tls", "tls"});
  }

  // These keys are required whatever the switches say. Because an empty text counts as set, a
  // switch that is present but false passes here.
  p.varsSet({keys::kLogsDir,
             keys::kLogsMaxSize,
             keys::kLogsMaxBackups,
             keys::kLogsMaxAge,
             keys::kLogsCompress,
             keys::kRedisConnectionProtocol,
             keys::kRedisConnectionAddress,
             keys::kDbConnectionDrivername,
             keys::kDbConnectionHost,
             keys::kDbConnectionPort,
             keys::kDbConnectionUser,
             keys::kDbConnectionDbname,
             keys::kDbConnectionSslmode,
             keys::kDbConnectionPassword,
             keys::kConnectionPort,
             keys::kProxyEnabled,
             keys::kProxyHttp,
             keys::kProxyHttps,
             keys::kSshPublicKey,
             keys::kSshPrivateKey,
             keys::kAuthTokenSecret,
             keys::kStatsBoardHost,
             keys::kAuthActiveDirectoryEnabled,
             keys::kAuthAwsCognitoEnabled,
             keys::kAuthAzureADEnabled,
             keys::kAuthLdapEnabled,
             keys::kPackerPath,
             keys::kPackerUsePublicIP,
             keys::kTerraformPath,
             keys::kTerraformUsePublicIP,
             keys::kBackendConnectionsUsePublicIP,
             keys::kWebclientUsePublicIP,
             keys::kProvidersAwsPublicIpEnabled,
             keys::kAuthAzureADUseAADLoginExtension,
             keys::kMailingEnabled});

  // An empty key would make every session token forgeable; a short one is guessable.
  if (isSet(keys::kAuthTokenSecret)) {
    // kAuthTokenSecret is also in the required list above, so the isSet guard keeps a missing
    // secret from being reported twice. A present secret of 16 bytes only logs a warning and adds
    // no problem.
    size_t secretSize = getString(keys::kAuthTokenSecret).size();
    if (secretSize == 0) {
      p.add(fmt::format("{} must be set", keys::kAuthTokenSecret.name()));
    } else if (secretSize < 32) {
      log::warn().msgf("{} is shorter than 32 bytes; use a longer random secret",
                       keys::kAuthTokenSecret.name());
    }
  }

  // One message names both files whether one or both paths are empty.
  if (isTLSEnabled() &&
      (getString(keys::kTlsKeyFile).empty() || getString(keys::kTlsCertFile).empty())) {
    p.add(fmt::format("Both {} and {} must be set to use HTTPS", keys::kTlsCertFile.name(),
                      keys::kTlsKeyFile.name()));
  }

  // Read once here and reused by the public-address check below.
  bool azure = getBool(keys::kProvidersAzureEnabled);
  bool aws = getBool(keys::kProvidersAwsEnabled);
  if (azure) {
    // Only the variables' existence is checked, so an empty value passes.
    p.envVarsSet(
        {"AZURE_SUBSCRIPTION_ID", "AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET"});
    p.varsSet({keys::kProvidersAzureRg, keys::kProvidersAzureVnet, keys::kProvidersAzureVnetrg,
               keys::kProvidersAzureSg, keys::kProvidersAzureSubnet, keys::kProvidersAzureLocation,
               keys::kProvidersAzureEnterpriseApplicationObjectId, keys::kProvidersAzureAdminRoleId,
               keys::kProvidersAzurePublicIpEnabled, keys::kProvidersAzurePackerInstanceType});
  }
  if (aws) {
    p.envVarsSet({"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION"});
    p.varsSet({keys::kProvidersAwsOwner, keys::kProvidersAwsVpcId, keys::kProvidersAwsSgId,
               keys::kProvidersAwsSubnetId, keys::kProvidersAwsPublicIpEnabled,
               keys::kProvidersAwsPackerInstanceType});
  }

  // Gives one problem per enabled provider whose public IP provision is off. Example: AWS on, its
  // provision off, and packer using public IPs yields a single message naming the AWS switch.
  if (getBool(keys::kPackerUsePublicIP) || getBool(keys::kTerraformUsePublicIP) ||
      getBool(keys::kBackendConnectionsUsePublicIP) || getBool(keys::kWebclientUsePublicIP)) {
    if (azure && !getBool(keys::kProvidersAzurePublicIpEnabled)) {
      p.add(fmt::format(kPublicIpProblem, keys::kProvidersAzurePublicIpEnabled.name()));
    }
    if (aws && !getBool(keys::kProvidersAwsPublicIpEnabled)) {
      p.add(fmt::format(kPublicIpProblem, keys::kProvidersAwsPublicIpEnabled.name()));
    }
  }

  // The mailing keys, including the backend base URL, are required only while mailing is enabled.
  if (getBool(keys::kMailingEnabled)) {
    p.varsSet({keys::kBackendBaseURL, keys::kMailingServer, keys::kMailingPassword,
               keys::kMailingUsername, keys::kMailingFromAddress, keys::kMailingFromName,
               keys::kMailingRecipients, keys::kMailingOffsetHours});
  }

  return p.take();
}

// No applyDefaults here, so only values that came from the sources satisfy the checks.
std::vector<std::string> validateBackupConfig() {
  Problems p;
  p.varsSet({keys::kDbConnectionDrivername, keys::kDbConnectionHost, keys::kDbConnectionPort,
             keys::kDbConnectionUser, keys::kDbConnectionDbname, keys::kDbConnectionSslmode,
             keys::kDbConnectionPassword, keys::kRedisConnectionProtocol,
             keys::kRedisConnectionAddress, keys::kRedisConnectionTls});
  return p.take();
}

Status validateConfig(ConfigType type) {
  std::vector<std::string> problems;
  switch (type) {
    case ConfigType::kApplication: problems = validateApplicationConfig(); break;
    case ConfigType::kBackup: problems = validateBackupConfig(); break;
    // Reached only by a value outside the enum, for example one produced by a cast; such a profile
    // runs no checks and logs nothing.
    default:
      return fail(fmt::format("Unknown config type {}", static_cast<int>(type)),
                  ErrorCode::kInvalidArgument);
  }
  if (problems.empty()) return {};
  // Every problem is logged before the single summary failure is returned, so the caller sees one
  // error while the log holds the details.
  for (const auto& problem : problems) log::error().msg(problem);
  return fail("config is invalid", ErrorCode::kInvalidArgument);
}

}  // namespace corvik::config
