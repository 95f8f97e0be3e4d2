#pragma once
// The system record and the read side of its access object. Every finder runs one variant of a
// single statement (the system row joined with its owner, instance type, image, linked storage
// system and cost sessions) and then completes each record: the addresses to use, the product's
// web addresses, whether it can be started, its tag values. Names, files, keys and logging of a
// system are in system_files.cpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "internal/corvik_logs/log.h"
#include "internal/db/dao/tag_data.h"
#include "internal/db/dao/user.h"
#include "internal/db/dao/zero_if_null.h"
#include "internal/db/database.h"
#include "internal/db/sql.h"
#include "internal/mailing/enqueue.h"
#include "v2/system_service.pb.h"
#include "v_internal/system_service.pb.h"

namespace corvik::dao {

// System status
inline constexpr int32_t SystemStatusInitializing = 100;
inline constexpr int32_t SystemStatusStarting = 200;
inline constexpr int32_t SystemStatusStarted = 299;
inline constexpr int32_t SystemStatusStopping = 300;
inline constexpr int32_t SystemStatusStopped = 399;
inline constexpr int32_t SystemStatusRebooting = 400;
inline constexpr int32_t SystemStatusRestartingZul = 410;
inline constexpr int32_t SystemStatusScaling = 500;
inline constexpr int32_t SystemStatusTerminating = -100;
inline constexpr int32_t SystemStatusTerminated = -199;
inline constexpr int32_t SystemStatusFailed = -1000;
inline constexpr int32_t SystemStatusFailing = -1099;

// Machine status
inline constexpr int32_t VMStatusWaiting = 100;
inline constexpr int32_t VMStatusProvisioning = 200;
inline constexpr int32_t VMStatusStarting = 300;
inline constexpr int32_t VMStatusRunning = 399;
inline constexpr int32_t VMStatusDeallocating = 400;
inline constexpr int32_t VMStatusDeallocated = 499;
inline constexpr int32_t VMStatusTerminating = -100;
inline constexpr int32_t VMStatusTerminated = -199;
inline constexpr int32_t VMStatusUnknown = -1000;

// Product status
inline constexpr int32_t ProductStatusWaitingForVM = 100;
inline constexpr int32_t ProductStatusWaitingForProduct = 200;
inline constexpr int32_t ProductStatusReady = 300;
inline constexpr int32_t ProductStatusVMUnavailable = 400;

// Configuration-file status
inline constexpr int32_t ConfigTomlStatusOk = 100;
inline constexpr int32_t ConfigTomlStatusUploading = 200;
inline constexpr int32_t ConfigTomlStatusRebootRequired = 300;
inline constexpr int32_t ConfigTomlStatusFailed = -1000;

// Object version: 1 uses the service-wide key pair, 2 has its own.
inline constexpr int32_t SystemObjectVersionOldNoSSHKeys = 1;
inline constexpr int32_t SystemObjectVersion = 2;

inline constexpr int32_t IdleTimeoutDisabledInterval = -1;

inline constexpr const char* ProductZUL = "zul";
inline constexpr const char* ProductBRISEL3 = "brisel-3";
inline constexpr const char* ProductBRISELStorage = "storage";

// The web port of a product's interface; nothing for a product without one.
std::optional<int> productWebPort(const std::string& product);

// Statuses whose systems use no compute units (stopping, stopped, scaling, terminating,
// terminated, failed).
inline constexpr int32_t systemStatesNotConsumingCU[] = {300, 399, 500, -100, -199, -1000};

using SystemProto = ::api::brisel::corvik::internal::System;
using SystemProtoV2 = ::ai::brisel::corvik::v2::System;
using StorageSystemInputProto = ::api::brisel::corvik::internal::StorageSystemInput;

// The settings the reads and the files of a system depend on; built from the settings store in
// wiring and handed to SystemDao, which passes them to the record's operations.
struct SystemSettings {
  bool backendUsePublicIP = false;    // backend.connections.usePublicIP
  bool terraformUsePublicIP = false;  // terraform.usePublicIP
  bool webclientUsePublicIP = false;  // webclient.usePublicIP
  std::string logsDir;                // logs.dir
  std::string sshPrivateKey;          // ssh.privateKey: key files of version-1 systems
  std::string sshPublicKey;           // ssh.publicKey

  // ---- Lifecycle writes and notifications (system_transitions.cpp, notification.cpp) ----
  bool useAADLoginExtension = false;  // auth.azureAD.useAADLoginExtension
  mailing::MailJobOptions mailing;    // mailing.enabled, mailing.recipients
  int64_t mailingOffsetHours = 24;    // mailing.offsetHours
};

struct SystemDO {
  std::string Id;
  std::optional<std::string> CloudId;
  std::string Cloud;
  std::optional<std::string> InstanceType;
  std::optional<std::string> Image;
  std::string Name;
  int32_t OwnerStatus = 0;
  int32_t Status = 0;
  bool InTransition = false;
  std::optional<std::string> PublicIp;
  std::optional<std::string> PrivateIp;
  std::optional<std::string> IpAddress;           // the address the service connects to
  std::optional<std::string> TerraformIpAddress;  // the address given to provisioning runs
  std::optional<std::string> UiIpAddress;         // the address shown to users
  std::optional<std::string> ConfigToml;
  int32_t ConfigTomlStatus = 0;
  int32_t IdleTimeoutInterval = 0;
  db::Timestamp IdleTimeout{};
  std::string Owner;
  std::string OwnerName;
  std::string InstanceTypeText;
  float Price = 0;
  std::optional<double> CurrentSessionCost;
  std::optional<double> PreviousSessionsCost;
  std::string Version;
  bool GPU = false;
  std::string Product;
  ZeroIfNull<std::string> ImageCloudIdentifier;
  std::string InstanceTypeCloudIdentifier;
  int32_t DiskSizeGB = 0;
  int32_t ComputeUnits = 0;
  db::Timestamp CreatedAt{};
  db::Timestamp UpdatedAt{};
  bool CanLaunch = false;
  std::vector<std::string> Urls;
  std::string DefaultUrl;
  ZeroIfNull<std::string> Username;
  ZeroIfNull<std::string> Password;
  std::vector<TagDataDO> Tags;
  std::optional<std::string> PublicKey;
  std::optional<std::string> PrivateKey;
  int32_t ObjectVersion = 0;
  std::string SSHAuthMethod;
  ZeroIfNull<int32_t> VMStatus;
  ZeroIfNull<int32_t> ProductStatus;
  std::optional<db::Timestamp> FailedNotificationSentAt;
  std::optional<db::Timestamp> FailedStopNotificationSentAt;
  std::optional<db::Timestamp> UnknownVMStatusNotificationSentAt;
  ZeroIfNull<bool> Provisioned;
  ZeroIfNull<bool> CanFail;
  std::optional<std::string> StorageSystem;
  std::optional<std::string> StoragePrivateWebAddress;
  std::optional<std::string> StoragePublicWebAddress;
  std::optional<int32_t> StorageSystemStatus;
  std::optional<std::string> StorageSystemWebUrl;
  std::optional<std::string> NewInstanceType;

  static const db::RowMapper<SystemDO>& mapper();

  // Chooses the connection, provisioning and user addresses and the storage web address from the
  // stored addresses and the three public-address settings; clears the storage addresses unless
  // the linked storage system is started.
  void SetDefaultIpAddress(const SystemSettings& settings);

  SystemProto ToProto() const;
  // The same into an existing message, the texts moved out of the record.
  void MoveToProto(SystemProto& p) &&;
  SystemProtoV2 ToProtoV2() const;
  StorageSystemInputProto ToStorageSystemProto() const;

  // ---- Names, files, keys and logging (system_files.cpp) ----

  std::string VMName() const;       // "corvik-" + Name
  std::string PipName() const;      // VMName + "-ip"
  std::string NicName() const;      // VMName + "-nic"
  std::string KeyPairName() const;  // "corvik-keypair-<Name>-<Id>"
  std::string StorageUrl() const;   // "<private ip>:9999"

  // Stores both key texts (never logged), then writes them to the system's key directory: files
  // of mode 0600 in a directory of mode 0700.
  corvik::Status PersistSSHKeys(db::Database& db, const std::string& publicKey,
                                const std::string& privateKey);
  Result<std::string> TmpDir() const;  // absolute "data/systems/<id>"
  Result<std::string> WritablePrivateKeyFile() const;
  Result<std::string> WritablePublicKeyFile() const;
  // The key file to use: the service-wide one (as configured) for version 1, else the system's.
  Result<std::string> ReadOnlyPrivateKeyFile(const SystemSettings& settings) const;
  Result<std::string> ReadOnlyPublicKeyFile(const SystemSettings& settings) const;
  Result<std::string> TmpDirPath() const;  // absolute "tmp/systems/<id>"
  Result<std::string> TmpConfigTomlPath(const std::string& subdir) const;
  // The state file "<suffix>.tfstate" in the system's state directory, which exists afterwards.
  Result<std::string> GetTerraformStateFile(const std::string& stateSuffix) const;
  Result<std::string> GetSystemLogDir(const SystemSettings& settings) const;
  // Removes the system's key directory (version 2 only), state, log and temporary directories.
  corvik::Status DeleteLocalFiles(const SystemSettings& settings) const;
  // The known-hosts file that records the host key accepted at the first SSH contact.
  Result<std::string> KnownHostsFile() const;

  log::Event LogDebug(std::source_location loc = std::source_location::current()) const;
  log::Event LogInfo(std::source_location loc = std::source_location::current()) const;
  log::Event LogWarn(std::source_location loc = std::source_location::current()) const;
  log::Event LogError(std::source_location loc = std::source_location::current()) const;
  void LogDebugMsg(std::string_view message,
                   std::source_location loc = std::source_location::current()) const;
  void LogInfoMsg(std::string_view message,
                  std::source_location loc = std::source_location::current()) const;
  void LogErrorErr(const Error& e,
                   std::source_location loc = std::source_location::current()) const;

  // ---- Worker-side writes in the caller's transaction (system_transitions.cpp) ----
  // They check nothing; the jobs decide before calling them.

  // Started: addresses and cloud id from the record, a fresh idle deadline, provisioned.
  corvik::Status Started(db::Tx& tx) const;
  corvik::Status Stopped(db::Tx& tx) const;
  corvik::Status Terminated(db::Tx& tx) const;
  // `reason` is not stored: the failure text lives in the alert.
  corvik::Status Failed(db::Tx& tx, const std::string& reason) const;
  // True once the idle deadline has passed (equality does not count).
  bool IdleTimeoutReached() const;

 private:
  Result<std::string> getTerraformStateDir() const;
};

struct Notification;  // notification.h

// The read side of the systems' access object.
class SystemDao {
 public:
  SystemDao(db::Database& db, SystemSettings settings)
      : db_(db), settings_(std::move(settings)), tagData_(db) {}

  db::Database& db() const { return db_; }
  const SystemSettings& settings() const { return settings_; }

  // The user's live systems, newest first; `cloud` empty for all clouds.
  Result<std::vector<SystemDO>> List(const UserDO& user, const std::string& cloud) const;
  // All live systems, newest first.
  Result<std::vector<SystemDO>> ListAll() const;
  // The same reads, in the same snapshot, each system handed to `each` as its row arrives rather
  // than all of them held at once; a failure of `each` ends the read and is returned. The records
  // go out before the tag values are read, so their Tags stay empty.
  Status ListAllEach(const std::function<Status(SystemDO&)>& each) const;
  // None when no row matches.
  Result<std::optional<SystemDO>> FindById(const std::string& id) const;
  // The same, read in the caller's transaction.
  Result<std::optional<SystemDO>> FindById(db::Tx& tx, const std::string& id) const;
  // The owner's newest live system of that name; `cloud` empty for any.
  Result<std::optional<SystemDO>> FindByUserIdAndName(const std::string& userId,
                                                      const std::string& cloud,
                                                      const std::string& name) const;
  // An empty list gives an empty result without a statement.
  Result<std::vector<SystemDO>> FindAllByIds(const std::vector<std::string>& ids) const;
  // All of the user's systems, terminated ones included.
  Result<std::vector<SystemDO>> FindByUserId(const std::string& userId) const;
  Result<std::vector<SystemDO>> FindSystemsConsumingCuByUserId(const std::string& userId) const;
  // An empty list gives an empty result without a statement.
  Result<std::vector<SystemDO>> FindSystemsInStates(const std::vector<int32_t>& statuses) const;
  Result<std::vector<SystemDO>> FindFailedSystemsWithRunningVM() const;
  // Started storage systems of every owner; `cloud` empty for any.
  Result<std::vector<SystemDO>> GetAvailableStorageSystems(const std::string& cloud) const;
  // Compute units in use over all systems of every owner.
  Result<int32_t> GetCurrentComputeUnitsUsage() const;

  static SystemProto OneToProto(const SystemDO& s) { return s.ToProto(); }
  static SystemProtoV2 OneToProtoV2(const SystemDO& s) { return s.ToProtoV2(); }
  static std::vector<SystemProto> ListToProto(const std::vector<SystemDO>& systems);
  static std::vector<SystemProtoV2> ListToProtoV2(const std::vector<SystemDO>& systems);
  static StorageSystemInputProto StorageSystemToInputProto(const SystemDO& s) {
    return s.ToStorageSystemProto();
  }
  static std::vector<StorageSystemInputProto> StorageSystemsListToInputProto(
      const std::vector<SystemDO>& systems);

  // The text of the system statement with its filter, order and limit (for comparisons).
  static std::string statement(const std::string& filter, const std::string& order,
                               const std::string& limit);

  // ---- Lifecycle transitions (system_transitions.cpp) ----
  // A requested transition reads the system, refuses with a "precondition_failed" error when its
  // status (or its owner's) forbids it, writes the new status only if the status is still the
  // checked one, and enqueues the job uniquely; a failed enqueue fails the system and is returned.

  Result<std::string> Create(const std::string& name, const std::string& instanceTypeId,
                             const std::string& imageId, int32_t diskSizeGB, int32_t idleInterval,
                             const UserDO& owner, const std::vector<TagDataProto>& tags,
                             const std::optional<std::string>& storageSystemId,
                             work::Enqueuer& enqueuer) const;
  Status StartById(work::Enqueuer& enqueuer, const std::string& id) const;
  Status StopById(work::Enqueuer& enqueuer, const std::string& id) const;
  Status RebootById(work::Enqueuer& enqueuer, const std::string& id) const;
  Status RestartZulById(work::Enqueuer& enqueuer, const std::string& id) const;
  Status TerminateById(work::Enqueuer& enqueuer, const std::string& id) const;
  Status Failing(work::Enqueuer& enqueuer, const std::string& systemId) const;
  Status Scaling(work::Enqueuer& enqueuer, const std::string& id,
                 const std::string& newInstanceTypeId) const;
  // Failed -> terminated at once; no job.
  Status ForceTerminateById(const std::string& id) const;

  // Error alert "System failure.", status failed, and the failure mail unless the given mark
  // says one was already sent.
  Status FailAndNotify(work::Enqueuer& enqueuer, const SystemDO& system,
                       const std::string& reason) const;
  Status FailAndNotifyById(work::Enqueuer& enqueuer, const std::string& systemId,
                           const std::optional<db::Timestamp>& failedNotificationSentAt,
                           const std::string& reason) const;

  // Worker-side writes, each in a transaction of its own; they check nothing (but
  // SetVMStatusById, which leaves a terminated machine alone) and an unknown id changes nothing.
  Status Scaled(const SystemDO& system) const;
  Status Fail(const std::string& id, const std::string& reason) const;
  Status StoppingById(const std::string& id) const;
  Status MarkSystemTerminating(const std::string& systemId) const;
  Status EnableManualFail(const std::string& id) const;
  Status SetVMStatusById(const std::string& id, int32_t vmStatus) const;
  Status SetProductStatusById(const std::string& id, int32_t productStatus) const;
  Status SetCloudIdById(const std::string& id, const std::string& cloudId) const;
  Status UpdateConfigTomlInDb(const std::string& id, const std::string& config) const;
  Status UpdateConfigTomlStatus(const std::string& id, int32_t status) const;

  // Idle deadline, from the database's clock.
  Status UpdateIdleTimeout(const std::string& id) const;  // never moves it earlier
  Status ResetIdleTimeout(const std::string& id) const;   // now + interval
  Status AddToIdleTimeout(const std::string& id, double additionMinutes) const;
  Status EditIdleTimeoutInterval(const std::string& id, int32_t idleTimeout) const;

  // ---- Notifications (notification.cpp) ----
  Result<Notification> NotificationFromType(int64_t notificationType, const SystemDO& system) const;
  Status MarkFailedNotificationSentById(const std::string& id) const;
  Status MarkUnknownVMStatusNotificationSentById(const std::string& id) const;
  Status MarkFailedStopNotificationSentById(const std::string& id) const;

 private:
  struct Transition;
  Status requestTransition(work::Enqueuer& enqueuer, const std::string& id,
                           const Transition& t) const;
  Status checkOwner(const SystemDO& system) const;
  Status enqueueSystemJob(work::Enqueuer& enqueuer, const SystemDO& system, const char* job,
                          const char* failureMessage) const;

  // The system statement with a filter, order and limit, then the post-fetch steps. A list and
  // its tag values are read in one read-only transaction, so both see the same snapshot.
  Result<std::vector<SystemDO>> query(const std::string& filter, const std::string& order,
                                      const std::string& limit, const db::Args& args) const;
  Result<std::vector<SystemDO>> queryIn(db::Tx& tx, const std::string& filter,
                                        const std::string& order, const std::string& limit,
                                        const db::Args& args) const;
  Status queryEach(const std::string& filter, const std::string& order, const db::Args& args,
                   const std::function<Status(SystemDO&)>& each) const;
  Result<std::optional<SystemDO>> queryOne(const std::string& filter, const db::Args& args) const;

  db::Database& db_;
  SystemSettings settings_;
  TagDataDao tagData_;
};

}  // namespace corvik::dao
