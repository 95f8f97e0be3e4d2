#include "internal/providers/packer/build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/corvik_logs/log.h"
#include "internal/providers/packer/templates.h"
#include "internal/utils/exec.h"
#include "internal/utils/fs.h"

namespace corvik::packer {
namespace {

constexpr size_t kMinExpectedCloudIdLinePartsCount = 6;
constexpr size_t kCloudIdPartsIndex = 5;
constexpr size_t kMinExpectedCloudIdPartsCountAws = 2;
constexpr size_t kCloudIdAwsIndex = 1;
constexpr size_t kMaxLogLine = 64 * 1024;
constexpr const char* kArtifactMarker = ",artifact,0,id,";
constexpr const char* kMalformed = "cloud id in logs is malformed, was ";

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

std::string truncated(const std::string& v) {
  return v.substr(0, kMaxStorageVersionLength);
}

// A proxy URL that carries a password ("scheme://user:password@host").
bool hasPassword(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t at = url.find('@', start);
  if (at == std::string::npos) return false;
  return url.substr(start, at - start).find(':') != std::string::npos;
}

Result<std::string> instanceType(const std::string& cloud, const BuildOptions& o) {
  if (cloud == "azure") return o.azurePackerInstanceType;
  if (cloud == "aws") return o.awsPackerInstanceType;
  Error e("cannot get packer instance type for " + cloud, ErrorCode::kInvalidArgument);
  log::error().err(e).msg("Cannot get packer instance type");
  return e;
}

Result<std::vector<std::pair<std::string, std::string>>> productVars(const ImageToBuild& image) {
  if (image.product == "zul") {
    return std::vector<std::pair<std::string, std::string>>{
        {"zul_version", image.version}, {"zul_build_number", image.buildNumber}};
  }
  if (image.product == "brisel-3") {
    return std::vector<std::pair<std::string, std::string>>{{"brisel_3_version", image.version},
                                                            {"brisel_3_branch", image.branchName}};
  }
  if (image.product == "storage") {
    return std::vector<std::pair<std::string, std::string>>{
        {"storage_version", image.version},
        {"storage_version_truncated", truncated(image.version)},
        {"storage_web_version", image.webVersion},
        {"storage_web_version_truncated", truncated(image.webVersion)}};
  }
  return fail("unknown product " + image.product, ErrorCode::kInvalidArgument);
}

std::vector<std::pair<std::string, std::string>> cloudVars(const std::string& cloud,
                                                           const BuildOptions& o) {
  if (cloud == "aws") {
    return {{"vpc_id", o.awsVpc},
            {"source_ami_owners", kSourceAmiOwners},
            {"subnet_id", o.awsSubnet},
            {"security_group_id", o.awsSecurityGroup},
            {"ssh_interface", o.usePublicIP ? "public_ip" : "private_ip"}};
  }
  return {{"resource_group_name", o.azureResourceGroup},
          {"private_virtual_network_with_public_ip", o.usePublicIP ? "true" : "false"},
          {"virtual_network_name", o.azureVnetName},
          {"virtual_network_resource_group_name", o.azureVnetRg},
          {"virtual_network_subnet_name", o.azureSubnetName}};
}

}  // namespace

std::filesystem::path templateDir(const ImageToBuild& image) {
  return std::filesystem::path(kPackerAssetsDir) / "templates" / image.cloud / image.product;
}

Result<PackerCommand> getPackerArgs(const ImageToBuild& image, const BuildOptions& opts,
                                    int64_t imageVersion, const std::string& varFilePath) {
  auto type = instanceType(image.cloud, opts);
  if (!type.ok()) return type.error();
  auto product = productVars(image);
  if (!product.ok()) {
    log::error().err(product.error()).str("imageId", image.id).msg("Error building image");
    return product.error();
  }

  PackerCommand cmd;
  cmd.args = {"build", "-machine-readable"};
  auto var = [&](const std::string& name, const std::string& value) {
    cmd.args.push_back("-var");
    cmd.args.push_back(name + "=" + value);
  };
  nlohmann::json secret = nlohmann::json::object();
  auto proxyVar = [&](const std::string& name, const std::string& value) {
    if (hasPassword(value)) {
      secret[name] = value;
    } else {
      var(name, value);
    }
  };
  var("image_version", std::to_string(imageVersion));
  var("instance_type", *type);
  var("no_proxy", opts.noProxy);
  proxyVar("http_proxy", opts.httpProxy);
  proxyVar("https_proxy", opts.httpsProxy);
  for (const auto& [name, value] : *product) var(name, value);
  for (const auto& [name, value] : cloudVars(image.cloud, opts)) var(name, value);
  if (!secret.empty()) {
    cmd.args.push_back("-var-file=" + varFilePath);
    cmd.varFileJson = secret.dump();
  }
  cmd.args.push_back(image.product + ".json");
  return cmd;
}

Result<std::string> extractCloudIdFromSplitLogsLine(const std::string& artifactId,
                                                    const std::string& cloud) {
  Result<std::string> out = Error("");
  if (cloud == "aws") {
    auto parts = split(artifactId, ':');
    if (parts.size() >= kMinExpectedCloudIdPartsCountAws) return parts[kCloudIdAwsIndex];
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "," : "") + parts[i];
    out = Error(kMalformed + joined);
  } else if (cloud == "azure") {
    return artifactId;
  } else {
    out = Error(kMalformed + artifactId);
  }
  log::error().err(out.error()).msg("Error while scanning for cloud id");
  return out;
}

Result<std::string> readCloudIdFromLogs(const std::filesystem::path& logFile,
                                        const std::string& cloud) {
  std::ifstream in(logFile, std::ios::binary);
  if (!in) return fail("open " + logFile.string() + ": " + std::strerror(errno));
  auto failed = [](Error e) -> Result<std::string> {
    log::error().err(e).msg("Error while scanning for cloud id");
    return e;
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLogLine) return failed(Error("token too long"));
    if (line.find(kArtifactMarker) == std::string::npos) continue;
    auto parts = split(line, ',');
    if (parts.size() < kMinExpectedCloudIdLinePartsCount) return failed(Error(kMalformed + line));
    return extractCloudIdFromSplitLogsLine(parts[kCloudIdPartsIndex], cloud);
  }
  if (in.bad()) return failed(Error("read " + logFile.string() + " failed"));
  return failed(Error("cannot find cloud id in logs"));
}

Status ImageBuilder::build(const ImageToBuild& image) {
  const BuildOptions opts = options_();
  std::filesystem::path dir = templateDir(image);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::string logsDir =
      (std::filesystem::path(opts.logsDir) / image.cloud / "images" / image.id).string();
  // The secrets' file goes to the service's own temporary tree, not the tree that /logs/ serves
  // (a killed build would leave it there), and by its absolute path, as Packer runs elsewhere.
  std::error_code ec;
  const std::filesystem::path varDir =
      std::filesystem::absolute(std::filesystem::path(kPackerTmpDir) / image.id, ec);
  if (ec) {
    Error e("cannot make " + std::string(kPackerTmpDir) + " absolute: " + ec.message());
    log::error().err(e).str("imageId", image.id).msg("Error building image");
    return e;
  }
  const std::string varFile = (varDir / (".build-" + std::to_string(now) + ".vars.json")).string();
  auto cmd = getPackerArgs(image, opts, now, varFile);
  if (!cmd.ok()) return cmd.error();
  std::string logFile =
      "build-" + std::to_string(static_cast<int64_t>(std::time(nullptr))) + ".log";
  if (!cmd->varFileJson.empty()) {
    std::filesystem::create_directories(varDir, ec);
    Status st = utils::writePrivateFile(varFile, cmd->varFileJson);
    if (!st.ok()) {
      log::error().err(st.error()).str("imageId", image.id).msg("Error building image");
      return st;
    }
  }
  const int64_t hours = opts.buildTimeoutHours > 0 ? opts.buildTimeoutHours : 1;
  const auto timeout = opts.buildTimeoutUnit * hours;
  utils::ExecOperation op{
      .logsIdKey = "imageId",
      .logsIdValue = image.id,
      .logsOutDir = logsDir,
      .logsOutFileName = logFile,
      .timeout = timeout,
      .workingDir = dir.string(),
      .commandName = opts.packerPath,
      .arguments = cmd->args,
      .onInterrupted = [this, id = image.id] { (void)images_.failed(id); },
  };
  Status run = utils::execWithLiveLogs(op);
  if (!cmd->varFileJson.empty()) std::filesystem::remove(varFile);
  if (!run.ok()) return run;
  auto cloudId = readCloudIdFromLogs(std::filesystem::path(logsDir) / logFile, image.cloud);
  if (!cloudId.ok()) return cloudId.error();
  return images_.available(image.id, *cloudId);
}

}  // namespace corvik::packer
