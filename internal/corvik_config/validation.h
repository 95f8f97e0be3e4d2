#pragma once
// The two validation profiles. Each returns the problems it found as texts, in the order the
// checks run, so that tests can see them without the process ending; initConfig logs each at
// error level and then ends with the fatal "Config is invalid".
//
// Server profile (ApplicationConfig), in three stages:
//  1. defaults: every default of the catalogue is worked out from the store as it is, and only
//     then stored for each key that has no value, so no default sees another (useAADLoginExtension
//     sees auth.azureAD.enabled as given; providers.azure.enabled sees providers.azure.vnetrg as
//     given, not as defaulted from providers.azure.rg);
//  2. the fourteen checks (login switch, cloud switch, LDAP, Azure AD authority, proxy vs the
//     AAD login extension, the no_proxy extension, Cognito, Active Directory, the required keys,
//     TLS, Azure, AWS, public addresses, mailing);
//  3. the outcome: no problems passes.
// Backup profile (BackupConfig): only the ten connection keys, no defaults.

#include <string>
#include <vector>

#include "internal/corvik_config/settings.h"
#include "internal/corvik_errors/result.h"

namespace corvik::config {

// Stage 1 of the server profile.
void applyDefaults();

// Stages 1 and 2 of the server profile: fills the defaults, extends proxy.noProxy when a proxy is
// on, and returns the problem texts.
std::vector<std::string> validateApplicationConfig();

// The backup profile's problem texts.
std::vector<std::string> validateBackupConfig();

// Runs a profile, logs each problem at error level and fails with "config is invalid" when there
// was any. An unknown profile fails with "Unknown config type %d" and logs nothing.
Status validateConfig(ConfigType type);

}  // namespace corvik::config
