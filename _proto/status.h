#pragma once
// The status codes that the API messages carry. None of them is a schema enumeration: they travel
// as plain int32 fields (the model status as a float) and are stored as integers, so any value
// decodes unchanged. Each kind is an unscoped enumeration with a fixed int32 base: the constants
// convert to the message fields without casts, and `SystemStatus s = static_cast<SystemStatus>(v)`
// keeps a value read from the wire or a row as it is, known or not.

#include <cstdint>

namespace corvik {

enum SystemStatus : int32_t {
  SystemStatusInitializing = 100,
  SystemStatusStarting = 200,
  SystemStatusStarted = 299,
  SystemStatusStopping = 300,
  SystemStatusStopped = 399,
  SystemStatusRebooting = 400,
  SystemStatusRestartingZul = 410,
  SystemStatusScaling = 500,
  SystemStatusTerminating = -100,
  SystemStatusTerminated = -199,
  SystemStatusFailed = -1000,
  SystemStatusFailing = -1099,
};

// Status of a system's machine in its cloud.
enum VMStatus : int32_t {
  VMStatusWaiting = 100,
  VMStatusProvisioning = 200,
  VMStatusStarting = 300,
  VMStatusRunning = 399,
  VMStatusDeallocating = 400,
  VMStatusDeallocated = 499,
  VMStatusTerminating = -100,
  VMStatusTerminated = -199,
  VMStatusUnknown = -1000,
};

// Status of the product on a system's machine.
enum ProductStatus : int32_t {
  ProductStatusWaitingForVM = 100,
  ProductStatusWaitingForProduct = 200,
  ProductStatusReady = 300,
  ProductStatusVMUnavailable = 400,
};

// Status of a system's product configuration file.
enum ConfigTomlStatus : int32_t {
  ConfigTomlStatusOk = 100,
  ConfigTomlStatusUploading = 200,
  ConfigTomlStatusRebootRequired = 300,
  ConfigTomlStatusFailed = -1000,
};

enum UserRole : int32_t {
  UserRoleUser = 100,
  UserRoleAdmin = 1000,
  UserRoleInvalid = -1000,
};

enum UserStatus : int32_t {
  UserStatusOk = 100,
  UserStatusLocked = -100,
  UserStatusDeleting = -999,
  UserStatusDeleted = -1000,
};

enum ImageStatus : int32_t {
  ImageStatusNotYetBuilt = 100,
  ImageStatusBuilding = 200,
  ImageStatusAvailable = 299,
  ImageStatusDeleting = -100,
  ImageStatusDeleted = -199,
  ImageStatusFailed = -1000,
};

enum InstanceTypeStatus : int32_t {
  InstanceTypeStatusEnabled = 100,
  InstanceTypeStatusDisabled = -100,
  InstanceTypeStatusDeleted = -1000,
};

enum TagStatus : int32_t {
  TagStatusOk = 100,
  TagStatusDeleted = -100,
};

// Severity of an alert.
enum Severity : int32_t {
  SeverityInfo = 0,
  SeverityWarning = 100,
  SeverityError = 200,
  SeverityFatal = 300,
};

// Status of a catalogue update plan.
enum PlanStatus : int32_t {
  PlanStatusReady = 100,
  PlanStatusApplied = 200,
};

// Status of one entry of a catalogue update plan. Image entries and instance-type entries have
// constants of their own; "update" exists for instance types only. The instance-type failure
// constant lacks the word "Status" in its name, as it always has.
enum PlanEntryStatus : int32_t {
  PlanImageStatusApply = 100,
  PlanImageStatusSkip = -100,
  PlanImageStatusFailed = -1000,
  PlanInstanceTypeStatusApply = 100,
  PlanInstanceTypeStatusUpdate = 200,
  PlanInstanceTypeStatusSkip = -100,
  PlanInstanceTypeFailed = -1000,
};

// Status of a cost session.
enum SessionStatus : int32_t {
  SessionStatusInProgress = 100,
  SessionStatusCompleted = 200,
  SessionStatusFailed = -1000,  // defined, never written
};

// Status of a product model, the product's own codes. It travels as a float and is stored as a
// double; compare a received value with these constants after rounding it to an integer.
enum ZULModelStatus : int32_t {
  ZULModelStatusCompleted = 0,
  ZULModelStatusInProgress = -1,
  ZULModelStatusCanceled = 1,
  ZULModelStatusDeleted = -1000,
};

}  // namespace corvik
