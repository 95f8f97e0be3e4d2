#pragma once
// The jobs of a system's own lifecycle: provisioning (create, start) and the lifecycle jobs (stop,
// stop of a failed system's machine, reboot, product restart, fail, scale, destroy, configuration
// upload), with what they share: the end of every provisioning road, the handling of Terraform
// failures and the failure path.

#include <chrono>
#include <functional>
#include <string>

#include "internal/cloud/operations.h"
#include "internal/corvik_errors/result.h"
#include "internal/db/dao/system.h"
#include "work/job.h"

namespace corvik::terraform {
class Driver;
}
namespace corvik::product {
class ProductAdapter;
}

namespace corvik::bg {

struct Context;

// The machine, Terraform and product operations behind the system jobs and the periodic check;
// built once in wiring, stand-ins in tests. An operation left unset fails when it is needed.
struct SystemJobOptions {
  terraform::Driver* terraform = nullptr;
  cloud::CloudOperations* cloud = nullptr;  // dispatches by the record's cloud
  product::ProductAdapter* product = nullptr;
  // AWS key pairs and the Azure machine's disk and public address, which only one cloud has.
  std::function<Status(const dao::SystemDO&)> importKeyPair;
  std::function<Status(const dao::SystemDO&)> deleteKeyPair;
  std::function<Status(const cloud::Deadline&, const dao::SystemDO&)> deleteDisk;
  std::function<Status(const cloud::Deadline&, const dao::SystemDO&)> disassociateNetworkInterface;
  std::function<Status(const dao::SystemDO&)> waitForSshReady;
  // Whether that cloud ("aws" or "azure") gives its machines a public address.
  std::function<bool(const std::string& cloud)> publicIpEnabled;
  std::chrono::milliseconds cloudDeadline = std::chrono::minutes(30);
  int64_t failRetrySeconds = 10;  // the fail job's wait for the system's other jobs
};

// Provisioning.
Status createSystemHandler(const Context& ctx, work::Job& job);
Status startSystemHandler(const Context& ctx, work::Job& job);

// Lifecycle.
Status stopSystemHandler(const Context& ctx, work::Job& job);
Status failedSystemDeallocateVMHandler(const Context& ctx, work::Job& job);
Status rebootSystemHandler(const Context& ctx, work::Job& job);
Status restartZulHandler(const Context& ctx, work::Job& job);
Status destroySystemHandler(const Context& ctx, work::Job& job);
Status failSystemHandler(const Context& ctx, work::Job& job);
Status scaleSystemHandler(const Context& ctx, work::Job& job);
Status uploadConfigTomlHandler(const Context& ctx, work::Job& job);

// Alert "System failure.", status failed, failure mail: the end of every failed step. Its own
// failure is the job's result (retried); success ends the job as done.
Status failurePath(const Context& ctx, const dao::SystemDO& system, const Error& e);

// The common end of the create, start, reboot and product-restart jobs: session, addresses,
// SSH and product waits, then started unless the system was failed meanwhile.
Status postCloudProvision(const Context& ctx, const std::string& principalId,
                          dao::SystemDO& system);

// The job's result after a failed Terraform run: an interrupted run goes back to the queue
// untouched; any other failure syncs the machine status and takes the failure path.
Status handleTfError(const Context& ctx, const Error& e, dao::SystemDO& system);

// A new key pair of the system's own, in its row, the record and its key files.
Status prepareSSHKey(const Context& ctx, dao::SystemDO& system);

}  // namespace corvik::bg
