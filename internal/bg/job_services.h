#pragma once
// The real operations behind the jobs: the Terraform driver, the AWS and Azure operations, the
// SSH readiness wait, the product adapters and the image builder, put together from their option
// functions. Wiring builds one from the settings; the end-to-end tests build one against the
// stand-ins.

#include <functional>
#include <memory>
#include <string>

#include "internal/bg/maintenance_jobs.h"
#include "internal/bg/system_jobs.h"
#include "internal/cloud/ssh.h"
#include "internal/product/adapters.h"
#include "internal/providers/aws/aws.h"
#include "internal/providers/azure/azure.h"
#include "internal/providers/packer/build.h"
#include "internal/providers/terraform/driver.h"

namespace corvik::dao {
struct Daos;
class ImageDao;
}  // namespace corvik::dao
namespace corvik::product {
class ZulConfigSource;
}
namespace corvik::cloud {
class Dispatch;
}

namespace corvik::bg {

// Image builds record their outcome through the image store.
class ImageStatuses final : public packer::ImageStatusUpdater {
 public:
  explicit ImageStatuses(const dao::ImageDao& images) : images_(images) {}
  Status failed(const std::string& id) override;
  Status available(const std::string& id, const std::string& cloudId) override;

 private:
  const dao::ImageDao& images_;
};

struct JobServiceOptions {
  // Read at every operation, so that a changed setting takes effect without a restart.
  std::function<terraform::DriverOptions()> terraform;
  std::function<aws::AwsOptions()> aws;
  std::function<azure::AzureOptions()> azure;
  std::function<packer::BuildOptions()> packer;
  cloud::SshOptions ssh;
  product::AdapterOptions products;  // its `system` is replaced by the data-access settings
  // The Zul configuration template: the setting that names it (for messages) and its path.
  std::string zulConfigSetting;
  std::string zulConfigPath;
  // Whether that cloud ("aws" or "azure") gives its machines a public address.
  std::function<bool(const std::string& cloud)> publicIpEnabled;
};

// Owns the operations; it must outlive the worker pool and the periodic check that use them.
class JobServices {
 public:
  JobServices(const dao::Daos& daos, JobServiceOptions options);
  ~JobServices();
  JobServices(const JobServices&) = delete;
  JobServices& operator=(const JobServices&) = delete;

  // The system jobs' and the periodic check's operations.
  SystemJobOptions systemJobs() const;
  // The image operations of the maintenance jobs; the mail settings are left to the caller.
  MaintenanceOptions maintenance() const;

 private:
  JobServiceOptions options_;
  const dao::SystemSettings settings_;
  std::unique_ptr<product::ZulConfigSource> zulConfig_;
  std::unique_ptr<terraform::TerraformDriver> terraform_;
  std::unique_ptr<aws::AwsOperations> aws_;
  std::unique_ptr<azure::AzureOperations> azure_;
  std::unique_ptr<cloud::Dispatch> cloud_;
  std::unique_ptr<product::ExecRemoteShell> remoteShell_;
  std::unique_ptr<product::Adapters> products_;
  std::unique_ptr<ImageStatuses> imageStatuses_;
  std::unique_ptr<packer::ImageBuilder> imageBuilder_;
};

}  // namespace corvik::bg
