/*
 * Tests the internal config service against settings and environment variables set through the
 * ConfigTest fixture. Every call reads the current values, so a change made between two calls
 * shows up in the next answer. The Python client URL is built from asset names the service gets
 * from a callback, and the fixture points that callback at a member each case can replace.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/file_sets.h"
#include "services/v_internal/config_service.h"
#include "tests/support/test_env.h"
#include "tests/unit/corvik_config/config_test_env.h"

namespace corvik::config::testing {
namespace {

using Names = std::vector<std::string>;

class ConfigServiceTest : public ConfigTest {
 protected:
  // The test starts from the asset names of the real Python client set; the second test replaces
  // them case by case.
  Names files_ = assets::pythonclientAssets().assetNames();
  // The lambda returns files_ by value each time it is called, so assigning files_ in a test
  // changes what the service's next call sees.
  services::v_internal::ConfigService service_{[this] { return files_; }};
  twirp::Context ctx_;
};

TEST_F(ConfigServiceTest, AnswersFromTheSettingsAtEachCall) {
  set(keys::kProvidersAzureEnabled, true);
  set(keys::kProvidersAwsEnabled, false);
  // An empty request is enough; the answer depends only on the settings.
  auto clouds = service_.GetEnabledClouds(ctx_, {});
  ASSERT_TRUE(clouds.ok());
  EXPECT_TRUE(clouds.response()->azure_enabled());
  EXPECT_FALSE(clouds.response()->aws_enabled());

  // Unset settings and variables give empty texts; the switches of the sign-ins are not read.
  auto azure = service_.GetAzureAuthConfig(ctx_, {});
  ASSERT_TRUE(azure.ok());
  EXPECT_EQ(azure.response()->client_id(), "");
  EXPECT_EQ(azure.response()->authority(), "");
  // With nothing set, the graph scopes still hold the one value "user.read".
  EXPECT_THAT(azure.response()->graph_scopes(), ::testing::ElementsAre("user.read"));

  // The client ID comes from an environment variable, while the authority and the sign-in fields
  // come from settings.
  setEnv("AZURE_CLIENT_ID", "client-7");
  set(keys::kProvidersAzureAuthority, "https://login.example/tenant");
  set(keys::kAuthAwsCognitoUserPoolId, "pool");
  set(keys::kAuthAwsCognitoUserPoolWebClientId, "web");
  set(keys::kAuthAwsCognitoDomain, "domain");
  set(keys::kAuthAwsCognitoRedirectSignIn, "in");
  set(keys::kAuthAwsCognitoRedirectSignOut, "out");
  azure = service_.GetAzureAuthConfig(ctx_, {});
  EXPECT_EQ(azure.response()->client_id(), "client-7");
  EXPECT_EQ(azure.response()->authority(), "https://login.example/tenant");
  auto cognito = service_.GetAwsCognitoAuthConfig(ctx_, {});
  ASSERT_TRUE(cognito.ok());
  const auto& c = *cognito.response();
  // Joining the five fields compares them all in one check. Each field must hold exactly its own
  // value; a field left empty would shorten the joined string.
  EXPECT_EQ(c.user_pool_id() + c.user_pool_web_client_id() + c.domain() + c.redirect_sign_in() +
                c.redirect_sign_out(),
            "poolwebdomaininout");
}

TEST_F(ConfigServiceTest, PythonClientUrlNamesTheWheelOfTheSet) {
  auto url = service_.GetPythonClientUrl(ctx_, {});
  ASSERT_TRUE(url.ok());
  // With the real asset set, the URL is "/clients/python/" followed by the wheel's path inside the
  // set.
  EXPECT_EQ(url.response()->url(), "/clients/python/dist/corvik_client-1.3.0-py3-none-any.whl");

  struct Case {
    Names files;
    std::string url;
  };
  // The first four cases have no matching wheel and fall back to the bare directory: no files,
  // only a source archive, a wheel whose name has a prefix in front of the expected name, and a
  // directory with that name but no .whl file. In the last case the wheel is found after a
  // non-matching entry and in a nested directory.
  const Case cases[] = {
      {{}, "/clients/python/"},
      {{"dist/corvik_client-1.3.0.tar.gz"}, "/clients/python/"},
      {{"dist/my_corvik_client-1.0-py3-none-any.whl"}, "/clients/python/"},
      {{"corvik_client/readme.txt"}, "/clients/python/"},
      {{"README", "a/b/corvik_client-2.whl"}, "/clients/python/a/b/corvik_client-2.whl"},
  };
  for (const Case& c : cases) {
    files_ = c.files;
    // A fresh capture for each case, so the log check sees only this call's output.
    corvik::testing::LogCapture logs;
    auto r = service_.GetPythonClientUrl(ctx_, {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response()->url(), c.url);
    // The "cannot locate" warning must be logged exactly when the answer is the bare directory.
    EXPECT_EQ(logs.contains("Cannot locate python client whl file"), c.url == "/clients/python/");
  }
}

}  // namespace
}  // namespace corvik::config::testing
