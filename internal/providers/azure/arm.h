#pragma once
// A small client of Azure Resource Manager: the service principal's client-credentials token,
// JSON requests, and the waiting for long-running operations. The bearer token is only ever sent
// to the configured Resource Manager host, also when an answer names another address to poll.

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/cloud/operations.h"
#include "internal/corvik_errors/result.h"
#include "internal/timing/timings.h"

namespace corvik::azure {

inline constexpr const char* kComputeApiVersion = "2017-03-30";
inline constexpr const char* kNetworkApiVersion = "2017-10-01";

struct ArmOptions {
  std::string authorityHost = "https://login.microsoftonline.com/";  // AZURE_AUTHORITY_HOST
  std::string resourceManager = "https://management.azure.com/";  // AZURE_RESOURCE_MANAGER_ENDPOINT
  std::string tenantId, clientId, clientSecret, subscriptionId;
  timing::CloudTimings timings;
};

struct ArmResponse {
  long status = 0;
  nlohmann::json body;  // null when the answer had none or no JSON
  std::string retryAfter, asyncOperation, location;
};

// An accepted long-running operation, to be awaited.
struct Operation {
  std::string method;
  std::string resourcePath;  // the resource, for operations that report on it
  std::string apiVersion;
  ArmResponse first;
};

class ArmClient {
 public:
  // The authorizer: fails when the credentials or endpoints are unusable or no token is given.
  static Result<ArmClient> make(ArmOptions options);

  const ArmOptions& options() const { return options_; }
  // "/subscriptions/<id>/resourceGroups/<rg>/providers/<provider>/<name>", names encoded.
  std::string resourcePath(const std::string& resourceGroup, const std::string& provider,
                           const std::string& name) const;

  // One request; any status outside 2xx is a failure, 404 with ErrorCode::kNotFound.
  Result<ArmResponse> request(const std::string& method, const std::string& path,
                              const std::string& apiVersion, const cloud::Deadline& ctx,
                              const std::optional<nlohmann::json>& body = std::nullopt) const;
  // Submits a long-running operation.
  Result<Operation> begin(const std::string& method, const std::string& path,
                          const std::string& apiVersion, const cloud::Deadline& ctx,
                          const std::optional<nlohmann::json>& body = std::nullopt) const;
  // Polls it until it completes: failed or timed-out operations are failures.
  Status wait(const Operation& op, const cloud::Deadline& ctx) const;

 private:
  ArmClient(ArmOptions o, std::string token) : options_(std::move(o)), token_(std::move(token)) {}
  Result<ArmResponse> send(const std::string& method, const std::string& url,
                           const cloud::Deadline& ctx,
                           const std::optional<nlohmann::json>& body) const;
  ArmOptions options_;
  std::string token_;
};

}  // namespace corvik::azure
