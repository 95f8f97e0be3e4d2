/*
 * Sends EC2 Query actions. ec2Endpoint picks the endpoint, make accepts only usable options, and
 * call form-encodes Action, Version and the caller's parameters, signs each POST with Signature V4
 * and returns the parsed XML answer. Transport failures other than timeouts are retried, and so
 * are throttling and server errors, with a doubling delay while attempts and the caller's deadline
 * allow. Failures put "api error <Code>: <Message>" in their text, which apiErrorCode reads back.
 */
#include "internal/providers/aws/ec2.h"

#include <fmt/core.h>

#include "internal/cloud/endpoint.h"
#include "internal/httpclient/http_client.h"
#include "internal/text/hex.h"

namespace corvik::aws {

namespace {
// Pairs are joined in their given order with both key and value percent-encoded, e.g. {Action,
// DescribeInstances}, {InstanceId.1, i-1} gives "Action=DescribeInstances&InstanceId.1=i-1".
std::string formEncode(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += text::percentEncode(k) + "=" + text::percentEncode(v);
  }
  return out;
}

// Any 5xx status counts, and so does any of the three throttling codes whatever the status; the
// same test later marks a final failure as unavailable.
bool retryable(long status, const std::string& code) {
  return status >= 500 || code == "Throttling" || code == "RequestLimitExceeded" ||
         code == "ThrottlingException";
}
}  // namespace

Result<std::string> ec2Endpoint(const std::string& region, const std::string& endpointUrlEc2,
                                const std::string& endpointUrl) {
  // The EC2-specific override wins over the general one; the regional default needs a region and
  // skips the endpoint check.
  std::string url = !endpointUrlEc2.empty() ? endpointUrlEc2 : endpointUrl;
  if (url.empty()) {
    if (region.empty()) return fail("no AWS region is set (AWS_REGION)");
    return "https://ec2." + region + ".amazonaws.com";
  }
  if (!cloud::acceptableEndpoint(url)) {
    return fail("EC2 endpoint " + url + " is neither https nor http on a loopback host",
                ErrorCode::kInvalidArgument);
  }
  return url;
}

std::string apiErrorCode(const Error& e) {
  const std::string& t = e.text();
  size_t at = t.find("api error ");
  if (at == std::string::npos) return {};
  // Skips the 10 characters of "api error "; the code runs to the next colon, or to the end when
  // there is none, so "api error InvalidKeyPair.NotFound: gone" gives "InvalidKeyPair.NotFound".
  at += 10;
  size_t end = t.find(':', at);
  return t.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

Result<Ec2Client> Ec2Client::make(Ec2Options options) {
  if (options.region.empty()) return fail("no AWS region is set (AWS_REGION)");
  if (options.credentials.accessKeyId.empty() || options.credentials.secretAccessKey.empty()) {
    return fail("no AWS credentials are set (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY)");
  }
  if (!cloud::acceptableEndpoint(options.endpoint)) {
    return fail(
        "EC2 endpoint " + options.endpoint + " is neither https nor http on a loopback host",
        ErrorCode::kInvalidArgument);
  }
  return Ec2Client(std::move(options));
}

Result<XmlDoc> Ec2Client::call(const std::string& action, const Params& params,
                               const cloud::Deadline& ctx) const {
  auto url = cloud::parseUrl(options_.endpoint);
  std::string host = url->hostPort;
  std::string path = url->path;
  // Action and Version lead, then the caller's parameters in order; the body is built once and
  // reused by every attempt.
  Params all{{"Action", action}, {"Version", kEc2ApiVersion}};
  all.insert(all.end(), params.begin(), params.end());
  const std::string body = formEncode(all);
  std::string target = url->scheme + "://" + host + path;

  auto delay = options_.retryDelay;
  // A fresh X-Amz-Date and signature are made on each attempt, so a retried request carries its
  // own signing time.
  for (int attempt = 1;; ++attempt) {
    if (ctx.expired()) return cloud::deadlineExceeded();
    SigningRequest signing;
    signing.method = "POST";
    signing.path = path;
    std::string amzDate = amzDateNow();
    signing.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                       {"Host", host},
                       {"X-Amz-Date", amzDate}};
    if (!options_.credentials.sessionToken.empty()) {
      signing.headers.emplace_back("X-Amz-Security-Token", options_.credentials.sessionToken);
    }
    signing.body = body;
    httpclient::Request req;
    req.method = "POST";
    req.url = target;
    req.headers = signing.headers;
    req.headers.emplace_back("Authorization", authorization(signing, options_.credentials,
                                                            options_.region, "ec2", amzDate));
    req.body = body;
    req.timeout = ctx.cap(options_.requestTimeout);
    req.followRedirects = false;
    auto resp = httpclient::send(req);
    if (!resp.ok()) {
      // A request cut short by the caller's deadline is the deadline's failure, not the request's.
      if (ctx.expired()) return cloud::deadlineExceeded();
      // Timeouts are not retried; with the defaults of three attempts and one second, the waits
      // are one then two seconds before the third failure is returned.
      if (attempt < options_.attempts && !resp.error().is(ErrorCode::kTimeout) &&
          ctx.sleep(delay)) {
        delay *= 2;
        continue;
      }
      return Error::wrap("operation error EC2: " + action, resp.error());
    }
    auto doc = std::make_shared<pugi::xml_document>();
    auto parsed = doc->load_buffer(resp->body.data(), resp->body.size());
    if (resp->status >= 200 && resp->status < 300) {
      if (!parsed) {
        return fail(fmt::format("operation error EC2: {}, cannot read the answer: {}", action,
                                parsed.description()));
      }
      return doc;
    }
    std::string code, message;
    if (parsed) {
      auto error = doc->child("Response").child("Errors").child("Error");
      code = error.child_value("Code");
      message = error.child_value("Message");
    }
    // An answer without a readable error code is named after its status, e.g. "HTTP503", which
    // retryable still accepts through the status.
    if (code.empty()) code = fmt::format("HTTP{}", resp->status);
    if (attempt < options_.attempts && retryable(resp->status, code) && ctx.sleep(delay)) {
      delay *= 2;
      continue;
    }
    ErrorCode ec = ErrorCode::kUnknown;
    // A code containing "NotFound" wins over the status, so "InvalidInstanceID.NotFound" becomes
    // kNotFound even on a 400.
    if (code.find("NotFound") != std::string::npos)
      ec = ErrorCode::kNotFound;
    else if (resp->status == 401 || resp->status == 403)
      ec = ErrorCode::kPermissionDenied;
    else if (retryable(resp->status, code))
      ec = ErrorCode::kUnavailable;
    return fail(
        fmt::format(
            "operation error EC2: {}, https response error StatusCode: {}, api error {}: {}",
            action, resp->status, code, message),
        ec);
  }
}

}  // namespace corvik::aws
