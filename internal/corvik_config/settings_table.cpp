/*
 * Implements the table's computed defaults and its lookups. Each computed function reads the store
 * or the environment at the moment of the call. defaultValue turns a row's rule into a Value,
 * converting fixed text by the row's type. areAllVarsSet checks the cloud name lists first against
 * the store and then against the raw environment.
 */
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

// Seven table keys and four raw environment names, the eleven of providers.azure.enabled;
// kAwsNames holds four keys and three names.
constexpr std::string_view kAzureNames[] = {
    keys::kProvidersAzureAdminRoleId.name(),
    keys::kProvidersAzureEnterpriseApplicationObjectId.name(),
    keys::kProvidersAzureLocation.name(),
    keys::kProvidersAzureRg.name(),
    keys::kProvidersAzureSg.name(),
    keys::kProvidersAzureVnet.name(),
    keys::kProvidersAzureVnetrg.name(),
    "AZURE_SUBSCRIPTION_ID",
    "AZURE_TENANT_ID",
    "AZURE_CLIENT_ID",
    "AZURE_CLIENT_SECRET",
};

constexpr std::string_view kAwsNames[] = {
    keys::kProvidersAwsOwner.name(),
    keys::kProvidersAwsSgId.name(),
    keys::kProvidersAwsSubnetId.name(),
    keys::kProvidersAwsVpcId.name(),
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_REGION",
};

}  // namespace

namespace computed {

Value connectionPort() {
  return Value(isTLSEnabled() ? kHTTPSPort : kHTTPPort);
}
Value proxyHttp() {
  return Value(envText("http_proxy"));
}
Value proxyHttps() {
  return Value(envText("https_proxy"));
}
Value proxyNoProxy() {
  return Value(envText("no_proxy"));
}
Value proxyEnabled() {
  // Either the store or the raw variable counts, so an exported http_proxy alone makes this true.
  return Value(!getString(keys::kProxyHttp).empty() || !getString(keys::kProxyHttps).empty() ||
               !envText("http_proxy").empty() || !envText("https_proxy").empty());
}
Value useAADLoginExtension() {
  return Value(getBool(keys::kAuthAzureADEnabled));
}
Value azureEnabled() {
  return Value(areAllVarsSet(kAzureNames));
}
Value azureVnetrg() {
  // Follows whatever providers.azure.rg reads at the moment of the call; with rg unset it is empty
  // text.
  return Value(getString(keys::kProvidersAzureRg));
}
Value awsEnabled() {
  return Value(areAllVarsSet(kAwsNames));
}

}  // namespace computed

std::span<const SettingSpec> settingsTable() {
  return catalogue::kSettingRows;
}

const SettingSpec* findSetting(std::string_view key) {
  for (const auto& setting : catalogue::kSettingRows) {
    if (catalogue::sameKey(setting.key, key)) return &setting;
  }
  return nullptr;
}

std::optional<Value> defaultValue(const SettingSpec& setting) {
  switch (setting.defaultRule.kind) {
    case DefaultRule::Kind::kNone: return std::nullopt;
    case DefaultRule::Kind::kComputed: return setting.defaultRule.compute();
    case DefaultRule::Kind::kFixed: {
      // The fixed text goes through Value's conversions, so "1000" in an integer row gives 1000
      // and "true" in a boolean row gives true.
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

std::span<const std::string_view> azureAutoEnableNames() {
  return kAzureNames;
}
std::span<const std::string_view> awsAutoEnableNames() {
  return kAwsNames;
}

bool areAllVarsSet(std::span<const std::string_view> names) {
  for (auto name : names) {
    // For "AZURE_TENANT_ID" the store looks under azure_tenant_id and CORVIK_AZURE_TENANT_ID; the
    // getenv below takes the exact name and, unlike the store, counts a variable with empty text.
    if (store::lookup(name).has_value()) continue;
    if (getenv(std::string(name).c_str()) != nullptr) continue;
    return false;
  }
  return true;
}

}  // namespace corvik::config
