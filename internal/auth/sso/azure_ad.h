#pragma once
// Azure AD sign-in: the server never reads the access token itself; Microsoft Graph answering the
// user's profile with it proves it, and the user's app role assignments decide the role.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/corvik_errors/result.h"

namespace corvik::auth::sso {

struct AzureADOptions {
  std::string graphUrl = "https://graph.microsoft.com";  // no trailing "/"
  std::string enterpriseApplicationObjectId;  // providers.azure.enterpriseApplicationObjectId
  std::string adminRoleId;                    // providers.azure.adminRoleId
  std::chrono::milliseconds timeout{30'000};  // each Graph request, up to the end of the body
  size_t maxBodyBytes = 4 * 1024 * 1024;
};

struct GraphResponse {
  std::string DisplayName;
  std::string UserPrincipalName;
  std::string Mail;
  std::string Id;  // the Azure object id
};

struct appRoleAssignmentValue {
  std::string appRoleId;
  std::string resourceId;
};

struct AzureIdentity {
  GraphResponse profile;
  int32_t role = 100;
};

// GET with "Authorization: Bearer <token>". Any status but 200 is `WrongCredentialsError`
// "Response status not OK, was <status>" (the body is logged at debug level); transport failures
// are given as they are. The token never reaches the log.
Result<std::string> execAzureRequest(const AzureADOptions& opts, const std::string& url,
                                     const std::string& accessToken);

// Graph JSON documents; properties are matched without regard to case, missing ones stay empty.
Result<GraphResponse> decodeGraphProfile(const std::string& body);
Result<std::vector<appRoleAssignmentValue>> decodeAppRoleAssignments(const std::string& body);

// 1000 when one assignment has both the configured enterprise application as resource and the
// configured administrator role; 100 otherwise. Empty configured ids match nothing.
int32_t azureRole(const AzureADOptions& opts,
                  const std::vector<appRoleAssignmentValue>& assignments);

// The profile from "/v1.0/me" and the role from "/beta/users/<id>/appRoleAssignments", the id
// percent-encoded as one path segment. An empty token fails with "AzureAD access token not
// provided" before any request; a profile without id is refused, as it could not be told apart
// from other such profiles.
Result<AzureIdentity> validateAzureToken(const AzureADOptions& opts,
                                         const std::string& accessToken);

// The email of a new Azure AD user: the mail, or the user principal name when mail is empty.
std::string azureEmail(const GraphResponse& profile);

}  // namespace corvik::auth::sso
