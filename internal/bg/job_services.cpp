/*
 * Builds the concrete operations that the background jobs call and hands them out as option
 * bundles. The constructor creates each operation in dependency order, passing it references to
 * those made before it, and keeps them all in unique_ptrs. systemJobs and maintenance wrap those
 * objects in lambdas that capture references to them, so the bundles are usable only while this
 * object lives. ImageStatuses forwards image build outcomes to the image data-access object.
 */
#include "internal/bg/job_services.h"

#include "internal/cloud/dispatch.h"
#include "internal/db/dao/daos.h"
#include "internal/product/config_source.h"

namespace corvik::bg {

Status ImageStatuses::failed(const std::string& id) { return images_.Failed(id); }
Status ImageStatuses::available(const std::string& id, const std::string& cloudId) {
  return images_.Available(id, cloudId);
}

namespace {

// An absent web version or branch name becomes empty text.
packer::ImageToBuild imageToBuild(const dao::ImageDO& i) {
  return {.id = i.Id,
          .cloud = i.Cloud,
          .product = i.Product,
          .version = i.Version,
          .webVersion = i.WebVersion.value_or(""),
          .buildNumber = i.BuildNumber,
          .branchName = i.BranchName.value_or("")};
}

}  // namespace

JobServices::JobServices(const dao::Daos& daos, JobServiceOptions options)
    : options_(std::move(options)), settings_(daos.system.settings()) {
  // Order matters here: the Terraform driver takes the Zul configuration source, the AWS
  // operations take the driver, and the dispatch takes both cloud operation objects, so each must
  // exist before the next line uses it.
  zulConfig_ = std::make_unique<product::ZulConfigSource>(options_.zulConfigSetting,
                                                          options_.zulConfigPath, daos.system);
  terraform_ = std::make_unique<terraform::TerraformDriver>(options_.terraform, *zulConfig_);
  aws_ = std::make_unique<aws::AwsOperations>(options_.aws, daos.system, daos.instanceType,
                                              *terraform_);
  azure_ = std::make_unique<azure::AzureOperations>(options_.azure, daos.system, daos.instanceType);
  cloud_ = std::make_unique<cloud::Dispatch>(*aws_, *azure_);
  remoteShell_ = std::make_unique<product::ExecRemoteShell>();
  product::AdapterOptions products = options_.products;
  // Replaces whatever system settings the options carried with the ones read from the data-access
  // layer at construction.
  products.system = settings_;
  products_ = std::make_unique<product::Adapters>(std::move(products), daos.system, daos.zulModels,
                                                  *remoteShell_);
  imageStatuses_ = std::make_unique<ImageStatuses>(daos.image);
  imageBuilder_ = std::make_unique<packer::ImageBuilder>(options_.packer, *imageStatuses_);
}

// Defined here, where the forward-declared member types are complete, so that the unique_ptr
// members can be destroyed.
JobServices::~JobServices() = default;

SystemJobOptions JobServices::systemJobs() const {
  SystemJobOptions o;
  o.terraform = terraform_.get();
  o.cloud = cloud_.get();
  o.product = products_.get();
  o.importKeyPair = [&a = *aws_](const dao::SystemDO& sys) { return a.ImportKeyPair(sys); };
  o.deleteKeyPair = [&a = *aws_](const dao::SystemDO& sys) { return a.DeleteKeyPair(sys); };
  o.deleteDisk = [&a = *azure_](const cloud::Deadline& d, const dao::SystemDO& sys) {
    return a.DeleteDisk(d, sys);
  };
  o.disassociateNetworkInterface = [&a = *azure_](const cloud::Deadline& d,
                                                  const dao::SystemDO& sys) {
    return a.DisassociateNetworkInterface(d, sys);
  };
  // Copies the settings and SSH options into the lambda rather than referring back to this object.
  o.waitForSshReady = [settings = settings_, ssh = options_.ssh](const dao::SystemDO& sys) {
    return cloud::WaitForSshReady(sys, settings, ssh);
  };
  o.publicIpEnabled = options_.publicIpEnabled;
  return o;
}

MaintenanceOptions JobServices::maintenance() const {
  MaintenanceOptions m;
  m.buildImage = [&b = *imageBuilder_](const dao::ImageDO& i) { return b.build(imageToBuild(i)); };
  m.deleteImage = [&c = *cloud_](const dao::ImageDO& i) {
    // Image deletion runs without a deadline.
    return c.DeleteImage(cloud::Deadline::none(), i);
  };
  return m;
}

}  // namespace corvik::bg
