#pragma once
// The cloud operations of systems and images on AWS, over EC2: start, stop and resize an
// instance, read and store its state, find its identifier through Terraform, delete an image with
// its snapshots, and import and delete the system's key pair. Instances themselves are created
// and destroyed by Terraform.

#include <functional>

#include "internal/cloud/operations.h"
#include "internal/db/dao/instance_type.h"
#include "internal/providers/aws/ec2.h"
#include "internal/providers/terraform/driver.h"
#include "internal/timing/timings.h"

namespace corvik::aws {

// EC2 instance state codes.
inline constexpr int awsVMStatusPending = 0;
inline constexpr int awsVMStatusRunning = 16;
inline constexpr int awsVMStatusShuttingDown = 32;
inline constexpr int awsVMStatusTerminated = 48;
inline constexpr int awsVMStatusStopping = 64;
inline constexpr int awsVMStatusStopped = 80;

// Read at every operation (built in wiring from the environment and the settings).
struct AwsOptions {
  Ec2Options ec2;
  std::string owner;  // providers.aws.owner: the owner of the images to delete
  timing::CloudTimings timings;
};

// The whole code is compared: a code with high bits set is unknown (-1000, logged).
int32_t awsStatusCodeToVMStatusCode(int code, const dao::SystemDO& system);

class AwsOperations final : public cloud::CloudOperations {
 public:
  AwsOperations(std::function<AwsOptions()> options, const dao::SystemDao& systems,
                const dao::InstanceTypeDao& instanceTypes, terraform::Driver& terraform)
      : options_(std::move(options)),
        systems_(systems),
        instanceTypes_(instanceTypes),
        terraform_(terraform) {}

  Status StartSystem(const cloud::Deadline& ctx, dao::SystemDO& system) override;
  Status StopSystem(const cloud::Deadline& ctx, dao::SystemDO& system) override;
  Status ScaleSystem(const cloud::Deadline& ctx, dao::SystemDO& system) override;
  VmStatus SyncVMStatus(const cloud::Deadline& ctx, dao::SystemDO& system) override;
  Result<std::optional<std::string>> EnsureCloudId(dao::SystemDO& system) override;
  // The image's description is checked (exactly one image) before it is deregistered.
  Status DeleteImage(const cloud::Deadline& ctx, const dao::ImageDO& image) override;
  // Imports the system's public key as its key pair; an existing pair is success.
  Status ImportKeyPair(const dao::SystemDO& system);
  // A pair that does not exist is success.
  Status DeleteKeyPair(const dao::SystemDO& system);

 private:
  Result<Ec2Client> getClient(std::string_view idField, const std::string& id,
                              const AwsOptions& o) const;
  VmStatus vmStatus(const cloud::Deadline& ctx, dao::SystemDO& system, const AwsOptions& o);
  Error handleError(const cloud::Deadline& ctx, dao::SystemDO& system, Error e);
  // The instance waiters: polls DescribeInstances until every state is `want`.
  Status waitInstance(const Ec2Client& client, const cloud::Deadline& ctx, const std::string& id,
                      bool running, const AwsOptions& o) const;
  Status waitKeyPairExists(const Ec2Client& client, const std::string& name,
                           const AwsOptions& o) const;

  std::function<AwsOptions()> options_;
  const dao::SystemDao& systems_;
  const dao::InstanceTypeDao& instanceTypes_;
  terraform::Driver& terraform_;
};

}  // namespace corvik::aws
