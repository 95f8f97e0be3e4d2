/*
 * Drives EC2 instances, images and key pairs through the query API of an Ec2Client and reads the
 * XML answers with pugixml. Each public operation builds a new client from the current options.
 * Start and stop run the API request and a polling waiter as one callback inside
 * cloud::startMachine or cloud::stopMachine. Their failures, and those of scaling, go through
 * handleError, which refreshes the stored VM status first. SyncVMStatus reads the instance state
 * through vmStatus and writes the mapped status to the system row. vmStatus gets a missing cloud
 * id from Terraform output and stores it.
 */
#include "internal/providers/aws/aws.h"

#include <sstream>

#include <fmt/core.h>

#include "internal/cloud/power.h"
#include "internal/corvik_logs/log.h"
#include "internal/text/base64.h"

namespace corvik::aws {

namespace {
// Raw format prints the node with no indentation or line breaks, so a whole answer fits into one
// log field.
std::string xmlText(const pugi::xml_node& node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw);
  return out.str();
}

// The states of every instance of a DescribeInstances answer.
std::vector<std::string> instanceStates(const pugi::xml_document& doc) {
  std::vector<std::string> states;
  // The answer's root holds reservationSet, and each reservation lists its instances, so the
  // result is flat across reservations and empty when nothing matched.
  auto reservations = doc.first_child().child("reservationSet");
  for (auto r : reservations.children("item")) {
    for (auto i : r.child("instancesSet").children("item")) {
      // A missing state name yields an empty string, which never equals a waiter's target state.
      states.emplace_back(i.child("instanceState").child_value("name"));
    }
  }
  return states;
}

// The text form of an image's block device mappings, for the failure that names them.
std::string mappingsText(const pugi::xml_node& mappings) {
  std::string out = "[";
  for (auto m : mappings.children("item")) {
    // The separator goes before every entry but the first, e.g. "[{DeviceName:a VirtualName:
    // SnapshotId:} {DeviceName:b VirtualName: SnapshotId:}]".
    if (out.size() > 1) out += ' ';
    out +=
        fmt::format("{{DeviceName:{} VirtualName:{} SnapshotId:{}}}", m.child_value("deviceName"),
                    m.child_value("virtualName"), m.child("ebs").child_value("snapshotId"));
  }
  return out + "]";
}
}  // namespace

// Any code other than the six known ones is logged and maps to unknown; this includes the -1 that
// vmStatus uses for an unparsable code.
int32_t awsStatusCodeToVMStatusCode(int code, const dao::SystemDO& system) {
  switch (code) {
    case awsVMStatusPending: return dao::VMStatusProvisioning;
    case awsVMStatusRunning: return dao::VMStatusRunning;
    case awsVMStatusShuttingDown: return dao::VMStatusTerminating;
    case awsVMStatusTerminated: return dao::VMStatusTerminated;
    case awsVMStatusStopping: return dao::VMStatusDeallocating;
    case awsVMStatusStopped: return dao::VMStatusDeallocated;
    default:
      system.LogError().msgf("unknown aws status code {}", code);
      return dao::VMStatusUnknown;
  }
}

Result<Ec2Client> AwsOperations::getClient(std::string_view idField, const std::string& id,
                                           const AwsOptions& o) const {
  // A failed creation is logged with the id under the `idField` key and then returned unchanged.
  auto client = Ec2Client::make(o.ec2);
  if (!client.ok()) {
    log::error().str(idField, id).err(client.error()).msg("Cannot create AWS session");
  }
  return client;
}

// The sync result is discarded. The caller gets the original error, after the row's VM status has
// been re-read or set to unknown.
Error AwsOperations::handleError(const cloud::Deadline& ctx, dao::SystemDO& system, Error e) {
  (void)SyncVMStatus(ctx, system);
  system.LogError().err(e).msg("");
  return e;
}

Status AwsOperations::waitInstance(const Ec2Client& client, const cloud::Deadline& ctx,
                                   const std::string& id, bool running, const AwsOptions& o) const {
  const char* name = running ? "InstanceRunning" : "InstanceStopped";
  // Polls at most awsInstanceWaitPolls times and sleeps only between polls, e.g. 3 polls with
  // delay d sleep twice before the timeout failure.
  for (int poll = 1; poll <= o.timings.awsInstanceWaitPolls; ++poll) {
    if (ctx.expired()) return cloud::deadlineExceeded();
    auto answer = client.call("DescribeInstances", {{"InstanceId.1", id}}, ctx);
    // A poll cut short by the deadline is the deadline's failure, not the poll's.
    if (!answer.ok() && ctx.expired()) return cloud::deadlineExceeded();
    if (!answer.ok()) {
      // Only the running waiter treats an unknown instance id as not yet visible and polls again;
      // every other error ends the wait.
      if (!(running && apiErrorCode(answer.error()) == "InvalidInstanceID.NotFound")) {
        return Error::wrap(fmt::format("{} waiter", name), answer.error());
      }
    } else {
      auto states = instanceStates(**answer);
      // An answer with no instances is not done. Every listed instance must be in the target
      // state, and any failure state ends the wait at once.
      bool done = !states.empty();
      for (const auto& s : states) {
        bool bad = running ? (s == "shutting-down" || s == "terminated" || s == "stopping")
                           : (s == "pending" || s == "terminated");
        if (bad) {
          return fail(
              fmt::format("{} waiter: waiter state transitioned to Failure (state {})", name, s));
        }
        done = done && s == (running ? "running" : "stopped");
      }
      if (done) return {};
    }
    if (poll == o.timings.awsInstanceWaitPolls) break;
    // A false return from the deadline's sleep is taken as the deadline expiring during the delay.
    if (!ctx.sleep(o.timings.awsInstanceWaitDelay)) return cloud::deadlineExceeded();
  }
  return fail(fmt::format("exceeded max wait time for {} waiter", name), ErrorCode::kTimeout);
}

Status AwsOperations::waitKeyPairExists(const Ec2Client& client, const std::string& keyName,
                                        const AwsOptions& o) const {
  // Key pair polls carry no deadline, so only the poll count bounds this wait.
  auto ctx = cloud::Deadline::none();
  for (int poll = 1; poll <= o.timings.awsKeyPairWaitPolls; ++poll) {
    auto answer = client.call("DescribeKeyPairs", {{"KeyName.1", keyName}}, ctx);
    if (answer.ok()) {
      for (auto k : (*answer)->first_child().child("keySet").children("item")) {
        // Any listed key with a non-empty name counts as found; the name is not compared with
        // keyName.
        if (*k.child_value("keyName")) return {};
      }
    } else if (apiErrorCode(answer.error()) != "InvalidKeyPair.NotFound") {
      return Error::wrap("KeyPairExists waiter", answer.error());
    }
    if (poll == o.timings.awsKeyPairWaitPolls) break;
    // The sleep's result is not checked, since a Deadline::none() never expires.
    ctx.sleep(o.timings.awsKeyPairWaitDelay);
  }
  return fail("exceeded max wait time for KeyPairExists waiter", ErrorCode::kTimeout);
}

Status AwsOperations::StartSystem(const cloud::Deadline& ctx, dao::SystemDO& system) {
  AwsOptions o = options_();
  auto client = getClient("systemId", system.Id, o);
  if (!client.ok()) return handleError(ctx, system, client.error());
  std::string id = system.CloudId.value_or("");
  // The start request and the running waiter run as one callback. Any failure startMachine returns
  // goes through handleError with this system.
  Status st = cloud::startMachine(systems_, system.Id, [&]() -> Status {
    if (auto r = client->call("StartInstances", {{"InstanceId.1", id}}, ctx); !r.ok())
      return r.error();
    return waitInstance(*client, ctx, id, true, o);
  });
  if (!st.ok()) return handleError(ctx, system, st.error());
  return {};
}

Status AwsOperations::StopSystem(const cloud::Deadline& ctx, dao::SystemDO& system) {
  AwsOptions o = options_();
  auto client = getClient("systemId", system.Id, o);
  if (!client.ok()) return handleError(ctx, system, client.error());
  std::string id = system.CloudId.value_or("");
  // The stop request and the stopped waiter run as one callback inside stopMachine, mirroring
  // StartSystem.
  Status st = cloud::stopMachine(systems_, system.Id, [&]() -> Status {
    if (auto r = client->call("StopInstances", {{"InstanceId.1", id}}, ctx); !r.ok())
      return r.error();
    return waitInstance(*client, ctx, id, false, o);
  });
  if (!st.ok()) return handleError(ctx, system, st.error());
  return {};
}

Status AwsOperations::ScaleSystem(const cloud::Deadline& ctx, dao::SystemDO& system) {
  AwsOptions o = options_();
  auto client = getClient("systemId", system.Id, o);
  if (!client.ok()) return handleError(ctx, system, client.error());
  // The target type is looked up by NewInstanceType to get its cloud identifier; an unset value
  // looks up the empty id.
  auto type = instanceTypes_.FindById(system.NewInstanceType.value_or(""));
  if (!type.ok()) return handleError(ctx, system, type.error());
  // Only the instance type attribute is changed; no waiter follows and no status is synced on
  // success.
  auto r = client->call(
      "ModifyInstanceAttribute",
      {{"InstanceId", system.CloudId.value_or("")}, {"InstanceType.Value", type->CloudIdentifier}},
      ctx);
  if (!r.ok()) return handleError(ctx, system, r.error());
  return {};
}

cloud::CloudOperations::VmStatus AwsOperations::vmStatus(const cloud::Deadline& ctx,
                                                         dao::SystemDO& system,
                                                         const AwsOptions& o) {
  auto client = getClient("systemId", system.Id, o);
  // Every failure reports unknown together with its error, except a missing cloud id, which
  // reports terminated with no error.
  if (!client.ok()) return {dao::VMStatusUnknown, client.error()};
  auto cloudId = EnsureCloudId(system);
  if (!cloudId.ok()) return {dao::VMStatusUnknown, cloudId.error()};
  if (!cloudId->has_value()) return {dao::VMStatusTerminated, {}};
  auto answer = client->call("DescribeInstances", {{"InstanceId.1", **cloudId}}, ctx);
  if (!answer.ok()) {
    system.LogError().err(answer.error()).msg("Cannot describe AWS instance of this system");
    return {dao::VMStatusUnknown, answer.error()};
  }
  auto reservations = (*answer)->first_child().child("reservationSet");
  auto count = [](const pugi::xml_node& n) {
    return std::distance(n.children("item").begin(), n.children("item").end());
  };
  // Only exactly one reservation holding exactly one instance with a non-empty state code is
  // accepted. Anything else is logged with the whole XML and reported as invalid output.
  if (count(reservations) == 1) {
    auto instances = reservations.child("item").child("instancesSet");
    auto state = instances.child("item").child("instanceState");
    std::string code = state.child_value("code");
    if (count(instances) == 1 && state && !code.empty()) {
      system.LogDebugMsg(std::string("VM status is ") + state.child_value("name"));
      int value = 0;
      // stoi reads a leading number, e.g. "16" gives 16; a non-numeric code becomes -1 and maps to
      // unknown.
      try {
        value = std::stoi(code);
      } catch (const std::exception&) {
        value = -1;
      }
      return {awsStatusCodeToVMStatusCode(value, system), {}};
    }
  }
  system.LogError()
      .str("DescribeInstancesOutput", xmlText(**answer))
      .msg("DescribeInstances returned invalid response");
  return {dao::VMStatusUnknown, Error("DescribeInstances returned invalid output")};
}

cloud::CloudOperations::VmStatus AwsOperations::SyncVMStatus(const cloud::Deadline& ctx,
                                                             dao::SystemDO& system) {
  // A terminated row is final: no API call is made and the stored status is left as it is.
  if (system.VMStatus.value == dao::VMStatusTerminated) return {dao::VMStatusTerminated, {}};
  AwsOptions o = options_();
  VmStatus read = vmStatus(ctx, system, o);
  // The read's own error is returned, and a failure to store unknown is dropped.
  if (read.error) {
    (void)systems_.SetVMStatusById(system.Id, dao::VMStatusUnknown);
    return {dao::VMStatusUnknown, read.error};
  }
  // The in-memory record is updated before the store, so it holds the new status even when storing
  // fails.
  system.VMStatus = read.status;
  Status stored = systems_.SetVMStatusById(system.Id, read.status);
  if (!stored.ok()) return {read.status, stored.error()};
  return {read.status, {}};
}

Result<std::optional<std::string>> AwsOperations::EnsureCloudId(dao::SystemDO& system) {
  // A cloud id already on the record is returned without consulting Terraform.
  if (system.CloudId) return system.CloudId;
  auto out = terraform_.CloudId("", system);
  if (!out.ok()) return out.error();
  // Empty Terraform output means no instance id exists; nothing is stored and an empty optional is
  // returned.
  if (out->empty()) {
    system.LogInfoMsg("Cannot obtain InstanceId, probably terminated");
    return std::optional<std::string>{};
  }
  // Stored before the record is changed, so a failed store leaves the in-memory record without an
  // id.
  if (Status st = systems_.SetCloudIdById(system.Id, *out); !st.ok()) return st.error();
  system.CloudId = *out;
  return system.CloudId;
}

Status AwsOperations::DeleteImage(const cloud::Deadline&, const dao::ImageDO& image) {
  AwsOptions o = options_();
  auto client = getClient("imageId", image.Id, o);
  if (!client.ok()) return client.error();
  auto failed = [](Error e) {
    log::error().err(e).msg("Cannot delete AWS image");
    return e;
  };
  // The image's requests carry no deadline of the caller.
  auto ctx = cloud::Deadline::none();
  std::string amiId = image.CloudIdentifier.value_or("");
  auto described = client->call(
      "DescribeImages", {{"DryRun", "false"}, {"ImageId.1", amiId}, {"Owner.1", o.owner}}, ctx);
  if (!described.ok()) return failed(described.error());
  auto images = (*described)->first_child().child("imagesSet");
  auto count = std::distance(images.children("item").begin(), images.children("item").end());
  // Checked before deregistering: an answer that names no image, or several, must not leave an
  // image deregistered whose snapshots are then never found.
  if (count != 1) {
    return failed(
        Error(fmt::format("describeImages.Images should have length 1 but have {}", count)));
  }
  if (auto r = client->call("DeregisterImage", {{"ImageId", amiId}}, ctx); !r.ok())
    return failed(r.error());
  // The mappings come from the answer fetched before deregistering, as the image can no longer be
  // described afterwards.
  auto mappings = images.child("item").child("blockDeviceMapping");
  int deleted = 0;
  for (auto m : mappings.children("item")) {
    std::string snapshot = m.child("ebs").child_value("snapshotId");
    if (!m.child("ebs") || snapshot.empty()) continue;
    // A failed snapshot delete stops the loop and leaves the image deregistered and any later
    // snapshots in place.
    if (auto r = client->call("DeleteSnapshot", {{"SnapshotId", snapshot}}, ctx); !r.ok())
      return failed(r.error());
    ++deleted;
  }
  // Deleting no snapshot at all is a failure, although the image is already deregistered; the
  // message lists the mappings that were seen.
  if (deleted == 0) {
    return failed(Error(fmt::format("Cannot find valid snapshotId in {}", mappingsText(mappings))));
  }
  return {};
}

Status AwsOperations::ImportKeyPair(const dao::SystemDO& system) {
  AwsOptions o = options_();
  auto client = getClient("systemId", system.Id, o);
  if (!client.ok()) return client.error();
  auto answer =
      client->call("ImportKeyPair",
                   {{"KeyName", system.KeyPairName()},
                    {"PublicKeyMaterial", text::base64Encode(system.PublicKey.value_or(""))}},
                   cloud::Deadline::none());
  if (!answer.ok()) {
    // A key pair that already exists under this name counts as success, and no wait follows.
    if (apiErrorCode(answer.error()) == "InvalidKeyPair.Duplicate") {
      system.LogWarn().msg("KeyPair already exists");
      return {};
    }
    system.LogError().err(answer.error()).msg("Cannot import KeyPair");
    return answer.error();
  }
  // The wait uses the key name from the answer, not the requested name.
  std::string name = (*answer)->first_child().child_value("keyName");
  if (Status st = waitKeyPairExists(*client, name, o); !st.ok()) {
    system.LogError().err(st.error()).msg("Cannot import KeyPair");
    return st;
  }
  return {};
}

Status AwsOperations::DeleteKeyPair(const dao::SystemDO& system) {
  AwsOptions o = options_();
  auto client = getClient("systemId", system.Id, o);
  if (!client.ok()) return client.error();
  auto answer =
      client->call("DeleteKeyPair", {{"KeyName", system.KeyPairName()}}, cloud::Deadline::none());
  if (!answer.ok()) {
    // Deleting a key pair that does not exist counts as success.
    if (apiErrorCode(answer.error()) == "InvalidKeyPair.NotFound") return {};
    log::error().err(answer.error()).msg("Cannot delete KeyPair");
    return answer.error();
  }
  return {};
}

}  // namespace corvik::aws
