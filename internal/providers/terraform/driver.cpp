#include "internal/providers/terraform/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/corvik_logs/log.h"
#include "internal/formats/json_decode.h"
#include "internal/formats/proxy_url.h"
#include "internal/providers/cloud.h"
#include "internal/utils/exec.h"
#include "internal/utils/fs.h"

namespace corvik::terraform {
namespace {

namespace fs = std::filesystem;

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// A tag label or value inside a double-quoted literal: quotes and backslashes escaped, and line
// breaks written as escapes so that they cannot end the literal.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A proxy URL that carries credentials ("scheme://user[:password]@host").
bool hasUserInfo(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  return at != std::string::npos && at >= start;
}

std::string javaProxyOpts(const formats::HostPort& hp, const std::string& url,
                          const std::string& prefix) {
  if (url.empty()) return {};
  return fmt::format("-D{}.proxyHost={} -D{}.proxyPort={}", prefix, hp.host, prefix, hp.port);
}

Status terraformError(const std::string& text) {
  Error e(text, ErrorCode::kInvalidArgument);
  log::error().err(e).msg("Terraform error");
  return e;
}

Status writeNewFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(fmt::format("create {}: {}", path, strerror(errno)));
  ::fchmod(fd, mode);  // the creation mask may have narrowed it
  if (int err = utils::writeAll(fd, text); err != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(fmt::format("write {}: {}", path, strerror(err)));
  }
  if (::close(fd) != 0) {
    Error e(fmt::format("close {}: {}", path, strerror(errno)));
    ::unlink(path.c_str());
    return e;
  }
  return {};
}

std::string randomHex() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// The state file of `suffix`, in the system's state directory made private (states hold the
// machine's private key material).
Result<std::string> stateFile(const dao::SystemDO& system, const std::string& suffix) {
  auto file = system.GetTerraformStateFile(suffix);
  if (!file.ok()) return file;
  if (Status st = utils::createPrivateDir(fs::path(*file).parent_path().string()); !st.ok()) {
    system.LogError().err(st.error()).msg("Cannot protect the state directory");
    return st.error();
  }
  return file;
}

struct OutputJsonData {
  bool Sensitive = false;
  std::string DataType;
  std::string Value;
  static const formats::JsonFields<OutputJsonData>& jsonFields() {
    static const auto f = formats::JsonFields<OutputJsonData>()
                              .field("sensitive", &OutputJsonData::Sensitive)
                              .field("type", &OutputJsonData::DataType)
                              .field("value", &OutputJsonData::Value);
    return f;
  }
};

struct OutputJson {
  OutputJsonData CloudId;
  static const formats::JsonFields<OutputJson>& jsonFields() {
    static const auto f = formats::JsonFields<OutputJson>().field("cloud_id", &OutputJson::CloudId);
    return f;
  }
};

// A run with collected output, no time-out, no log file, in the service's working directory.
Result<std::string> runCollected(const dao::SystemDO& system, const std::string& program,
                                 const std::vector<std::string>& args) {
  system.LogDebug().msg(program + " " + joinArgs(args));
  std::string out;
  auto run = utils::runCombined(program, args, "", std::chrono::nanoseconds::zero(), &out);
  if (!run.ok()) {
    system.LogError().msg(trim(out));
    system.LogError().err(run.error()).msg("");
    return run.error();
  }
  std::string trimmed = trim(run->output);
  system.LogDebug().msg(trimmed);
  return trimmed;
}

bool isPublicIpEnabledFor(const std::string& cloud, const DriverOptions& o) {
  if (cloud == "aws") return o.awsPublicIpEnabled;
  if (cloud == "azure") return o.azurePublicIpEnabled;
  return false;
}

}  // namespace

std::string tfTags(const dao::SystemDO& system) {
  std::vector<std::string> entries;
  for (const auto& tag : system.Tags) {
    if (!tag.Value || tag.Value->empty()) continue;
    entries.push_back(quoted(tag.Label) + "=" + quoted(*tag.Value));
  }
  if (system.Cloud == "aws") entries.push_back(quoted("Name") + "=" + quoted(system.VMName()));
  std::string out = "{";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "}";
}

std::string javaNoProxyOpt(const std::string& noProxy) {
  if (noProxy.empty()) return {};
  std::string hosts;
  size_t start = 0;
  for (;;) {
    size_t comma = noProxy.find(',', start);
    if (!hosts.empty() || start > 0) hosts += '|';
    hosts += noProxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (comma == std::string::npos) break;
    start = noProxy.find_first_not_of(" \t\r\n\v\f", comma + 1);
    if (start == std::string::npos) start = noProxy.size();
  }
  return "-Dhttp.nonProxyHosts=" + hosts;
}

Result<std::string> javaProxyOptsFromProxyUrls(const std::string& noProxy,
                                               const std::string& httpProxy,
                                               const std::string& httpsProxy) {
  std::string parts[3] = {javaNoProxyOpt(noProxy)};
  const std::pair<const std::string*, const char*> urls[] = {{&httpProxy, "http"},
                                                             {&httpsProxy, "https"}};
  for (size_t i = 0; i < 2; ++i) {
    const std::string& url = *urls[i].first;
    if (url.empty()) continue;
    auto hp = formats::urlHostPort(url);
    if (!hp.ok()) return hp.error();
    parts[i + 1] = javaProxyOpts(*hp, url, urls[i].second);
  }
  return parts[0] + " " + parts[1] + " " + parts[2];
}

Result<std::string> getCloudTemplatesRoot(const std::string& cloud) {
  if (cloud == "aws") return std::string(kTemplatesAwsDir);
  if (cloud == "azure") return std::string(kTemplatesAzureDir);
  return terraformError("cannot find terraform template root for " + cloud).error();
}

Result<std::string> getProductTemplatesRoot(const std::string& product) {
  if (product == dao::ProductZUL) return std::string(kTemplatesZulDir);
  if (product == dao::ProductBRISEL3) return std::string(kTemplatesBRISEL3Dir);
  if (product == dao::ProductBRISELStorage) return std::string(kTemplatesBRISELStorageDir);
  return terraformError("cannot find terraform template root for " + product).error();
}

Result<std::string> getProductStateSuffix(const std::string& product) {
  if (product == dao::ProductZUL || product == dao::ProductBRISEL3 ||
      product == dao::ProductBRISELStorage) {
    return product;
  }
  return terraformError("cannot find terraform state file suffix for " + product).error();
}

std::string extractCloudId(const std::string& value, const std::string& cloud) {
  if (cloud != "azure") return value;
  size_t slash = value.rfind('/');
  return slash == std::string::npos ? value : value.substr(slash + 1);
}

Result<TfCommand> tfArgs(const TfOperation& op, const dao::SystemDO& system, const DriverOptions& o,
                         const std::string& secretsFile) {
  auto state = stateFile(system, op.stateSuffix);
  if (!state.ok()) return state.error();
  auto privateKey = system.ReadOnlyPrivateKeyFile(o.system);
  if (!privateKey.ok()) return privateKey.error();
  auto vmUser = providers::VmUsername(system.Cloud);
  if (!vmUser.ok()) return vmUser.error();
  auto httpProxy = formats::canonicalUrl(o.httpProxy);
  auto httpsProxy = httpProxy.ok() ? formats::canonicalUrl(o.httpsProxy) : httpProxy;
  if (!httpsProxy.ok()) {
    system.LogError().err(httpsProxy.error()).msg("Cannot parse URL");
    return httpsProxy.error();
  }
  auto javaOpts = javaProxyOptsFromProxyUrls(o.noProxy, *httpProxy, *httpsProxy);
  if (!javaOpts.ok()) {
    system.LogError().err(javaOpts.error()).msg("Cannot parse URL");
    return javaOpts.error();
  }
  auto configToml = system.TmpConfigTomlPath("provisioning");
  if (!configToml.ok()) return configToml.error();

  TfCommand cmd;
  cmd.args = {op.operation, "-no-color", "-state=" + *state};
  auto var = [&](const std::string& name, const std::string& value) {
    cmd.args.push_back("-var");
    cmd.args.push_back(name + "=" + value);
  };
  auto proxyVar = [&](const std::string& name, const std::string& value) {
    if (hasUserInfo(value)) {
      cmd.secrets.emplace_back(name, value);
    } else {
      var(name, value);
    }
  };
  var("hostname", system.VMName());
  var("vm_size", system.InstanceTypeCloudIdentifier);
  var("product", system.Product);
  var("image_id", system.ImageCloudIdentifier.value);
  var("disk_size", std::to_string(system.DiskSizeGB));
  var("host", system.TerraformIpAddress.value_or(""));
  var("config_toml_path", *configToml);
  var("ssh_private_key_path", *privateKey);
  var("user_name", *vmUser);
  var("zul_username", system.Username.value);
  cmd.secrets.emplace_back("zul_password", system.Password.value);
  var("tags", tfTags(system));
  var("no_proxy", o.noProxy);
  proxyVar("http_proxy", *httpProxy);
  proxyVar("https_proxy", *httpsProxy);
  var("proxy_java_opts", *javaOpts);

  if (system.Cloud == "aws") {
    var("owner", o.awsOwner);
    var("sg_name", o.awsSgId);
    var("subnet_name", o.awsSubnetId);
    var("keypair_name", system.KeyPairName());
    var("public_ip_enabled", o.awsPublicIpEnabled ? "true" : "false");
  } else if (system.Cloud == "azure") {
    auto publicKey = system.ReadOnlyPublicKeyFile(o.system);
    if (!publicKey.ok()) return publicKey.error();
    var("ssh_public_key_path", *publicKey);
    var("principal_id", op.principalId);
    var("subscription_id", o.azureSubscriptionId);
    var("tenant_id", o.azureTenantId);
    var("client_id", o.azureClientId);
    cmd.secrets.emplace_back("client_secret", o.azureClientSecret);
    var("public_ip_id", op.publicIpId);
    var("rg_name", o.azureRg);
    var("subnet_id", o.azureSubnet);
    var("nsg_id", o.azureSg);
    var("location", o.azureLocation);
  } else {
    Error e("don't know tf cloud args for cloud " + system.Cloud, ErrorCode::kInvalidArgument);
    system.LogError().err(e).msg("Cannot get tf cloud args");
    return e;
  }
  cmd.args.push_back("-var-file=" + secretsFile);
  if (op.autoApprove) cmd.args.push_back("-auto-approve");
  return cmd;
}

Status TerraformDriver::tfExec(const TfOperation& op, const dao::SystemDO& system,
                               const DriverOptions& o) {
  auto tmp = system.TmpDirPath();
  if (!tmp.ok()) return tmp.error();
  if (Status st = utils::createPrivateDir(*tmp); !st.ok()) {
    system.LogError().err(st.error()).msg("Cannot create the system's temporary directory");
    return st;
  }
  std::string secretsFile =
      fmt::format("{}/tf-{}-{}-{}.json", *tmp, op.operation, op.stateSuffix, randomHex());
  auto cmd = tfArgs(op, system, o, secretsFile);
  if (!cmd.ok()) return cmd.error();
  nlohmann::json secrets = nlohmann::json::object();
  for (const auto& [name, value] : cmd->secrets) secrets[name] = value;
  std::string secretsText;
  try {
    secretsText = secrets.dump();
  } catch (const nlohmann::json::exception&) {
    // Not valid UTF-8; the value itself is never part of the failure.
    Error e("a secret variable is not valid UTF-8", ErrorCode::kInvalidArgument);
    system.LogError().err(e).msg("Cannot write the secrets file");
    return e;
  }
  if (Status st = writeNewFile(secretsFile, secretsText, 0600); !st.ok()) {
    system.LogError().err(st.error()).msg("Cannot write the secrets file");
    return st;
  }
  struct RemoveAfter {
    std::string path;
    ~RemoveAfter() { ::unlink(path.c_str()); }
  } removeAfter{secretsFile};

  auto logDir = system.GetSystemLogDir(o.system);
  if (!logDir.ok()) return logDir.error();
  utils::ExecOperation exec;
  exec.logsIdKey = "systemId";
  exec.logsIdValue = system.Id;
  exec.logsOutDir = *logDir;
  exec.logsOutFileName = op.operation + "-" + op.stateSuffix + "-out.log";
  exec.timeout = o.operationTimeout;
  exec.workingDir = op.templateRoot;
  exec.commandName = o.terraformPath;
  exec.arguments = std::move(cmd->args);
  return utils::execWithLiveLogs(exec);
}

Result<std::string> TerraformDriver::output(const std::string& principalId,
                                            const dao::SystemDO& system, const std::string& suffix,
                                            const std::string& name,
                                            const std::vector<std::string>& extraArgs) {
  DriverOptions o = options_();
  if (Status st = refresh(principalId, system, o); !st.ok()) {
    system.LogError().err(st.error()).msg("");
    return st.error();
  }
  auto state = stateFile(system, suffix);
  if (!state.ok()) return state.error();
  std::vector<std::string> args = {"output", "-no-color", "-state=" + *state};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  if (!name.empty()) args.push_back(name);
  return runCollected(system, o.terraformPath, args);
}

Status TerraformDriver::tfStateRm(const dao::SystemDO& system, const std::string& address,
                                  const DriverOptions& o) {
  auto state = stateFile(system, "provision");
  if (!state.ok()) return state.error();
  if (!fs::exists(*state)) {
    system.LogWarn().msg("No state file was found");
    return {};
  }
  auto run = runCollected(system, o.terraformPath, {"state", "rm", "-state=" + *state, address});
  if (!run.ok()) return run.error();
  return {};
}

Status TerraformDriver::refresh(const std::string& principalId, const dao::SystemDO& system,
                                const DriverOptions& o) {
  auto root = getCloudTemplatesRoot(system.Cloud);
  if (!root.ok()) return root.error();
  if (system.Cloud == "azure" && o.azurePublicIpEnabled) {
    Status st = tfExec({kTemplatesPipDir, "pip", "refresh", false, principalId, ""}, system, o);
    if (!st.ok()) return st;
  }
  return tfExec({*root, "provision", "refresh", false, principalId, ""}, system, o);
}

Status TerraformDriver::Refresh(const std::string& principalId, const dao::SystemDO& system) {
  return refresh(principalId, system, options_());
}

Status TerraformDriver::Apply(const std::string& principalId, dao::SystemDO& system) {
  DriverOptions o = options_();
  auto root = getCloudTemplatesRoot(system.Cloud);
  if (!root.ok()) return root.error();
  std::string publicIpId;
  if (system.Cloud == "azure" && o.azurePublicIpEnabled) {
    Status st = tfExec({kTemplatesPipDir, "pip", "apply", true, principalId, ""}, system, o);
    if (!st.ok()) return st;
    auto id = output(principalId, system, "pip", "pip_id");
    if (!id.ok()) return id.error();
    publicIpId = *id;
  }
  if (Status st = tfExec({*root, "provision", "apply", true, principalId, publicIpId}, system, o);
      !st.ok()) {
    return st;
  }
  if (Status st = refresh(principalId, system, o); !st.ok()) return st;
  // Only the system's own cloud decides: the other cloud's flag says nothing about this machine.
  if (isPublicIpEnabledFor(system.Cloud, o)) {
    auto ip = PublicIP(principalId, system);
    if (!ip.ok()) return ip.error();
    system.PublicIp = *ip;
  } else {
    system.PublicIp.reset();
  }
  auto privateIp = PrivateIP(principalId, system);
  if (!privateIp.ok()) return privateIp.error();
  system.PrivateIp = *privateIp;
  system.SetDefaultIpAddress(o.system);
  if (o.proxyEnabled) {
    Status st = tfExec({kTemplatesProxy, "proxy", "apply", true, principalId, ""}, system, o);
    if (!st.ok()) return st;
  }
  if (Status st = provisionProduct(principalId, system, o); !st.ok()) return st;
  if (system.SSHAuthMethod == kSSHAuthMethodAADLoginExtension) {
    return tfExec(
        {kTemplatesAADLoginExtensionDir, "aad_login_extension", "apply", true, principalId, ""},
        system, o);
  }
  return {};
}

Status TerraformDriver::provisionProduct(const std::string& principalId,
                                         const dao::SystemDO& system, const DriverOptions& o) {
  std::string provisioningDir;
  struct RemoveDir {
    const std::string& dir;
    ~RemoveDir() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } removeDir{provisioningDir};
  if (system.Product == dao::ProductZUL) {
    auto content = products_.configTomlTemplateContent();
    if (!content.ok()) return content.error();
    std::string text = *content;
    if (system.StorageSystem && !system.StorageSystem->empty()) {
      auto storage = products_.findSystem(*system.StorageSystem);
      if (!storage.ok()) return storage.error();
      if (storage->has_value()) {
        auto withStorage = products_.withStorageParams(text, **storage);
        if (!withStorage.ok()) return withStorage.error();
        text = *withStorage;
      } else {
        // Like a stopped storage system: the configuration goes without storage parameters.
        system.LogWarn()
            .str("storageSystemId", *system.StorageSystem)
            .msg("Linked storage system not found, provisioning without it");
      }
    }
    auto path = system.TmpConfigTomlPath("provisioning");
    if (!path.ok()) return path.error();
    std::string dir = fs::path(*path).parent_path().string();
    if (Status st = utils::createDirIfNotExists(dir); !st.ok()) return st;
    provisioningDir = dir;
    std::error_code ec;
    fs::remove(*path, ec);
    if (Status st = writeNewFile(*path, text, 0600); !st.ok()) {
      system.LogError().err(st.error()).msg("Cannot write config.toml locally before upload");
      return st;
    }
  }
  auto root = getProductTemplatesRoot(system.Product);
  if (!root.ok()) return root.error();
  auto suffix = getProductStateSuffix(system.Product);
  if (!suffix.ok()) return suffix.error();
  return tfExec({*root, *suffix, "apply", true, principalId, ""}, system, o);
}

Status TerraformDriver::Destroy(const std::string& principalId, const dao::SystemDO& system) {
  DriverOptions o = options_();
  if (system.SSHAuthMethod == kSSHAuthMethodAADLoginExtension) {
    if (Status st = tfStateRm(system, "azurerm_virtual_machine_extension.AADLoginForLinux", o);
        !st.ok()) {
      return st;
    }
  }
  auto root = getCloudTemplatesRoot(system.Cloud);
  if (!root.ok()) return root.error();
  if (Status st = tfExec({*root, "provision", "destroy", true, principalId, ""}, system, o);
      !st.ok()) {
    return st;
  }
  if (system.Cloud == "azure" && o.azurePublicIpEnabled) {
    return tfExec({kTemplatesPipDir, "pip", "destroy", true, principalId, ""}, system, o);
  }
  return {};
}

Result<std::string> TerraformDriver::PublicIP(const std::string& principalId,
                                              const dao::SystemDO& system) {
  if (system.Cloud == "azure") return output(principalId, system, "pip", "public_ip_address");
  if (system.Cloud == "aws") return output(principalId, system, "provision", "public_ip_address");
  Error e("don't know how to get public IP for cloud " + system.Cloud, ErrorCode::kInvalidArgument);
  system.LogError().err(e).msg("cannot get public IP");
  return e;
}

Result<std::string> TerraformDriver::PrivateIP(const std::string& principalId,
                                               const dao::SystemDO& system) {
  return output(principalId, system, "provision", "private_ip_address");
}

Result<std::string> TerraformDriver::CloudId(const std::string& principalId,
                                             const dao::SystemDO& system) {
  auto text = output(principalId, system, "provision", "", {"-json"});
  if (!text.ok()) return text.error();
  OutputJson doc;
  if (Status st = formats::decodeJson(*text, doc); !st.ok()) {
    system.LogError().err(st.error()).msg("Cannot parse tf output for cloud id");
    return st.error();
  }
  return extractCloudId(doc.CloudId.Value, system.Cloud);
}

}  // namespace corvik::terraform
