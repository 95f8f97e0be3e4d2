/*
 * Turns a caller's Azure AD access token into a profile and a role by asking Microsoft Graph.
 * validateAzureToken first fetches "/v1.0/me" through execAzureRequest and decodes it with
 * decodeGraphProfile, then uses the profile id from that answer to fetch the app role assignments,
 * which azureRole maps to 1000 or 100. The two requests must run in that order, because the second
 * needs the id. The anonymous helpers parse each body as a JSON object and read text properties
 * matched without regard to case; a missing or null property stays empty. azureEmail picks the
 * address a new user is stored with.
 */
#include "internal/auth/sso/azure_ad.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/auth/directory/ldap_directory.h"
#include "internal/corvik_logs/log.h"
#include "internal/httpclient/http_client.h"
#include "internal/text/ascii.h"
#include "internal/text/hex.h"

namespace corvik::auth::sso {
namespace {

// The member named `name`: an exact match first, else the first one equal without regard to case.
const nlohmann::json* property(const nlohmann::json& obj, std::string_view name) {
  // The exact lookup comes before the case-folding scan. When members differ only by case, such as
  // "Mail" and "mail", the exactly named one wins; otherwise the first fold match in the object's
  // iteration order is used.
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (text::equalFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

Status readText(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const nlohmann::json* v = property(obj, name);
  // A missing or null property leaves `out` untouched, so its default empty string stays. Only a
  // present value that is not a string fails.
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(fmt::format("Graph property {} is not a text", name));
  out = v->get<std::string>();
  return {};
}

Result<nlohmann::json> parseObject(const std::string& body) {
  // The parse runs with exceptions off, so malformed input gives a discarded value instead of
  // throwing.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return fail("Graph answer is not JSON");
  if (!doc.is_object()) return fail("Graph answer is not a JSON object");
  return doc;
}

}  // namespace

Result<std::string> execAzureRequest(const AzureADOptions& opts, const std::string& url,
                                     const std::string& accessToken) {
  // No redirects: the bearer token is for Graph alone.
  auto resp = httpclient::send({.method = "GET",
                                .url = url,
                                .headers = {{"Authorization", "Bearer " + accessToken}},
                                .timeout = opts.timeout,
                                .maxBodyBytes = opts.maxBodyBytes,
                                .followRedirects = false});
  // Transport failures are logged and returned unchanged, not turned into credential failures.
  if (!resp.ok()) {
    log::error().err(resp.error()).msg("Cannot exec request");
    return resp.error();
  }
  // Every status other than 200 becomes wrongCredentialsError, including a 3xx, since redirects
  // are not followed.
  if (resp->status != 200) {
    log::debug().msg("Response: " + resp->body);
    log::debug().msg("Response: " + std::to_string(resp->status));
    return wrongCredentialsError(fmt::format("Response status not OK, was {}", resp->status));
  }
  return std::move(resp->body);
}

Result<GraphResponse> decodeGraphProfile(const std::string& body) {
  auto doc = parseObject(body);
  if (!doc.ok()) return doc.error();
  GraphResponse out;
  // The initializer list evaluates all four reads before the loop runs. The loop then returns the
  // first failure in this order: displayName, userPrincipalName, mail, id.
  for (Status s : {readText(*doc, "displayName", out.DisplayName),
                   readText(*doc, "userPrincipalName", out.UserPrincipalName),
                   readText(*doc, "mail", out.Mail), readText(*doc, "id", out.Id)}) {
    if (!s.ok()) return s.error();
  }
  return out;
}

Result<std::vector<appRoleAssignmentValue>> decodeAppRoleAssignments(const std::string& body) {
  auto doc = parseObject(body);
  if (!doc.ok()) return doc.error();
  std::vector<appRoleAssignmentValue> out;
  const nlohmann::json* list = property(*doc, "value");
  // An answer without "value", or with a null one, gives no assignments and so role 100.
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return fail("Graph property value is not a list");
  for (const auto& item : *list) {
    // A null entry adds an assignment with empty ids. It can never match, because azureRole
    // returns early when either configured id is empty.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return fail("Graph app role assignment is not an object");
    appRoleAssignmentValue a;
    for (Status s :
         {readText(item, "appRoleId", a.appRoleId), readText(item, "resourceId", a.resourceId)}) {
      if (!s.ok()) return s.error();
    }
    out.push_back(std::move(a));
  }
  return out;
}

int32_t azureRole(const AzureADOptions& opts,
                  const std::vector<appRoleAssignmentValue>& assignments) {
  // This early return keeps an assignment with empty ids from matching an empty configuration.
  if (opts.enterpriseApplicationObjectId.empty() || opts.adminRoleId.empty()) return 100;
  for (const auto& a : assignments) {
    // Both ids must sit in the same assignment. A resource match in one entry and a role match in
    // another still gives 100.
    if (a.resourceId == opts.enterpriseApplicationObjectId && a.appRoleId == opts.adminRoleId) {
      return 1000;
    }
  }
  return 100;
}

Result<AzureIdentity> validateAzureToken(const AzureADOptions& opts,
                                         const std::string& accessToken) {
  // No request is sent without a token.
  if (accessToken.empty()) return fail("AzureAD access token not provided");
  auto me = execAzureRequest(opts, opts.graphUrl + "/v1.0/me", accessToken);
  if (!me.ok()) return me.error();
  auto profile = decodeGraphProfile(*me);
  if (!profile.ok()) {
    log::error().err(profile.error()).msg("");
    return profile.error();
  }
  // The id is empty when Graph left it out or sent null; the profile is refused rather than linked
  // to no particular user.
  if (profile->Id.empty()) {
    Error e("Graph profile has no id");
    log::error().err(e).str("userPrincipalName", profile->UserPrincipalName).msg("");
    return e;
  }
  auto roles = execAzureRequest(
      opts,
      opts.graphUrl + "/beta/users/" + text::percentEncode(profile->Id) + "/appRoleAssignments",
      accessToken);
  if (!roles.ok()) return roles.error();
  auto assignments = decodeAppRoleAssignments(*roles);
  if (!assignments.ok()) {
    log::error().err(assignments.error()).str("azureId", profile->Id).msg("");
    return assignments.error();
  }
  int32_t role = azureRole(opts, *assignments);
  return AzureIdentity{.profile = std::move(*profile), .role = role};
}

// A missing, null or empty mail falls back to the user principal name, which may also be empty.
std::string azureEmail(const GraphResponse& profile) {
  return profile.Mail.empty() ? profile.UserPrincipalName : profile.Mail;
}

}  // namespace corvik::auth::sso
