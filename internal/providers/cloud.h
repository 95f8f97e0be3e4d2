#pragma once
// The two clouds and the per-cloud facts several parts need. A cloud is named by its identifier
// text, compared byte for byte: "AWS" names no cloud.

#include <string>

#include "internal/corvik_errors/result.h"

namespace corvik::providers {

struct CloudProvider {
  std::string Id;
};

inline const CloudProvider awsProvider{"aws"};
inline const CloudProvider azureProvider{"azure"};

// The login user on the cloud's machines: "ubuntu" on AWS, "corvik" on Azure.
Result<std::string> VmUsername(const std::string& cloud);
// The product configuration file on the cloud's machines.
Result<std::string> VmConfigTomlPath(const std::string& cloud);
// The instance type of image builds, from the cloud's setting.
Result<std::string> PackerInstanceType(const std::string& cloud);

}  // namespace corvik::providers
