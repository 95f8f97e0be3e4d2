#pragma once
// What the service knows about the provisioned products once a machine runs: when a product
// answers, whether it works, which models a Zul system holds, and how the Zul configuration file
// on the machine, the copy in the system row and the linked storage system are kept in step.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/cloud/ssh.h"
#include "internal/corvik_errors/result.h"
#include "internal/db/dao/system.h"
#include "internal/db/dao/zul_models.h"
#include "internal/formats/json_decode.h"
#include "internal/product/ssh_shell.h"
#include "internal/timing/timings.h"

namespace corvik::product {

inline constexpr int kZulPort = 12345;
inline constexpr int kBrisel3Port = 54321;
inline constexpr int kStoragePort = 9990;

struct AdapterOptions {
  timing::ProductTimings timings;
  dao::SystemSettings system;  // key files of version-1 systems
  // Cap on a product's answer; a larger one is a failed request.
  size_t maxAnswerBytes = 16 * 1024 * 1024;
  std::function<void(std::chrono::milliseconds)> sleep;  // none: the thread sleeps
};

struct IVRAJobsJSON {
  std::optional<double> Status;
  static const formats::JsonFields<IVRAJobsJSON>& jsonFields();
};

struct BRISEL3Job {
  std::optional<std::string> Status;
  static const formats::JsonFields<BRISEL3Job>& jsonFields();
};

// The product operations the jobs, the periodic check and the services call; tests of those
// callers use a stand-in.
class ProductAdapter {
 public:
  virtual ~ProductAdapter() = default;
  // Waits until the product answers. `sessionId` must name a committed cost session, or be empty
  // (models stored meanwhile get their session at a later refresh). A Zul system first fetches
  // its configuration file and, when the linked storage system calls for it, rewrites, uploads
  // and restarts.
  virtual Status WaitForReady(dao::SystemDO& system, const std::string& sessionId) = 0;
  // Whether the product is doing nothing. On a failure the caller cannot tell and leaves the
  // system alone.
  virtual Result<bool> IsIdle(dao::SystemDO& system, const std::string& sessionId) = 0;
  // The first 100 models; a list in the answer is stored. None when the answer held no list.
  virtual Result<std::optional<std::vector<dao::ZULModelJSON>>> RefreshZULModels(
      dao::SystemDO& system, const std::string& sessionId) = 0;
  // Copies the record's configuration text to the machine; a failed copy marks the file failed.
  virtual Status UploadConfigToml(dao::SystemDO& system) = 0;
  virtual Status RestartZUL(dao::SystemDO& system) = 0;
};

class Adapters final : public ProductAdapter {
 public:
  Adapters(AdapterOptions options, const dao::SystemDao& systems, const dao::ZULModelsDao& models,
           RemoteShell& shell)
      : o_(std::move(options)), systems_(systems), models_(models), shell_(shell) {}

  Status WaitForReady(dao::SystemDO& system, const std::string& sessionId) override;
  Result<bool> IsIdle(dao::SystemDO& system, const std::string& sessionId) override;
  Result<std::optional<std::vector<dao::ZULModelJSON>>> RefreshZULModels(
      dao::SystemDO& system, const std::string& sessionId) override;
  Status UploadConfigToml(dao::SystemDO& system) override;
  Status RestartZUL(dao::SystemDO& system) override;
  Result<std::vector<IVRAJobsJSON>> RefreshIVRAJobs(dao::SystemDO& system);

  // The inner steps, public for the callers that need one of them.
  Status refreshConfigToml(dao::SystemDO& system);
  Result<std::vector<BRISEL3Job>> getBRISEL3Jobs(dao::SystemDO& system);
  Status pingStorageUi(dao::SystemDO& system);
  Result<std::string> execZulRequest(dao::SystemDO& system, const std::string& method);

 private:
  struct Machine {
    cloud::MachineAccess access;
    std::string configPath;
  };
  Result<Machine> machine(const dao::SystemDO& system);
  Status syncConfigToml(dao::SystemDO& system);
  Status runRemote(const dao::SystemDO& system, const std::string& program,
                   std::vector<std::string> args, std::chrono::nanoseconds timeout);
  template <typename F>
  auto retry(F&& request) -> decltype(request());
  void sleep(std::chrono::milliseconds d);

  AdapterOptions o_;
  const dao::SystemDao& systems_;
  const dao::ZULModelsDao& models_;
  RemoteShell& shell_;
};

}  // namespace corvik::product
