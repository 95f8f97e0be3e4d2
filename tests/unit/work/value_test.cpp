#include "work/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvik::work {
namespace {

// Fails the current test if appendJson reports an error, and returns whatever was appended.
std::string json(const Value& v) {
  std::string out;
  EXPECT_TRUE(appendJson(out, v).ok());
  return out;
}

TEST(JsonWriter, EscapesLikeTheStoredFormat) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},  // valid UTF-8 stays as it is
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},                            // invalid byte
      {"\xC3", R"("\ufffd")"},                      // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong form, per byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriter, NumbersAreDeterministicAndWholeValuesHaveNoFraction) {
  struct Case {
    Value in;
    std::string out;
  };
  // Whole doubles print without a fraction. 1e20 is written out in full but 1e21 switches to an
  // exponent, and 1e-6 stays plain while 1e-7 does not.
  const Case cases[] = {
      {Value(3), "3"},
      {Value(3.0), "3"},
      {Value(-7.0), "-7"},
      {Value(0.0), "0"},
      {Value(1.5), "1.5"},
      {Value(0.1), "0.1"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1e-6), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(123456.789), "123456.789"},
      {Value(9007199254740992.0), "9007199254740992"},
      {Value(int64_t{INT64_MIN}), "-9223372036854775808"},
      {Value(uint64_t{UINT64_MAX}), "18446744073709551615"},
      {Value(true), "true"},
      {Value(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.in), c.out);
}

TEST(JsonWriter, MapKeysInByteOrderAndCompact) {
  // Keys sort by bytes, so uppercase Z comes before lowercase a, the two-byte é sorts last, and
  // nested maps are sorted as well.
  Q q{{"b", 1}, {"a", List{1, "x", nullptr}}, {"\xC3\xA9", true}, {"Z", Q{{"y", 2}, {"x", 1}}}};
  EXPECT_EQ(json(Value(q)), R"({"Z":{"x":1,"y":2},"a":[1,"x",null],"b":1,"é":true})");
}

TEST(JsonWriter, NonFiniteNumbersFailBeforeAnythingIsSent) {
  std::string out;
  // Both the single-value appender and toJson on a map report failure for NaN and infinity.
  EXPECT_FALSE(appendJson(out, Value(std::numeric_limits<double>::quiet_NaN())).ok());
  EXPECT_FALSE(toJson(Q{{"x", std::numeric_limits<double>::infinity()}}).ok());
}

TEST(JsonReader, NumbersBecomeDoublesAndTextsRoundTrip) {
  auto v = parseJson(
      R"( {"n": 3, "f": -2.5e2, "s": "a\u003cb\/\u00e9\ud83d\ude00", "l": [true, null], "o": {}} )");
  ASSERT_TRUE(v.ok()) << v.error().text();
  const auto& o = v->asObject();
  EXPECT_EQ(o.at("n").kind(), Value::Kind::kDouble);
  EXPECT_EQ(o.at("n").asDouble(), 3.0);
  EXPECT_EQ(o.at("f").asDouble(), -250.0);
  EXPECT_EQ(o.at("s").asString(), "a<b/\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(o.at("l").asList().size(), 2u);
  EXPECT_TRUE(o.at("o").asObject().empty());
}

TEST(JsonReader, RejectsMalformedInput) {
  // Covers empty input, unclosed objects and strings, a missing value, trailing commas, leading
  // zeros, a bare trailing dot, unknown escapes, a missing colon, a partial literal, a second
  // top-level value and a raw control character.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "01", "1.", "\"\\x\"", "\"a", "{\"a\" 1}",
                          "nul", "1 2", "{\"a\":1,}", "\"\x01\""}) {
    EXPECT_FALSE(parseJson(bad).ok()) << bad;
  }
}

TEST(JsonReader, ReadBackWritesTheSameText) {
  // What a worker rebuilds from arguments read back must equal what the enqueuer wrote.
  Q q{{"systemId", "ab<c>"},
      {"count", 3},
      {"ratio", 0.25},
      {"big", int64_t{1} << 52},
      {"ok", false}};
  // Since integers come back as doubles, this holds only because whole doubles print like
  // integers; 2^52 is exactly representable as a double.
  auto first = toJson(q);
  ASSERT_TRUE(first.ok());
  auto back = parseJson(*first);
  ASSERT_TRUE(back.ok());
  auto second = toJson(back->asObject());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace corvik::work
