/*
 * Tests WithDefaultHeaders, which wraps a handler so that six fixed headers, including the session
 * ID given at wrap time, are set on the response before the inner handler runs. The inner handler
 * reads the headers through its writer, and BufferedResponse records headers, status and body for
 * comparison. Further tests walk kContentSecurityPolicy directive by directive and check that
 * defaults replace earlier values but yield to the inner handler.
 */
#include "internal/corvik_server/default_headers.h"

#include <gtest/gtest.h>

#include <set>

namespace corvik::server {
namespace {

TEST(DefaultHeadersTest, SetsTheSixHeadersBeforeTheInnerHandler) {
  http::Headers seen;
  auto handler = WithDefaultHeaders(
      [&](http::Request&, http::ResponseWriter& w) {
        // A copy taken inside the inner handler proves the defaults were in place before it ran.
        seen = w.header();
        w.write("ok");
      },
      1700000000123456789);
  http::Request req;
  http::BufferedResponse res;
  handler(req, res);

  const std::vector<std::pair<std::string, std::string>> want = {
      {"X-Frame-Options", "sameorigin"},
      {"X-XSS-Protection", "1; mode=block"},
      {"Strict-Transport-Security", "max-age=31536000"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"X-Corvik-Backend-Session-ID", "1700000000123456789"},
  };
  // Exactly six headers, so the wrapper adds nothing beyond them.
  ASSERT_EQ(seen.all().size(), want.size());
  for (const auto& [name, value] : want) {
    EXPECT_EQ(seen.values(name), std::vector<std::string>{value}) << name;
    EXPECT_EQ(res.headers().values(name), std::vector<std::string>{value}) << name;
  }
  EXPECT_EQ(res.body(), "ok");
}

TEST(DefaultHeadersTest, ContentSecurityPolicyHasSevenDirectivesInOrder) {
  std::string_view csp = kContentSecurityPolicy;
  const std::vector<std::string_view> prefixes = {
      "default-src 'self';",
      "img-src 'self' data:;",
      "script-src 'self' 'unsafe-inline' 'unsafe-eval' https://",
      "style-src 'self' 'unsafe-inline' https://",
      "font-src https://",
      "connect-src 'self' https://*;",
      "frame-src 'self' https://",
  };
  size_t pos = 0;
  for (std::string_view p : prefixes) {
    ASSERT_EQ(csp.substr(pos, p.size()), p) << "at " << pos;
    // Each step checks a directive's prefix at pos, then moves just past the next semicolon; since
    // the last directive also ends with one, pos lands on the end.
    pos = csp.find(';', pos) + 1;
  }
  EXPECT_EQ(pos, csp.size());
  EXPECT_EQ(csp.find("; "), std::string_view::npos);
  // The font source is the style-sheet host, the first outside source of style-src.
  size_t style = csp.find("style-src 'self' 'unsafe-inline' ") + 33;
  std::string_view styleHost = csp.substr(style, csp.find(' ', style) - style);
  EXPECT_NE(csp.find(std::string("font-src ") + std::string(styleHost) + ";"),
            std::string_view::npos);
}

TEST(DefaultHeadersTest, ReplacesEarlierValuesAndLetsTheInnerHandlerOverride) {
  auto handler = WithDefaultHeaders(
      [](http::Request&, http::ResponseWriter& w) {
        w.header().set("X-Frame-Options", "deny");
        w.writeHeader(404);
      },
      42);
  http::Request req;
  http::BufferedResponse res;
  res.header().add("X-Content-Type-Options", "something-else");
  res.header().add(kSessionIdHeader, "1");
  // The earlier values set on the response are replaced rather than joined, while the inner
  // handler's own set runs later and wins.
  handler(req, res);
  EXPECT_EQ(res.headers().values("X-Frame-Options"), std::vector<std::string>{"deny"});
  EXPECT_EQ(res.headers().values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  EXPECT_EQ(res.headers().values(kSessionIdHeader), std::vector<std::string>{"42"});
  EXPECT_EQ(res.status(), 404);
}

TEST(DefaultHeadersTest, SessionIdIsTheSameForEveryRequest) {
  // The clock is read once, when the wrapper is built, so every request carries the same ID.
  auto handler = WithDefaultHeaders([](http::Request&, http::ResponseWriter&) {}, nowUnixNanos());
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    http::Request req;
    http::BufferedResponse res;
    handler(req, res);
    ids.insert(res.headers().get(kSessionIdHeader));
  }
  ASSERT_EQ(ids.size(), 1u);
  // Unix nanoseconds: 19 digits for the foreseeable future.
  EXPECT_EQ(ids.begin()->size(), 19u);
}

}  // namespace
}  // namespace corvik::server
