/*
 * Runs fake EC2 and Azure endpoints that the end-to-end fixture points the real cloud code at.
 * CallBook supplies the mutex, the call log and the set of refused actions. FakeEc2 and FakeAzure
 * each serve requests through a FakeHttp handler that locks that one mutex before touching the
 * call log or its own maps. Tests seed machines with addInstance or addMachine as Terraform would,
 * turn failures on with refuse, and afterwards read calls and the recorded machine state.
 */
#pragma once
// EC2 and Azure (token endpoint and Resource Manager) on the loopback interface, each keeping the
// state of its machines as the real clouds would: a start leaves the machine running, a stop
// leaves it stopped (deallocated), a resize records the new size. The machines themselves come
// from Terraform, which the tests play by adding them here.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/cloud/fake_http.h"

namespace corvik::testing {

// Every EC2 request must carry "Credential=" plus this key and a slash in its Authorization
// header, or it gets AuthFailure; the fixture passes it as the EC2 access key.
inline constexpr const char* kAccessKey = "AKIDE2E";
// The token endpoint hands this out, and resource() accepts only "Bearer " followed by it.
inline constexpr const char* kArmToken = "arm-token-e2e";

// The calls a fake cloud received, and what it was told to refuse until cleared.
class CallBook {
 public:
  // Returns a copy taken under the lock, so a test can read it while server threads keep
  // appending.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // For EC2 the name is an action such as "StopInstances"; for Azure it is a URL verb such as
  // "deallocate". It stays refused until allowAll.
  void refuse(const std::string& what) {
    std::lock_guard lock(mu_);
    refused_.insert(what);
  }
  void allowAll() {
    std::lock_guard lock(mu_);
    refused_.clear();
  }

 protected:
  std::mutex mu_;  // also guards the derived fake's own state
  std::set<std::string> refused_;
  std::vector<std::string> calls_;
};

// Calls: the action and its first identifying parameter ("StopInstances i-1"); a refused action
// is answered with an error.
class FakeEc2 : public CallBook {
 public:
  struct Instance {
    std::string state = "running";  // "pending", "running", "stopping", "stopped"
    std::string type;
  };

  std::string url() const { return server_.url(); }
  void addInstance(const std::string& id, const std::string& type) {
    std::lock_guard lock(mu_);
    // Re-adding an existing id resets it to running with the new type.
    instances_[id] = Instance{"running", type};
  }
  // The instance gone from the cloud behind the service's back.
  void removeInstance(const std::string& id) {
    std::lock_guard lock(mu_);
    instances_.erase(id);
  }
  Instance instance(const std::string& id) {
    std::lock_guard lock(mu_);
    // at() throws std::out_of_range for an id that was never added or was removed.
    return instances_.at(id);
  }
  bool hasKeyPair(const std::string& name) {
    std::lock_guard lock(mu_);
    return keyPairs_.count(name) > 0;
  }
  void addImage(const std::string& amiId, const std::string& snapshot) {
    std::lock_guard lock(mu_);
    images_[amiId] = snapshot;
  }
  std::set<std::string> deletedSnapshots() {
    std::lock_guard lock(mu_);
    return deletedSnapshots_;
  }

 private:
  static FakeResponse error(int status, const std::string& code) {
    return {status, "<?xml version=\"1.0\"?><Response><Errors><Error><Code>" + code +
                        "</Code><Message>no</Message></Error></Errors></Response>"};
  }
  static FakeResponse ok(const std::string& action, const std::string& inner = "") {
    return {200, "<" + action + "Response>" + (inner.empty() ? "<return>true</return>" : inner) +
                     "</" + action + "Response>"};
  }
  // Maps a state to its EC2 state code; any state not listed, "stopped" included, gets 80.
  static int code(const std::string& state) {
    if (state == "pending") return 0;
    if (state == "running") return 16;
    if (state == "stopping") return 64;
    return 80;
  }

  FakeResponse handle(const FakeRequest& r) {
    // Authentication is checked before the lock is taken and before the call is recorded, so an
    // unsigned request never shows up in calls().
    if (r.header("Authorization").find(std::string("Credential=") + kAccessKey + "/") ==
        std::string::npos)
      return error(403, "AuthFailure");
    auto p = parseForm(r.body);
    const std::string action = p["Action"];
    std::lock_guard lock(mu_);
    // The first parameter present in this order names the subject; StopInstances with
    // InstanceId.1=i-1 is recorded as "StopInstances i-1", and a request with none of them gets an
    // empty subject.
    std::string subject = p.count("InstanceId.1") ? p["InstanceId.1"]
                          : p.count("InstanceId") ? p["InstanceId"]
                          : p.count("KeyName")    ? p["KeyName"]
                          : p.count("KeyName.1")  ? p["KeyName.1"]
                          : p.count("ImageId.1")  ? p["ImageId.1"]
                          : p.count("ImageId")    ? p["ImageId"]
                          : p.count("SnapshotId") ? p["SnapshotId"]
                                                  : "";
    calls_.push_back(action + " " + subject);
    // A refused action is still recorded above, so tests can see that it was attempted.
    if (refused_.count(action)) return error(400, "UnauthorizedOperation");

    if (action == "ImportKeyPair") {
      // Importing a name twice fails, as the real cloud does.
      if (keyPairs_.count(subject)) return error(400, "InvalidKeyPair.Duplicate");
      if (p["PublicKeyMaterial"].empty()) return error(400, "InvalidKey.Format");
      keyPairs_.insert(subject);
      return ok(action, "<keyName>" + subject + "</keyName>");
    }
    if (action == "DescribeKeyPairs") {
      if (!keyPairs_.count(subject)) return error(400, "InvalidKeyPair.NotFound");
      return ok(action, "<keySet><item><keyName>" + subject + "</keyName></item></keySet>");
    }
    if (action == "DeleteKeyPair") {
      keyPairs_.erase(subject);
      return ok(action);
    }
    if (action == "DescribeImages") {
      auto it = images_.find(subject);
      if (it == images_.end()) return ok(action, "<imagesSet/>");
      return ok(action, "<imagesSet><item><imageId>" + subject +
                            "</imageId><blockDeviceMapping><item><ebs><snapshotId>" + it->second +
                            "</snapshotId></ebs></item></blockDeviceMapping></item></imagesSet>");
    }
    if (action == "DeregisterImage") {
      if (!images_.erase(subject)) return error(400, "InvalidAMIID.NotFound");
      return ok(action);
    }
    if (action == "DeleteSnapshot") {
      deletedSnapshots_.insert(subject);
      return ok(action);
    }

    // Every remaining action needs a known instance, so an unknown action naming an unknown
    // subject gets InvalidInstanceID.NotFound rather than InvalidAction.
    auto it = instances_.find(subject);
    if (it == instances_.end()) return error(400, "InvalidInstanceID.NotFound");
    Instance& i = it->second;
    if (action == "StartInstances") {
      i.state = "pending";  // running at the next look
      return ok(action);
    }
    if (action == "StopInstances") {
      i.state = "stopping";
      return ok(action);
    }
    if (action == "ModifyInstanceAttribute") {
      // A stop leaves the instance "stopping", so a resize only succeeds after a DescribeInstances
      // has moved it on to "stopped".
      if (i.state != "stopped") return error(400, "IncorrectInstanceState");
      i.type = p["InstanceType.Value"];
      return ok(action);
    }
    if (action == "DescribeInstances") {
      // Reports the state as it stands, then advances transitional states. After StopInstances,
      // the first describe shows stopping (64) and the next shows stopped (80); this is how a
      // waiter sees the change happen.
      std::string shown = i.state;
      if (i.state == "pending") i.state = "running";
      if (i.state == "stopping") i.state = "stopped";
      return ok(action, "<reservationSet><item><instancesSet><item><instanceId>" + subject +
                            "</instanceId><instanceState><code>" + std::to_string(code(shown)) +
                            "</code><name>" + shown +
                            "</name></instanceState></item></instancesSet></item>"
                            "</reservationSet>");
    }
    return error(400, "InvalidAction");
  }

  std::map<std::string, Instance> instances_;
  std::set<std::string> keyPairs_;
  std::map<std::string, std::string> images_;  // AMI id -> its snapshot
  std::set<std::string> deletedSnapshots_;
  // Declared after the state its handler reads, so it is built after that state and destroyed
  // before it.
  FakeHttp server_{[this](const FakeRequest& r) { return handle(r); }};
};

// Calls: "METHOD <resource type>/<name>[/verb]" per Resource Manager call, polls left out; an
// operation on a refused verb ("deallocate", "start", ...) ends as Failed.
class FakeAzure : public CallBook {
 public:
  struct Machine {
    std::string power = "running";  // "running" or "deallocated"
    std::string size;
  };

  static constexpr const char* kTenant = "tenant-e2e";
  static constexpr const char* kClient = "client-e2e";
  static constexpr const char* kSecret = "secret-e2e";
  static constexpr const char* kSubscription = "sub-e2e";
  static constexpr const char* kGroup = "rg-e2e";

  std::string authorityUrl() const { return authority_.url() + "/"; }
  std::string armUrl() const { return arm_.url() + "/"; }

  // Also creates "<name>-nic" with a fixed private address and a public address id
  // "/publicIPAddresses/<name>-ip", which is the pip_id the fixture writes to the Terraform
  // outputs.
  void addMachine(const std::string& name, const std::string& size) {
    std::lock_guard lock(mu_);
    machines_[name] = Machine{"running", size};
    nics_[name + "-nic"] = {
        {"name", name + "-nic"},
        {"properties",
         {{"ipConfigurations",
           {{{"name", "ipconfig1"},
             {"properties",
              {{"privateIPAddress", "10.0.0.4"},
               {"publicIPAddress", {{"id", "/publicIPAddresses/" + name + "-ip"}}}}}}}}}}};
  }
  Machine machine(const std::string& name) {
    std::lock_guard lock(mu_);
    return machines_.at(name);
  }
  nlohmann::json nic(const std::string& name) {
    std::lock_guard lock(mu_);
    return nics_.at(name);
  }
  std::set<std::string> deleted() {
    std::lock_guard lock(mu_);
    return deleted_;
  }

 private:
  static FakeResponse json(int status, const nlohmann::json& body) { return {status, body.dump()}; }
  // The 202 points the poller at this server's operations/ok or operations/failed, with
  // Retry-After 0 so that it polls at once. The outcome is fixed when the request arrives.
  FakeResponse accepted(bool succeeds) {
    return {
        202,
        "",
        {{"Azure-AsyncOperation", armUrl() + (succeeds ? "operations/ok" : "operations/failed")},
         {"Retry-After", "0"}}};
  }

  FakeResponse token(const FakeRequest& r) {
    auto form = parseForm(r.body);
    // The tenant in the path, the client id, the secret and the grant type must all match; any
    // mismatch gives 401 invalid_client.
    if (r.path() != std::string("/") + kTenant + "/oauth2/v2.0/token" ||
        form["client_id"] != kClient || form["client_secret"] != kSecret ||
        form["grant_type"] != "client_credentials")
      return json(401, {{"error", "invalid_client"}});
    return json(200, {{"access_token", kArmToken}, {"expires_in", 3599}, {"token_type", "Bearer"}});
  }

  FakeResponse resource(const FakeRequest& r) {
    if (r.header("Authorization") != std::string("Bearer ") + kArmToken)
      return json(401, {{"error", {{"code", "InvalidAuthenticationToken"}}}});
    const std::string path = r.path();
    // Operation polls are answered before the provider prefix is checked and before anything is
    // recorded, which keeps them out of calls().
    if (path == "/operations/ok") return json(200, {{"status", "Succeeded"}});
    if (path == "/operations/failed")
      return json(200, {{"status", "Failed"},
                        {"error", {{"code", "OperationNotAllowed"}, {"message", "refused"}}}});
    const std::string prefix = std::string("/subscriptions/") + kSubscription + "/resourceGroups/" +
                               kGroup + "/providers/";
    if (path.rfind(prefix, 0) != 0) return json(404, {{"error", {{"code", "NotFound"}}}});
    // "<namespace>/<type>/<name>[/verb]"
    std::string rest = path.substr(prefix.size());
    std::vector<std::string> parts;
    // Splits the rest of the path on slashes: "Microsoft.Compute/virtualMachines/vm1/start" gives
    // four parts. The first two form the type, the third is the name and the fourth is the verb.
    for (size_t start = 0;;) {
      size_t slash = rest.find('/', start);
      parts.push_back(rest.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (parts.size() < 3) return json(404, {{"error", {{"code", "NotFound"}}}});
    const std::string type = parts[0] + "/" + parts[1], name = parts[2];
    const std::string verb = parts.size() > 3 ? parts[3] : "";
    std::lock_guard lock(mu_);
    // instanceView reads are polls, so they are left out of the call log.
    if (verb != "instanceView")
      calls_.push_back(r.method + " " + parts[1] + "/" + name + (verb.empty() ? "" : "/" + verb));
    // A refusal is keyed by verb; only start and deallocate consult it below.
    const bool refused = refused_.count(verb) > 0;

    if (type == "Microsoft.Compute/virtualMachines") {
      auto it = machines_.find(name);
      if (it == machines_.end()) return json(404, {{"error", {{"code", "ResourceNotFound"}}}});
      Machine& m = it->second;
      if (verb == "instanceView") {
        return json(
            200,
            {{"statuses",
              {{{"code", "ProvisioningState/succeeded"}}, {{"code", "PowerState/" + m.power}}}}});
      }
      if (r.method == "POST" && (verb == "start" || verb == "deallocate")) {
        // A refused operation leaves the power state unchanged and answers 202 with a failing
        // operation, so the failure shows up only when the poller asks.
        if (!refused) m.power = verb == "start" ? "running" : "deallocated";
        return accepted(!refused);
      }
      if (r.method == "PUT" && verb.empty()) {
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        // As on the real cloud, a resize is only accepted while the machine is deallocated;
        // otherwise it answers 409.
        if (m.power != "deallocated") return json(409, {{"error", {{"code", "Conflict"}}}});
        m.size = body["properties"]["hardwareProfile"]["vmSize"].get<std::string>();
        return json(200, {{"name", name}, {"properties", {{"provisioningState", "Succeeded"}}}});
      }
    }
    if (type == "Microsoft.Network/networkInterfaces") {
      auto it = nics_.find(name);
      if (it == nics_.end()) return json(404, {{"error", {{"code", "ResourceNotFound"}}}});
      if (r.method == "GET") return json(200, it->second);
      if (r.method == "PUT") {
        // A PUT replaces the stored interface wholesale, so later GETs return exactly what the
        // client sent.
        it->second = nlohmann::json::parse(r.body, nullptr, false);
        return json(200, {{"properties", {{"provisioningState", "Succeeded"}}}});
      }
    }
    if (r.method == "DELETE" &&
        (type == "Microsoft.Compute/disks" || type == "Microsoft.Compute/images")) {
      // The name is recorded as "disks/<name>" or "images/<name>" whether or not the resource
      // existed.
      deleted_.insert(parts[1] + "/" + name);
      return accepted(true);
    }
    // Any type or method not handled above, including a GET on a virtual machine, ends here with
    // 405.
    return json(405, {{"error", {{"code", "MethodNotAllowed"}}}});
  }

  std::map<std::string, Machine> machines_;
  std::map<std::string, nlohmann::json> nics_;
  std::set<std::string> deleted_;
  // Token requests and Resource Manager requests go to two separate servers, matching the separate
  // authority and resource manager URLs in the options.
  FakeHttp authority_{[this](const FakeRequest& r) { return token(r); }};
  FakeHttp arm_{[this](const FakeRequest& r) { return resource(r); }};
};

}  // namespace corvik::testing
