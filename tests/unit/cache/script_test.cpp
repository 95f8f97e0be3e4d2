/*
 * Tests that Script gives the server's SHA-1 digest of its body and builds EVALSHA with the key
 * count as text, and that run on a failed connection returns that connection's own error and
 * leaves it broken and not reusable.
 */
#include <gtest/gtest.h>

#include "internal/cache/redis.h"

namespace corvik::cache {
namespace {

TEST(ScriptTest, DigestAndEvalShaCommand) {
  Script s(2, "return 1");
  // The digest the server itself gives for SCRIPT LOAD "return 1".
  EXPECT_EQ(s.sha1(), "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");
  EXPECT_EQ(s.evalShaCommand({"k1", "k2", "a"}),
            (std::vector<std::string>{"EVALSHA", s.sha1(), "2", "k1", "k2", "a"}));
}

TEST(ScriptTest, RunOnAFailedConnectionGivesItsFailureWithoutFallback) {
  auto conn = failedConnection(Error("dial tcp 127.0.0.1:1: Connection refused"));
  auto r = Script(0, "return 1").run(*conn, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dial tcp 127.0.0.1:1: Connection refused");
  EXPECT_TRUE(conn->broken());
  EXPECT_FALSE(conn->reusable());
}

}  // namespace
}  // namespace corvik::cache
