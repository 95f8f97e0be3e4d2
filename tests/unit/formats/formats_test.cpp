#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "internal/formats/go_text.h"
#include "internal/formats/json_decode.h"
#include "internal/formats/proxy_url.h"

namespace corvik::formats {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, GoStyleTexts) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},         {15ns, "15ns"},    {1500ns, "1.5µs"},  {2500000ns, "2.5ms"}, {1s, "1s"},
      {62500ms, "1m2.5s"}, {3723s, "1h2m3s"}, {-1500ms, "-1.5s"}, {100h, "100h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want);
}

TEST(TimeText, DateTimeFractionOffsetAndZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + 1500us;
  EXPECT_EQ(timeText(t), "2023-11-14 22:13:20.0015 +0000 UTC");
}

// ---- JSON decoding -----------------------------------------------------------------------------

struct Inner {
  std::string value;
  bool sensitive = false;
  static const JsonFields<Inner>& jsonFields() {
    static const auto f =
        JsonFields<Inner>().field("value", &Inner::value).field("sensitive", &Inner::sensitive);
    return f;
  }
};

struct Doc {
  std::string name;
  std::string Name;  // a second field differing only in case: exact matches win
  int32_t count = 0;
  uint16_t small = 0;
  double price = 0;
  std::optional<int64_t> maybe;
  std::vector<std::string> tags;
  std::map<std::string, Inner> outputs;
  std::vector<Inner> items;
  static const JsonFields<Doc>& jsonFields() {
    static const auto f = JsonFields<Doc>()
                              .field("name", &Doc::name)
                              .field("Name", &Doc::Name)
                              .field("count", &Doc::count)
                              .field("small", &Doc::small)
                              .field("price", &Doc::price)
                              .field("maybe", &Doc::maybe)
                              .field("tags", &Doc::tags)
                              .field("outputs", &Doc::outputs)
                              .field("items", &Doc::items);
    return f;
  }
};

TEST(JsonDecode, KeysMatchExactlyFirstThenIgnoringCase) {
  Doc d;
  ASSERT_TRUE(decodeJson(R"({"name":"lower","Name":"upper","COUNT":3,"Price":2.5,
      "unknown":{"deep":[1,2]},"Tags":["a","b"],
      "outputs":{"ip":{"VALUE":"10.0.0.1","Sensitive":true}},"items":[{"value":"x"}]})",
                         d)
                  .ok());
  EXPECT_EQ(d.name, "lower");
  EXPECT_EQ(d.Name, "upper");
  EXPECT_EQ(d.count, 3);
  EXPECT_EQ(d.price, 2.5);
  EXPECT_EQ(d.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(d.outputs.count("ip"), 1u);
  EXPECT_EQ(d.outputs["ip"].value, "10.0.0.1");
  EXPECT_TRUE(d.outputs["ip"].sensitive);
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].value, "x");
  EXPECT_FALSE(d.maybe.has_value());

  Doc folded;
  ASSERT_TRUE(decodeJson(R"({"NAME":"only"})", folded).ok());
  EXPECT_EQ(folded.name, "only");  // the first field that matches without case
}

TEST(JsonDecode, NullAndAbsentLeaveZero) {
  Doc d;
  ASSERT_TRUE(
      decodeJson(R"({"name":null,"count":null,"tags":null,"maybe":null,"outputs":null})", d).ok());
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.count, 0);
  EXPECT_TRUE(d.tags.empty());
  EXPECT_FALSE(d.maybe.has_value());
  ASSERT_TRUE(decodeJson("null", d).ok());
  ASSERT_TRUE(decodeJson(R"({"maybe":0})", d).ok());
  EXPECT_EQ(d.maybe, 0);
}

TEST(JsonDecode, WrongTypesAndOutOfRangeIntegersFailTheWholeDecode) {
  const char* cases[] = {
      R"({"count":"3"})",
      R"({"count":1.5})",
      R"({"count":1.0})",
      R"({"count":2147483648})",
      R"({"count":-2147483649})",
      R"({"small":-1})",
      R"({"small":65536})",
      R"({"name":5})",
      R"({"tags":"a"})",
      R"({"tags":[1]})",
      R"({"outputs":[]})",
      R"({"items":[{"sensitive":"yes"}]})",
      R"({"price":"1"})",
      R"([1,2])",
      R"({"count":18446744073709551616})",
      R"({"name":"x",)",
  };
  for (const char* text : cases) {
    Doc d;
    EXPECT_FALSE(decodeJson(text, d).ok()) << text;
  }
  Doc edge;
  ASSERT_TRUE(
      decodeJson(R"({"count":2147483647,"small":65535,"maybe":-9223372036854775808})", edge).ok());
  EXPECT_EQ(edge.count, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(edge.small, 65535);
  EXPECT_EQ(edge.maybe, std::numeric_limits<int64_t>::min());
  Doc named;
  auto st = decodeJson(R"({"items":[{"value":"x"},{"value":7}]})", named);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("items[1].value"), std::string::npos) << st.error().text();
}

// ---- Proxy URLs ------------------------------------------------------------------------------

TEST(CanonicalUrl, ProxySettingsAreWrittenBackInCanonicalForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"http://proxy.example.com:3128", "http://proxy.example.com:3128"},
      {"HTTP://Proxy.Example.com:3128/", "http://Proxy.Example.com:3128/"},
      {"http://user:p%40ss@proxy:3128", "http://user:p%40ss@proxy:3128"},
      {"http://user:p@ss:w@proxy:8080", "http://user:p%40ss%3Aw@proxy:8080"},
      {"http://us%20er:pw@proxy", "http://us%20er:pw@proxy"},
      {"http://[fe80::1]:3128", "http://[fe80::1]:3128"},
      {"http://proxy/a b?x=1 2#frag ment", "http://proxy/a%20b?x=1 2#frag%20ment"},
      {"http://proxy:3128?", "http://proxy:3128?"},
      {"proxy.example.com:3128", "proxy.example.com:3128"},  // a scheme and an opaque part
      {"//proxy:3128", "//proxy:3128"},
  };
  for (const auto& c : cases) {
    auto got = canonicalUrl(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (std::string bad : {"10.0.0.1:3128", "http://proxy:31x8", "http://proxy/%zz",
                          "http://proxy\n:1", ":3128", "http://[::1", "http://us er:pw@proxy"}) {
    EXPECT_FALSE(canonicalUrl(bad).ok()) << bad;
  }
  EXPECT_FALSE(canonicalUrl(std::string("http://pro\nxy:1")).ok());
}

TEST(CanonicalUrl, HostAndPortOfTheAuthority) {
  struct Case {
    std::string in, host, port;
  } cases[] = {
      {"http://proxy:3128", "proxy", "3128"},
      {"http://proxy", "proxy", ""},
      {"http://u:p@[fe80::1]:8080/x", "fe80::1", "8080"},
      {"http://[::1]", "::1", ""},
  };
  for (const auto& c : cases) {
    auto got = urlHostPort(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace corvik::formats
