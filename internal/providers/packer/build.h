#pragma once
// Image builds: Packer runs one of the embedded templates for an image, and the image's cloud
// identifier is read from Packer's machine-readable output.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/corvik_errors/result.h"

namespace corvik::packer {

// The image fields a build reads.
struct ImageToBuild {
  std::string id;
  std::string cloud;    // "aws" or "azure"
  std::string product;  // "zul", "brisel-3" or "storage"
  std::string version;
  std::string webVersion;
  std::string buildNumber;
  std::string branchName;  // empty when not set
};

// The settings a build reads; an unset setting is an empty value.
struct BuildOptions {
  std::string packerPath = "/usr/bin/packer";
  int64_t buildTimeoutHours = 1;                                      // <= 0 means the default
  std::chrono::nanoseconds buildTimeoutUnit = std::chrono::hours(1);  // tests shorten it
  bool usePublicIP = false;
  std::string logsDir;
  std::string noProxy, httpProxy, httpsProxy;
  // AWS network of the build machine.
  std::string awsVpc, awsSubnet, awsSecurityGroup;
  // Azure network of the build machine; the names are the last segments of the configured ids.
  std::string azureResourceGroup, azureVnetRg, azureVnetName, azureSubnetName;
  std::string awsPackerInstanceType, azurePackerInstanceType;
};

// Where a build's secrets file is kept while Packer runs, per image, below the working directory.
inline constexpr const char* kPackerTmpDir = "tmp/images";

// Publisher of the Ubuntu images the AWS templates select.
inline constexpr const char* kSourceAmiOwners = "099720109477";
inline constexpr size_t kMaxStorageVersionLength = 7;

struct PackerCommand {
  std::vector<std::string> args;
  // Variables whose values must not appear on a command line (a proxy URL with a password); when
  // not empty, `args` names `varFilePath` and the caller writes this JSON there with mode 0600.
  std::string varFileJson;
};

// The command line of a build, "build -machine-readable ... <product>.json". `imageVersion` is
// the build time in Unix seconds.
Result<PackerCommand> getPackerArgs(const ImageToBuild& image, const BuildOptions& opts,
                                    int64_t imageVersion, const std::string& varFilePath);

// The cloud identifier from the first artifact line of a build log.
Result<std::string> readCloudIdFromLogs(const std::filesystem::path& logFile,
                                        const std::string& cloud);
Result<std::string> extractCloudIdFromSplitLogsLine(const std::string& artifactId,
                                                    const std::string& cloud);

// What a build records about its image.
class ImageStatusUpdater {
 public:
  virtual ~ImageStatusUpdater() = default;
  virtual Status failed(const std::string& imageId) = 0;
  virtual Status available(const std::string& imageId, const std::string& cloudIdentifier) = 0;
};

// Builds one image and marks it available; a failure is returned unchanged (the caller marks the
// image failed). The options are read at each build.
class ImageBuilder {
 public:
  ImageBuilder(std::function<BuildOptions()> options, ImageStatusUpdater& images)
      : options_(std::move(options)), images_(images) {}
  Status build(const ImageToBuild& image);

 private:
  std::function<BuildOptions()> options_;
  ImageStatusUpdater& images_;
};

// Directory of the embedded templates of one cloud and product.
std::filesystem::path templateDir(const ImageToBuild& image);

}  // namespace corvik::packer
