#pragma once
// A small client of the EC2 Query interface: form-encoded POST requests signed with Signature V4,
// XML answers. Failures keep the interface's error code and message in their text
// ("api error <Code>: <Message>"), which apiErrorCode reads back.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "internal/cloud/operations.h"
#include "internal/corvik_errors/result.h"
#include "internal/providers/aws/sigv4.h"

namespace corvik::aws {

inline constexpr const char* kEc2ApiVersion = "2016-11-15";

struct Ec2Options {
  std::string endpoint;  // base URL, e.g. https://ec2.eu-west-1.amazonaws.com
  std::string region;
  Credentials credentials;
  std::chrono::milliseconds requestTimeout{60000};
  int attempts = 3;                           // for throttling and server-side failures
  std::chrono::milliseconds retryDelay{1000}; // doubled after each retry
};

// The EC2 endpoint: AWS_ENDPOINT_URL_EC2, else AWS_ENDPOINT_URL (values as given), else the
// regional public endpoint. Only https, or http to a loopback host, is accepted.
Result<std::string> ec2Endpoint(const std::string& region, const std::string& endpointUrlEc2,
                                const std::string& endpointUrl);

using Params = std::vector<std::pair<std::string, std::string>>;
using XmlDoc = std::shared_ptr<pugi::xml_document>;

// The interface's error code in a failure of Ec2Client::call, or empty.
std::string apiErrorCode(const Error& e);

class Ec2Client {
 public:
  // Fails when the region, the credentials or the endpoint are unusable.
  static Result<Ec2Client> make(Ec2Options options);

  // One action; the answer's document, or the failure.
  Result<XmlDoc> call(const std::string& action, const Params& params,
                      const cloud::Deadline& ctx) const;

 private:
  explicit Ec2Client(Ec2Options o) : options_(std::move(o)) {}
  Ec2Options options_;
};

}  // namespace corvik::aws
