/*
 * Checks that the process harness hands its child the inherited environment overlaid by the test's
 * own variables, with the test's values winning over both inherited and default ones, a default
 * credential still present, and an inherited CORVIK_-prefixed variable left out.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/process.h"

namespace corvik::testing {
namespace {

// The harness starts /usr/bin/env in place of the service: its output is the environment the
// service would see.
TEST(ProcessHarness, TheTestsVariablesWinOverInheritedAndDefaultOnes) {
  setenv("CORVIK_HARNESS_INHERITED", "dropped", 1);
  setenv("HARNESS_PLAIN", "inherited", 1);
  setenv("HARNESS_OVERRIDDEN", "inherited", 1);
  TempDir dir;
  std::string output;
  {
    Process p("/usr/bin/env", dir, "unused", "unused",
              {{"HARNESS_OVERRIDDEN", "from-test"},
               {"AWS_REGION", "us-east-2"},
               {"PATH", "/opt/fake/bin:/usr/bin:/bin"}});
    EXPECT_EQ(p.waitExit(), 0);
    // The leading newline lets the first variable match the "\nNAME=value\n" patterns like every
    // other one.
    output = "\n" + p.output();
  }
  EXPECT_NE(output.find("\nHARNESS_PLAIN=inherited\n"), std::string::npos);
  EXPECT_NE(output.find("\nHARNESS_OVERRIDDEN=from-test\n"), std::string::npos) << output;
  // The inherited value must be replaced, not merely joined by a second entry.
  EXPECT_EQ(output.find("HARNESS_OVERRIDDEN=inherited"), std::string::npos) << output;
  EXPECT_NE(output.find("\nAWS_REGION=us-east-2\n"), std::string::npos);
  EXPECT_EQ(output.find("AWS_REGION=eu-west-1"), std::string::npos);
  EXPECT_NE(output.find("\nPATH=/opt/fake/bin:/usr/bin:/bin\n"), std::string::npos);
  EXPECT_NE(output.find("\nAWS_ACCESS_KEY_ID=AKIAFAKEKEYFORTESTS0\n"), std::string::npos);
  EXPECT_EQ(output.find("CORVIK_HARNESS_INHERITED"), std::string::npos);
}

}  // namespace
}  // namespace corvik::testing
