// Runs check_templates.py over the embedded template tree with the variables the driver passes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/providers/terraform/driver.h"
#include "internal/providers/terraform/templates.h"
#include "internal/utils/exec.h"
#include "tests/support/test_env.h"

namespace corvik::terraform {
namespace {

namespace fs = std::filesystem;

std::set<std::string> passedVariables(const std::string& cloud) {
  dao::SystemDO s;
  s.Id = "check-" + cloud;
  s.Name = "n";
  s.Cloud = cloud;
  s.Product = "zul";
  DriverOptions o;
  o.httpsProxy = "http://user:pw@proxy:3128";  // goes to the var-file
  auto cmd = tfArgs({"dir", "provision", "apply", true, "", ""}, s, o, "secrets.json");
  EXPECT_TRUE(cmd.ok());
  std::set<std::string> names;
  if (!cmd.ok()) return names;
  for (size_t i = 0; i + 1 < cmd->args.size(); ++i) {
    if (cmd->args[i] == "-var")
      names.insert(cmd->args[i + 1].substr(0, cmd->args[i + 1].find('=')));
  }
  for (const auto& [name, value] : cmd->secrets) names.insert(name);
  return names;
}

TEST(TemplateCheckTest, VariablesMatchTheDriverAndRemoteCommandsKeepValuesQuoted) {
  corvik::testing::TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  ASSERT_TRUE(restoreTemplatesFromAssets().ok());
  nlohmann::json passed = {{"aws", passedVariables("aws")}, {"azure", passedVariables("azure")}};
  EXPECT_TRUE(passed["azure"].dump().find("\"client_secret\"") != std::string::npos);
  std::ofstream(dir.path() / "passed.json") << passed.dump();
  fs::create_directories(dir.path() / "scratch");
  std::string out;
  auto run = utils::runCombined(
      "/usr/bin/python3",
      {std::string(CORVIK_SOURCE_DIR) + "/tests/integration/terraform/check_templates.py",
       (dir.path() / "assets/terraform_assets/templates").string(),
       (dir.path() / "passed.json").string(), (dir.path() / "scratch").string()},
      dir.path().string(), std::chrono::nanoseconds::zero(), &out);
  fs::current_path(old);
  EXPECT_TRUE(run.ok()) << out;
}

}  // namespace
}  // namespace corvik::terraform
