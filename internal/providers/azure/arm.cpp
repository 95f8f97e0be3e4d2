/*
 * Talks to Azure Resource Manager with a bearer token. make exchanges the service principal's
 * secret for a token at the authority host. send issues one JSON request and keeps the body and
 * the Retry-After, Azure-AsyncOperation and Location headers; request turns a non-2xx status into
 * an error; begin wraps a first answer with its method, path and API version. wait then follows
 * that answer to completion by polling the async-operation URL, the Location URL or the resource
 * itself, stopping on terminal states, repeated poll failures or the deadline.
 */
#include "internal/providers/azure/arm.h"

#include <fmt/core.h>

#include "internal/cloud/endpoint.h"
#include "internal/httpclient/http_client.h"
#include "internal/text/hex.h"

namespace corvik::azure {

namespace {
std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string jsonText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Error statusError(const std::string& method, const std::string& url, const ArmResponse& r) {
  std::string code, message;
  if (r.body.is_object()) {
    auto e = r.body.find("error");
    if (e != r.body.end() && e->is_object()) {
      code = jsonText(*e, "code");
      message = jsonText(*e, "message");
    }
  }
  ErrorCode ec = ErrorCode::kUnknown;
  // Only the HTTP status picks the code; the body's code and message go into the text, so a 429
  // with Code "TooManyRequests" gives kUnavailable.
  if (r.status == 404)
    ec = ErrorCode::kNotFound;
  else if (r.status == 401 || r.status == 403)
    ec = ErrorCode::kPermissionDenied;
  else if (r.status == 429 || r.status >= 500)
    ec = ErrorCode::kUnavailable;
  return Error(fmt::format("{} {}: StatusCode={} Code=\"{}\" Message=\"{}\"", method, url, r.status,
                           code, message),
               ec);
}

// Only a whole non-negative count of seconds is honoured: "5" waits five seconds, while "5s", "-1"
// or an HTTP date fall back to the default pause.
std::chrono::milliseconds retryAfter(const ArmResponse& r, std::chrono::milliseconds fallback) {
  if (r.retryAfter.empty()) return fallback;
  try {
    size_t used = 0;
    long seconds = std::stol(r.retryAfter, &used);
    if (used == r.retryAfter.size() && seconds >= 0) return std::chrono::seconds(seconds);
  } catch (const std::exception&) {
  }
  return fallback;
}

// Any other state, including an empty one, is treated by wait as still in progress.
bool terminalFailure(const std::string& state) {
  return state == "Failed" || state == "Canceled";
}

std::string provisioningState(const nlohmann::json& body) {
  if (!body.is_object()) return {};
  auto p = body.find("properties");
  return p != body.end() && p->is_object() ? jsonText(*p, "provisioningState") : std::string();
}
}  // namespace

Result<ArmClient> ArmClient::make(ArmOptions o) {
  // All three principal values are checked before any request, and both endpoints must pass the
  // endpoint check, since the secret goes to one and the token to the other.
  if (o.tenantId.empty() || o.clientId.empty() || o.clientSecret.empty()) {
    return fail(
        "no Azure service principal is set (AZURE_TENANT_ID, AZURE_CLIENT_ID, "
        "AZURE_CLIENT_SECRET)");
  }
  for (const std::string* url : {&o.authorityHost, &o.resourceManager}) {
    if (!cloud::acceptableEndpoint(*url)) {
      return fail("Azure endpoint " + *url + " is neither https nor http on a loopback host",
                  ErrorCode::kInvalidArgument);
    }
  }
  httpclient::Request req;
  req.method = "POST";
  req.url =
      trimSlash(o.authorityHost) + "/" + text::percentEncode(o.tenantId) + "/oauth2/v2.0/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "grant_type=client_credentials&client_id=" + text::percentEncode(o.clientId) +
             "&client_secret=" + text::percentEncode(o.clientSecret) +
             "&scope=" + text::percentEncode(trimSlash(o.resourceManager) + "/.default");
  req.timeout = o.timings.cloudRequest;
  req.followRedirects = false;
  auto resp = httpclient::send(req);
  if (!resp.ok()) return Error::wrap("cannot get an Azure token", resp.error());
  auto body = nlohmann::json::parse(resp->body, nullptr, false);
  std::string token = body.is_object() ? jsonText(body, "access_token") : std::string();
  // A 200 without an access_token is a failure too; the reason is error_description, else error,
  // else empty.
  if (resp->status != 200 || token.empty()) {
    std::string why = body.is_object() ? jsonText(body, "error_description") : std::string();
    if (why.empty() && body.is_object()) why = jsonText(body, "error");
    return fail(fmt::format("cannot get an Azure token: StatusCode={} {}", resp->status, why),
                ErrorCode::kUnauthenticated);
  }
  return ArmClient(std::move(o), std::move(token));
}

std::string ArmClient::resourcePath(const std::string& resourceGroup, const std::string& provider,
                                    const std::string& name) const {
  // Only the subscription, group and name are percent-encoded; the provider is inserted as given,
  // so its own slashes survive.
  return "/subscriptions/" + text::percentEncode(options_.subscriptionId) + "/resourceGroups/" +
         text::percentEncode(resourceGroup) + "/providers/" + provider + "/" +
         text::percentEncode(name);
}

Result<ArmResponse> ArmClient::send(const std::string& method, const std::string& url,
                                    const cloud::Deadline& ctx,
                                    const std::optional<nlohmann::json>& body) const {
  if (ctx.expired()) return cloud::deadlineExceeded();
  httpclient::Request req;
  req.method = method;
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token_}, {"Accept", "application/json"}};
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body->dump();
  }
  req.timeout = ctx.cap(options_.timings.cloudRequest);
  req.followRedirects = false;
  auto resp = httpclient::send(req);
  // Non-2xx answers come back as data, not errors, which lets wait count 429 and 5xx as retryable
  // poll failures.
  if (!resp.ok()) return resp.error();
  ArmResponse out;
  out.status = resp->status;
  // An unparseable body becomes null rather than a failure, so readers test is_object first.
  if (!resp->body.empty()) out.body = nlohmann::json::parse(resp->body, nullptr, false);
  if (out.body.is_discarded()) out.body = nullptr;
  out.retryAfter = resp->header("Retry-After");
  out.asyncOperation = resp->header("Azure-AsyncOperation");
  out.location = resp->header("Location");
  return out;
}

Result<ArmResponse> ArmClient::request(const std::string& method, const std::string& path,
                                       const std::string& apiVersion, const cloud::Deadline& ctx,
                                       const std::optional<nlohmann::json>& body) const {
  std::string url = trimSlash(options_.resourceManager) + path + "?api-version=" + apiVersion;
  auto resp = send(method, url, ctx, body);
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status >= 300) return statusError(method, url, *resp);
  return resp;
}

Result<Operation> ArmClient::begin(const std::string& method, const std::string& path,
                                   const std::string& apiVersion, const cloud::Deadline& ctx,
                                   const std::optional<nlohmann::json>& body) const {
  auto resp = request(method, path, apiVersion, ctx, body);
  if (!resp.ok()) return resp.error();
  return Operation{method, path, apiVersion, std::move(*resp)};
}

Status ArmClient::wait(const Operation& op, const cloud::Deadline& ctx) const {
  enum class Mode { kAsync, kLocation, kResource } mode;
  std::string url;
  // The async-operation header takes precedence over Location; only when neither is present is a
  // PUT whose state is not yet Succeeded followed by reading the resource again, and anything else
  // finished with the first answer.
  if (!op.first.asyncOperation.empty()) {
    mode = Mode::kAsync;
    url = op.first.asyncOperation;
  } else if (!op.first.location.empty()) {
    mode = Mode::kLocation;
    url = op.first.location;
  } else if (op.method == "PUT" && !provisioningState(op.first.body).empty() &&
             provisioningState(op.first.body) != "Succeeded") {
    if (terminalFailure(provisioningState(op.first.body))) {
      return fail(fmt::format("{} {}: the operation ended as {}", op.method, op.resourcePath,
                              provisioningState(op.first.body)));
    }
    mode = Mode::kResource;
    url = trimSlash(options_.resourceManager) + op.resourcePath + "?api-version=" + op.apiVersion;
  } else {
    return {};  // completed with the first answer
  }
  // The token goes to the Resource Manager only.
  if (cloud::origin(url) != cloud::origin(options_.resourceManager)) {
    return fail(fmt::format("{} {}: refusing to poll the operation at {}", op.method,
                            op.resourcePath, url));
  }

  // Without a caller deadline, a fresh one of azureWaitWithoutDeadline bounds the wait.
  const cloud::Deadline limit =
      ctx.has() ? ctx : cloud::Deadline::in(options_.timings.azureWaitWithoutDeadline);
  auto interval = retryAfter(op.first, options_.timings.azurePollDefault);
  int failures = 0;
  for (;;) {
    // The pause comes before every poll, the first included, and a pause the deadline cannot fit
    // ends the wait as a timeout.
    if (!limit.sleep(interval)) {
      return fail(
          fmt::format("{} {}: the operation did not complete in time", op.method, op.resourcePath),
          ErrorCode::kTimeout);
    }
    auto resp = send("GET", url, limit, std::nullopt);
    // Transport failures, 429 and 5xx count toward azurePollFailures; once that is reached, the
    // last failure is returned.
    bool failedPoll = !resp.ok() || resp->status == 429 || resp->status >= 500;
    if (failedPoll) {
      ++failures;
      if (failures >= options_.timings.azurePollFailures) {
        Error why = resp.ok() ? statusError("GET", url, *resp) : resp.error();
        return Error::wrap(
            fmt::format("{} {}: polling the operation failed", op.method, op.resourcePath), why);
      }
      const auto& pauses = options_.timings.azurePollRetry;
      // Pauses after failures come from azurePollRetry by failure count, with the last entry
      // repeating: with two entries, failures one, two and three wait pauses[0], pauses[1],
      // pauses[1].
      interval = pauses[std::min<size_t>(static_cast<size_t>(failures - 1), pauses.size() - 1)];
      continue;
    }
    // Any other 3xx or 4xx answer ends the wait at once.
    if (resp->status >= 300) return statusError("GET", url, *resp);
    interval = retryAfter(*resp, options_.timings.azurePollDefault);
    switch (mode) {
      case Mode::kAsync: {
        std::string status = resp->body.is_object() ? jsonText(resp->body, "status") : "";
        if (status == "Succeeded") return {};
        if (terminalFailure(status)) {
          std::string code, message;
          if (resp->body.contains("error") && resp->body["error"].is_object()) {
            code = jsonText(resp->body["error"], "code");
            message = jsonText(resp->body["error"], "message");
          }
          return fail(fmt::format("{} {}: the operation ended as {}: Code=\"{}\" Message=\"{}\"",
                                  op.method, op.resourcePath, status, code, message));
        }
        break;
      }
      case Mode::kLocation:
        // The Location URL answers 202 while the operation runs; any other 2xx means it has
        // completed.
        if (resp->status != 202) return {};
        break;
      case Mode::kResource: {
        std::string state = provisioningState(resp->body);
        if (state == "Succeeded") return {};
        if (terminalFailure(state)) {
          return fail(
              fmt::format("{} {}: the operation ended as {}", op.method, op.resourcePath, state));
        }
        break;
      }
    }
  }
}

}  // namespace corvik::azure
