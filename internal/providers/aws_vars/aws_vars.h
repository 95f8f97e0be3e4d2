#pragma once
// The AWS settings and environment values, read at the moment of each call and returned as they
// are (defaults and required keys belong to the settings validation).

#include <string>

namespace corvik::providers::aws_vars {

inline constexpr const char* kVmUsername = "ubuntu";

std::string AccessKeyId();      // AWS_ACCESS_KEY_ID
std::string SecretAccessKey();  // AWS_SECRET_ACCESS_KEY
std::string Location();         // AWS_REGION
// Endpoint overrides for tests and private clouds: the EC2 one first, then the general one.
std::string Ec2EndpointUrl();      // AWS_ENDPOINT_URL_EC2
std::string EndpointUrl();         // AWS_ENDPOINT_URL
// The user pools' own address (their key sets are published under it); only the Cognito one, as
// the general override points at the machines' API.
std::string CognitoEndpointUrl();  // AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER
std::string Owner();               // providers.aws.owner
std::string SecurityGroup();       // providers.aws.sgId
std::string Subnet();              // providers.aws.subnetId
std::string Vpc();                 // providers.aws.vpcId
std::string PackerInstanceType();  // providers.aws.packerInstanceType
// "public_ip" when packer.usePublicIP is true, else "private_ip".
std::string SshInterface();
// The product configuration file on an AWS machine.
const std::string& VmConfigTomlPath();

}  // namespace corvik::providers::aws_vars
