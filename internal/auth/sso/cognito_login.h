#pragma once
// Amazon Cognito identity tokens: the signature is checked against the user pool's key set, the
// token must be an identity token ("token_use" "id") of the configured pool (issuer) and, when a
// web client id is configured, issued to it; the pool's groups decide the role.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/auth/sso/cognito_keys.h"
#include "internal/corvik_errors/result.h"

namespace corvik::auth::sso {

struct CognitoOptions {
  std::string region;          // AWS_REGION
  std::string userPoolId;      // auth.awsCognito.userPoolId
  std::string webClientId;     // auth.awsCognito.userPoolWebClientId; empty: any audience
  std::string adminsGroup;     // auth.awsCognito.adminsGroup
  std::string usersGroup;      // auth.awsCognito.usersGroup
  bool implicitGrant = false;  // auth.awsCognito.implicitGrant
  // The key set document; empty: the pool's public address in its region.
  std::string jwksUrl;
};

struct AwsCognitoTokenClaims {
  std::string Email;
  std::string Name;
  std::string CognitoUsername;
  std::vector<std::string> Groups;
  std::vector<std::string> Audience;  // "aud", a text or a list of texts
  int64_t ExpiresAt = 0;
  std::string Id;  // "jti"
  int64_t IssuedAt = 0;
  std::string Issuer;
  int64_t NotBefore = 0;
  std::string Subject;
  std::string TokenUse;  // "token_use"
};

// The identity a verified token establishes, with the role the user is to have.
struct CognitoIdentity {
  AwsCognitoTokenClaims claims;
  int32_t role = 100;
};

// "https://cognito-idp.<region>.amazonaws.com/<userPoolId>"; fails for a region or pool id that
// cannot be part of that address.
Result<std::string> cognitoIssuer(const CognitoOptions& opts);
Result<std::string> cognitoJwksUrl(const CognitoOptions& opts);

// Verifies the token (algorithm, key, signature, times, issuer, token use, audience) and reads its
// claims. An algorithm outside the RSA family fails with "unexpected signing method: <alg>"
// without any key fetch.
Result<AwsCognitoTokenClaims> parseCognitoToken(CognitoKeySet& keys, const CognitoOptions& opts,
                                                const std::string& token);

// The names, in their order, equal to the administrators' or the users' group. An empty
// configured group matches nothing.
std::vector<std::string> getRecognizedGroups(const CognitoOptions& opts,
                                             const std::vector<std::string>& groups);
bool isAdmin(const CognitoOptions& opts, const std::vector<std::string>& groups);

// Everything a Cognito sign-in decides before it touches the database: the verified claims and
// the role (1000 for the administrators' group, else 100). Failures: the verification's,
// `AwsCognitoAuthorizationError` for a user in neither group while implicit grant is off, and a
// plain failure for a token without "cognito:username".
Result<CognitoIdentity> validateCognitoToken(CognitoKeySet& keys, const CognitoOptions& opts,
                                             const std::string& token);

bool isAwsCognitoAuthorizationError(const Error& e);

}  // namespace corvik::auth::sso
