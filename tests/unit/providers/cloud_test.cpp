#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/corvik_config/settings.h"
#include "internal/providers/aws_vars/aws_vars.h"
#include "internal/providers/azure_vars/azure_vars.h"
#include "internal/providers/cloud.h"
#include "tests/support/test_env.h"

namespace corvik::providers {
namespace {

class CloudFactsTest : public ::testing::Test {
 protected:
  void SetUp() override { config::resetForTest(); }
  void TearDown() override { config::resetForTest(); }
};

TEST_F(CloudFactsTest, PerCloudFactsAndUnknownClouds) {
  config::set(config::keys::kProvidersAwsPackerInstanceType, "m5.large");
  config::set(config::keys::kProvidersAzurePackerInstanceType, "Standard_DS2_v2");
  struct Case {
    std::string cloud, user, path, packer;
  } known[] = {
      {"aws", "ubuntu", "/home/ubuntu/zul-config/config.toml", "m5.large"},
      {"azure", "corvik", "/home/corvik/zul-config/config.toml", "Standard_DS2_v2"},
  };
  for (const auto& c : known) {
    EXPECT_EQ(VmUsername(c.cloud).valueOr(""), c.user);
    EXPECT_EQ(VmConfigTomlPath(c.cloud).valueOr(""), c.path);
    EXPECT_EQ(PackerInstanceType(c.cloud).valueOr(""), c.packer);
  }
  // Letter case counts; a near miss names no cloud.
  for (std::string cloud : {"AWS", "Azure", "aws ", ""}) {
    testing::LogCapture capture;
    auto user = VmUsername(cloud);
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error().text(), "cannot get username for system in " + cloud);
    EXPECT_TRUE(capture.contains("Cannot get username for system"));
    auto path = VmConfigTomlPath(cloud);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().text(), "cannot get vm's config.toml path for system in " + cloud);
    auto packer = PackerInstanceType(cloud);
    ASSERT_FALSE(packer.ok());
    EXPECT_EQ(packer.error().text(), "cannot get packer instance type for " + cloud);
  }
}

TEST_F(CloudFactsTest, NetworkNamesAreTheLastSegmentOfTheirIdentifiers) {
  struct Case {
    std::string setting, want;
  } cases[] = {
      {"/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/corvik-vnet",
       "corvik-vnet"},
      {"corvik-vnet", "corvik-vnet"},
      {"", ""},
      {"trailing/", ""},
  };
  for (const auto& c : cases) {
    config::set(config::keys::kProvidersAzureVnet, c.setting);
    config::set(config::keys::kProvidersAzureSubnet, c.setting + (c.setting.empty() ? "" : "-sub"));
    EXPECT_EQ(azure_vars::VnetName(), c.want) << c.setting;
  }
  config::set(config::keys::kProvidersAzureSubnet, "/a/b/subnets/default");
  EXPECT_EQ(azure_vars::SubnetName(), "default");
}

TEST_F(CloudFactsTest, AccessorsReadTheirSourceAtEveryCall) {
  config::set(config::keys::kProvidersAwsOwner, "1234");
  EXPECT_EQ(aws_vars::Owner(), "1234");
  config::set(config::keys::kProvidersAwsOwner, "5678");
  EXPECT_EQ(aws_vars::Owner(), "5678");

  EXPECT_EQ(aws_vars::SshInterface(), "private_ip");
  config::set(config::keys::kPackerUsePublicIP, true);
  EXPECT_EQ(aws_vars::SshInterface(), "public_ip");

  ::setenv("AZURE_TENANT_ID", "tenant-1", 1);
  EXPECT_EQ(azure_vars::TenantId(), "tenant-1");
  ::unsetenv("AZURE_TENANT_ID");
  EXPECT_EQ(azure_vars::TenantId(), "");
  EXPECT_EQ(azure_vars::GraphScopes(), std::vector<std::string>{"user.read"});
}

}  // namespace
}  // namespace corvik::providers
