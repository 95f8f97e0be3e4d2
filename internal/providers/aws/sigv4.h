#pragma once
// AWS Signature Version 4 for requests to the AWS interfaces.

#include <string>
#include <utility>
#include <vector>

namespace corvik::aws {

struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // temporary credentials only
};

struct SigningRequest {
  std::string method;
  std::string path = "/";  // already percent-encoded
  std::string query;       // already percent-encoded, in any order
  std::vector<std::pair<std::string, std::string>> headers;  // host and x-amz-date among them
  std::string body;
};

std::string sha256Hex(const std::string& data);
std::string hmacSha256(const std::string& key, const std::string& data);

// The canonical request and the string to sign, exposed for diagnostics and tests.
std::string canonicalRequest(const SigningRequest& request, std::string* signedHeaders = nullptr);
std::string signingKey(const std::string& secret, const std::string& date,
                       const std::string& region, const std::string& service);
// The value of the Authorization header; `amzDate` is the x-amz-date text (YYYYMMDDTHHMMSSZ).
std::string authorization(const SigningRequest& request, const Credentials& credentials,
                          const std::string& region, const std::string& service,
                          const std::string& amzDate);
// The current time as an x-amz-date text.
std::string amzDateNow();

}  // namespace corvik::aws
