#include "internal/corvik_server/wire.h"

#include <gtest/gtest.h>

namespace corvik::server::wire {
namespace {

TEST(WireTest, HttpDateIsImfFixdate) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(WireTest, SplitTarget) {
  struct Case {
    std::string_view target, path, query, authority;
  };
  const Case cases[] = {
      {"/", "/", "", ""},
      {"/a/b?x=1&y=2", "/a/b", "x=1&y=2", ""},
      {"/a%20b?", "/a%20b", "", ""},
      {"/q?a=?b", "/q", "a=?b", ""},
      {"http://example.org:8080/p?q", "/p", "q", "example.org:8080"},
      {"http://example.org", "/", "", "example.org"},
      {"*", "*", "", ""},
  };
  for (const Case& c : cases) {
    Target t = splitTarget(c.target);
    EXPECT_EQ(t.rawPath, c.path) << c.target;
    EXPECT_EQ(t.rawQuery, c.query) << c.target;
    EXPECT_EQ(t.authority, c.authority) << c.target;
  }
}

TEST(WireTest, HeadFramingIsDecidedByTheServerNotTheHandler) {
  http::Headers h;
  h.add("Content-Type", "text/plain");
  h.add("Content-Length", "999");
  h.add("transfer-encoding", "gzip");
  h.add("Connection", "keep-alive");
  std::string out;
  appendHead(out, Head{.status = 200,
                       .headers = &h,
                       .framing = Framing::kLength,
                       .contentLength = 5,
                       .close = true,
                       .date = "Thu, 01 Jan 1970 00:00:00 GMT"});
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Content-Length: 5\r\n"
            "Connection: close\r\n\r\n");

  out.clear();
  appendHead(out, Head{.status = 599, .headers = nullptr, .framing = Framing::kChunked});
  EXPECT_EQ(out, "HTTP/1.1 599 status code 599\r\nTransfer-Encoding: chunked\r\n\r\n");
}

TEST(WireTest, HeaderValuesCannotSplitTheResponse) {
  http::Headers h;
  h.add("Location", "/next\r\nSet-Cookie: stolen=1");
  h.add("X-Evil\r\nInjected", "v\0x");
  std::string out;
  appendHead(out, Head{.status = 302, .headers = &h, .framing = Framing::kNone});
  EXPECT_EQ(out.find("\r\nSet-Cookie"), std::string::npos);
  EXPECT_EQ(out.find("\r\nInjected"), std::string::npos);
  EXPECT_NE(out.find("Location: /next  Set-Cookie: stolen=1\r\n"), std::string::npos);
}

TEST(WireTest, HandlerDateWins) {
  http::Headers h;
  h.add("Date", "Mon, 01 Jan 2001 00:00:00 GMT");
  std::string out;
  appendHead(out, Head{.status = 204, .headers = &h, .framing = Framing::kNone, .date = "now"});
  EXPECT_EQ(out, "HTTP/1.1 204 No Content\r\nDate: Mon, 01 Jan 2001 00:00:00 GMT\r\n\r\n");
}

TEST(WireTest, SniffContentType) {
  EXPECT_EQ(sniffContentType("  <!doctype html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(sniffContentType("<html>x"), "text/html; charset=utf-8");
  EXPECT_EQ(sniffContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(std::string_view("PK\x03\x04", 4)), "application/octet-stream");
  EXPECT_EQ(sniffContentType("<htmlx"), "text/plain; charset=utf-8");
}

TEST(WireTest, StatusAllowsBody) {
  for (int s : {100, 101, 199, 204, 304}) EXPECT_FALSE(statusAllowsBody(s)) << s;
  for (int s : {200, 201, 206, 301, 400, 404, 500}) EXPECT_TRUE(statusAllowsBody(s)) << s;
}

}  // namespace
}  // namespace corvik::server::wire
