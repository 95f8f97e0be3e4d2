#include "internal/embedded/file_server.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/file_sets.h"

namespace corvik::assets {
const embedded::FileSet& fixtureSet();
}

namespace corvik::embedded {
namespace {

using ::testing::HasSubstr;

http::BufferedResponse serve(const std::string& path,
                             std::vector<http::Headers::Field> headers = {},
                             const std::string& method = "GET") {
  static const http::Handler handler = fileServer(assets::fixtureSet());
  http::Request r;
  r.method = method;
  size_t q = path.find('?');
  r.path = path.substr(0, q);
  if (q != std::string::npos) r.rawQuery = path.substr(q + 1);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  http::BufferedResponse w;
  handler(r, w);
  return w;
}

TEST(FileServer, Redirects) {
  struct Case {
    std::string path, location;
  } cases[] = {
      {"/dist", "dist/"},              // a directory without its slash
      {"/dist/sub?x=1", "sub/?x=1"},   // the query is kept
      {"/dist/app.js/", "../app.js"},  // a file with a slash
      {"/dist/index.html", "./"},      // the index page by name
  };
  for (const auto& c : cases) {
    auto w = serve(c.path);
    EXPECT_EQ(w.status(), 301) << c.path;
    EXPECT_EQ(w.headers().get("Location"), c.location) << c.path;
  }
}

TEST(FileServer, IndexPagesListingsTypesAndNotFound) {
  auto index = serve("/dist/");
  EXPECT_EQ(index.status(), 200);
  EXPECT_EQ(index.body(), "<html>index</html>\n");
  EXPECT_EQ(index.headers().get("Content-Type"), "text/html; charset=utf-8");

  auto listing = serve("/dist/sub/");
  EXPECT_EQ(listing.status(), 200);
  EXPECT_THAT(listing.body(), HasSubstr("<pre>\n<a href=\"dist/sub/a.txt\">dist/sub/a.txt</a>\n"));

  auto js = serve("/dist/app.js");
  EXPECT_EQ(js.headers().get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.headers().get("Content-Length"), "15");
  EXPECT_EQ(js.headers().get("Last-Modified"), "Sun, 13 Sep 2020 12:28:20 GMT");

  auto blob = serve("/dist/blob");
  EXPECT_EQ(blob.status(), 200);
  EXPECT_EQ(blob.body().size(), 3000u);

  auto missing = serve("/dist/missing.js");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");

  auto head = serve("/dist/app.js", {}, "HEAD");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.headers().get("Content-Length"), "15");
}

// The browser client's page as the server mounts it: its time is that of the client's build.
TEST(FileServer, BrowserClientPageCarriesItsBuildTime) {
  static const http::Handler handler = fileServer(assets::webclientAssets());
  http::Request r;
  r.method = "GET";
  r.path = "/dist/";
  http::BufferedResponse w;
  handler(r, w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().get("Last-Modified"), "Thu, 09 Jan 2020 15:15:40 GMT");
  EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(w.body().size()));
  EXPECT_EQ(w.body(), *assets::webclientAssets().asset("dist/index.html"));
}

// A large file leaves in pieces, each sent before the next, and arrives whole; so does a range.
TEST(FileServer, LargeContentIsWrittenInPieces) {
  struct Recorder : http::ResponseWriter {
    http::Headers& header() override { return inner.header(); }
    void writeHeader(int status) override { inner.writeHeader(status); }
    void write(std::string_view data) override {
      largest = std::max(largest, data.size());
      inner.write(data);
    }
    int status() const override { return inner.status(); }
    void flush() override { ++flushes; }
    http::BufferedResponse inner;
    size_t largest = 0;
    int flushes = 0;
  };
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + ",";
  struct Case {
    std::string range, want;
  } cases[] = {
      {"", content},
      {"bytes=1000-250000", content.substr(1000, 249001)},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = "GET";
    if (!c.range.empty()) r.headers.add("Range", c.range);
    Recorder w;
    serveContent(r, w, "big.txt", 1600000000, content);
    EXPECT_EQ(w.inner.body(), c.want) << c.range;
    EXPECT_EQ(w.inner.headers().get("Content-Length"), std::to_string(c.want.size()));
    EXPECT_LE(w.largest, 64u * 1024);
    EXPECT_GE(w.flushes, 3);
  }
}

TEST(FileServer, ConditionalRequests) {
  struct Case {
    std::string header, value;
    int status;
  } cases[] = {
      {"If-Modified-Since", "Sun, 13 Sep 2020 12:28:20 GMT", 304},
      {"If-Modified-Since", "Sun, 13 Sep 2020 12:28:19 GMT", 200},
      {"If-Modified-Since", "not a date", 200},
      {"If-Unmodified-Since", "Sun, 13 Sep 2020 12:28:19 GMT", 412},
      {"If-Unmodified-Since", "Sun, 13 Sep 2020 12:28:20 GMT", 200},
  };
  for (const auto& c : cases) {
    auto w = serve("/dist/app.js", {{c.header, c.value}});
    EXPECT_EQ(w.status(), c.status) << c.header << ": " << c.value;
    if (c.status == 304) {
      EXPECT_EQ(w.body(), "");
    }
  }
}

TEST(FileServer, Ranges) {
  // The file is "console.log(1)\n" (15 bytes).
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=0-6", 206, "console", "bytes 0-6/15"},
      {"bytes=8-", 206, "log(1)\n", "bytes 8-14/15"},
      {"bytes=-2", 206, ")\n", "bytes 13-14/15"},
      {"bytes=8-100", 206, "log(1)\n", "bytes 8-14/15"},
      {"bytes=20-30", 416, "invalid range: failed to overlap\n", "bytes */15"},
      {"bytes=5-1", 416, "invalid range\n", "bytes */15"},
      {"pages=1-2", 416, "invalid range\n", "bytes */15"},
  };
  for (const auto& c : cases) {
    auto w = serve("/dist/app.js", {{"Range", c.range}});
    EXPECT_EQ(w.status(), c.status) << c.range;
    EXPECT_EQ(w.body(), c.body) << c.range;
    EXPECT_EQ(w.headers().get("Content-Range"), c.contentRange) << c.range;
  }

  auto multi = serve("/dist/app.js", {{"Range", "bytes=0-0,-1"}});
  EXPECT_EQ(multi.status(), 206);
  EXPECT_THAT(multi.headers().get("Content-Type"), HasSubstr("multipart/byteranges; boundary="));
  EXPECT_THAT(multi.body(), HasSubstr("Content-Range: bytes 0-0/15\r\n"));
  EXPECT_THAT(multi.body(), HasSubstr("Content-Range: bytes 14-14/15\r\n"));

  // An outdated If-Range turns the request into a plain one.
  auto stale = serve("/dist/app.js",
                     {{"Range", "bytes=0-6"}, {"If-Range", "Sun, 13 Sep 2020 12:28:19 GMT"}});
  EXPECT_EQ(stale.status(), 200);
  EXPECT_EQ(stale.body().size(), 15u);
}

}  // namespace
}  // namespace corvik::embedded
