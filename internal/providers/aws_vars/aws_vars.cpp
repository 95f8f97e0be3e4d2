/*
 * Each accessor reads its environment variable or setting afresh on every call, so a changed value
 * is seen without a restart; an unset variable reads as an empty string.
 */
#include "internal/providers/aws_vars/aws_vars.h"

#include <cstdlib>

#include <fmt/core.h>

#include "internal/corvik_config/settings.h"

namespace corvik::providers::aws_vars {

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

std::string AccessKeyId() {
  return env("AWS_ACCESS_KEY_ID");
}
std::string SecretAccessKey() {
  return env("AWS_SECRET_ACCESS_KEY");
}
std::string Location() {
  return env("AWS_REGION");
}
std::string Ec2EndpointUrl() {
  return env("AWS_ENDPOINT_URL_EC2");
}
std::string EndpointUrl() {
  return env("AWS_ENDPOINT_URL");
}
std::string CognitoEndpointUrl() {
  return env("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER");
}
std::string Owner() {
  // Settings are read through the configuration at each call, and no default is applied here.
  return config::getString(config::keys::kProvidersAwsOwner);
}
std::string SecurityGroup() {
  return config::getString(config::keys::kProvidersAwsSgId);
}
std::string Subnet() {
  return config::getString(config::keys::kProvidersAwsSubnetId);
}
std::string Vpc() {
  return config::getString(config::keys::kProvidersAwsVpcId);
}
std::string PackerInstanceType() {
  return config::getString(config::keys::kProvidersAwsPackerInstanceType);
}
std::string SshInterface() {
  return config::getBool(config::keys::kPackerUsePublicIP) ? "public_ip" : "private_ip";
}

const std::string& VmConfigTomlPath() {
  // Built once on first use; with kVmUsername "ubuntu" the path is
  // /home/ubuntu/zul-config/config.toml.
  static const std::string path = fmt::format("/home/{}/zul-config/config.toml", kVmUsername);
  return path;
}

}  // namespace corvik::providers::aws_vars
