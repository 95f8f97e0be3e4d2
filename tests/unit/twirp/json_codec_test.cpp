/*
 * Tests the JSON codec's marshal and unmarshal against the generated Everything and Item test
 * messages. The test groups cover writing (every field in declaration order, defaults included, no
 * spaces), reading both name forms, null handling, the text forms of integers, floats, enums and
 * bytes, what follows the first value, UTF-8 checks and a full round trip. decode and decodeError
 * are the two entry points most cases go through. decode fails the current test on any error but
 * still returns the message. decodeError turns the outcome into a string, so that refusals and
 * exact error texts can be compared.
 */
#include "twirp/json_codec.h"

#include <cmath>
#include <limits>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "json_reference.h"
#include "twirp/json_writer.h"
#include "twirptest.json.h"

namespace corvik::twirp::json {
namespace {

using twirptest::Everything;
using twirptest::Item;

// On failure the expectation is recorded but the partly filled message is still returned, so the
// caller's own checks run and report too.
Everything decode(std::string_view input) {
  Everything m;
  Status st = unmarshal(input, m);
  EXPECT_TRUE(st.ok()) << input << ": " << (st.ok() ? "" : st.error().text());
  return m;
}

// "(no error)" is the value for success; callers that demand a refusal compare against it with
// EXPECT_NE.
std::string decodeError(std::string_view input) {
  Everything m;
  Status st = unmarshal(input, m);
  if (st.ok()) return "(no error)";
  return st.error().text();
}

// Writing: every field in declaration order under its declared name, defaults included.
TEST(JsonDefaults, EmptyMessageWritesEveryField) {
  // "later" comes before "first_declared", so keys follow declaration order and not their names.
  // Unset message fields and the optional maybe are written as null, 64-bit integers as quoted
  // "0", and the unset oneof members (choice_text, choice_item) are left out entirely.
  EXPECT_EQ(
      marshal(Everything()),
      R"({"later":"","first_declared":"","int32_value":0,"int64_value":"0","uint32_value":0,)"
      R"("uint64_value":"0","sint32_value":0,"sint64_value":"0","fixed32_value":0,"fixed64_value":"0",)"
      R"("sfixed32_value":0,"sfixed64_value":"0","float_value":0,"double_value":0,"bool_value":false,)"
      R"("bytes_value":"","color":"COLOR_UNSET","item":null,"texts":[],"numbers":[],"items":[],)"
      R"("counts":{},"items_by_id":{},"maybe":null,"accessToken":"","child":null,"floats":[],"colors":[]})");
  // size is written quoted, so it is a 64-bit field; this shape recurs in every expected Item
  // below.
  EXPECT_EQ(marshal(Item()), R"({"name":"","size":"0"})");
}

TEST(JsonDefaults, SetValuesAreWrittenCompactly) {
  Everything m;
  m.set_later("z");
  m.set_first_declared("a");
  m.set_int32_value(-5);
  m.set_bool_value(true);
  // The bytes 00 ff 10 split into the 6-bit groups 0, 15, 60 and 16, which is "AP8Q" in base64.
  m.set_bytes_value(std::string("\x00\xff\x10", 3));
  m.set_color(twirptest::GREEN);
  m.mutable_item()->set_name("n");
  m.add_texts("x");
  m.add_texts("y");
  m.add_items()->set_size(7);
  m.add_items();
  (*m.mutable_counts())["b"] = 2;
  (*m.mutable_counts())["a"] = 1;
  (*m.mutable_items_by_id())[10].set_name("ten");
  (*m.mutable_items_by_id())[-2];
  // Set to the empty string, maybe has presence and is written as "" rather than null.
  m.set_maybe("");
  // A set oneof member is written, and here it comes between maybe and accessToken.
  m.set_choice_text("c");
  m.add_colors(twirptest::RED);
  // 7 is not a value of Color, so the writer cannot use a name for it.
  m.add_colors(static_cast<twirptest::Color>(7));  // unknown to this build: written as a number
  std::string out = marshal(m);
  // counts was filled b then a but is written a then b, so map entries are sorted by key.
  // items_by_id[-2] was only created, yet it is written as a full object of defaults.
  EXPECT_NE(out.find(R"("later":"z","first_declared":"a","int32_value":-5,)"), std::string::npos)
      << out;
  EXPECT_NE(
      out.find(
          R"("bool_value":true,"bytes_value":"AP8Q","color":"GREEN","item":{"name":"n","size":"0"},)"
          R"("texts":["x","y"],"numbers":[],"items":[{"name":"","size":"7"},{"name":"","size":"0"}],)"
          R"("counts":{"a":1,"b":2},"items_by_id":{"-2":{"name":"","size":"0"},"10":{"name":"ten","size":"0"}},)"
          R"("maybe":"","choice_text":"c","accessToken":"")"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("colors":["RED",7]})"), std::string::npos) << out;
  // No space anywhere, because none of the set texts contains one.
  EXPECT_EQ(out.find(' '), std::string::npos);
}

// Reading: declared and lowerCamelCase names, the latter winning; unknown keys skipped.
TEST(JsonNames, BothNamesAcceptedCamelWins) {
  struct Case {
    std::string_view input;
    std::string firstDeclared;
    int32_t int32Value;
  };
  // The camel key wins whichever order the two keys come in. Repeating the same key keeps the last
  // value. Names that differ only in case or separator are treated as unknown and skipped, and an
  // unknown value is skipped whole, nested arrays, null and escapes included.
  const Case cases[] = {
      {R"({"first_declared":"a"})", "a", 0},
      {R"({"firstDeclared":"a"})", "a", 0},
      {R"({"first_declared":"snake","firstDeclared":"camel"})", "camel", 0},
      {R"({"firstDeclared":"camel","first_declared":"snake"})", "camel", 0},
      {R"({"int32_value":1,"int32Value":2})", "", 2},
      {R"({"int32Value":2,"int32_value":1})", "", 2},
      {R"({"first_declared":"one","first_declared":"two"})", "two",
       0},  // the last of a repeated key
      {R"({"FirstDeclared":"a","first-declared":"b","FIRST_DECLARED":"c"})", "",
       0},  // exact names only
      {R"({"unknown":{"deep":[1,{"x":null}],"s":"\u00e9"},"first_declared":"a","more":[true,false]})",
       "a", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    Everything m = decode(c.input);
    EXPECT_EQ(m.first_declared(), c.firstDeclared);
    EXPECT_EQ(m.int32_value(), c.int32Value);
  }
  // A field whose declared name is already lower camel case has one name.
  EXPECT_EQ(decode(R"({"accessToken":"t"})").accesstoken(), "t");
  // Repeated and message fields: the camel key replaces the snake one wholesale.
  Everything m =
      decode(R"({"texts":["a","b"],"texts":["c"],"item":{"name":"x"},"item":{"size":3}})");
  // A later key replaces a repeated field instead of appending to it, so only "c" remains.
  ASSERT_EQ(m.texts_size(), 1);
  EXPECT_EQ(m.texts(0), "c");
  // The second item object replaces the first wholesale, so name goes back to empty instead of
  // merging with size 3.
  EXPECT_EQ(m.item().name(), "");
  EXPECT_EQ(m.item().size(), 3);
  // The camel name also works for a map field, and a repeated key inside one map object keeps its
  // last value.
  Everything maps = decode(R"({"itemsById":{"5":{"name":"five"}},"counts":{"k":1,"k":2}})");
  EXPECT_EQ(maps.items_by_id().at(5).name(), "five");
  EXPECT_EQ(maps.counts().at("k"), 2);
}

// null leaves a field at its default; absent messages are written as null.
TEST(JsonNulls, NullMeansDefault) {
  // A top-level null and null for each kind of field (message, list, map, number, text, enum,
  // bytes) all leave the message empty.
  const std::string_view inputs[] = {
      "null",
      R"({"item":null,"texts":null,"counts":null,"int32Value":null,"firstDeclared":null,"color":null})",
      R"({"maybe":null,"child":null,"bytes_value":null})",
  };
  for (auto input : inputs) {
    SCOPED_TRACE(std::string(input));
    Everything m = decode(input);
    EXPECT_FALSE(m.has_item());
    EXPECT_FALSE(m.has_maybe());
    EXPECT_FALSE(m.has_child());
    // A size of 0 shows that not one field was set.
    EXPECT_EQ(m.ByteSizeLong(), 0u);
  }
  // null after a value resets it (the last key wins).
  EXPECT_FALSE(decode(R"({"item":{"name":"x"},"item":null})").has_item());

  // An empty but present child is written as a full object of defaults, and its own unset item is
  // written as null.
  Everything child;
  child.mutable_child();
  EXPECT_NE(marshal(child).find(R"("child":{"later":"",)"), std::string::npos);
  EXPECT_NE(marshal(child).find(R"("item":null)"), std::string::npos);
  // Elements of a list cannot be null.
  EXPECT_NE(decodeError(R"({"items":[null]})"), "(no error)");
  EXPECT_NE(decodeError(R"({"texts":[null]})"), "(no error)");
}

// 64-bit integers are written quoted; numeric fields read numbers or quoted numbers.
TEST(JsonNumbers, NumbersAsStrings) {
  Everything m;
  m.set_int64_value(std::numeric_limits<int64_t>::min());
  m.set_uint64_value(std::numeric_limits<uint64_t>::max());
  m.set_sint64_value(-1);
  m.set_fixed64_value(1);
  m.set_sfixed64_value(2);
  m.set_uint32_value(std::numeric_limits<uint32_t>::max());
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the quoted form must carry it
  // exactly.
  m.add_numbers(9007199254740993);  // beyond a double's exact range
  std::string out = marshal(m);
  // uint32 max stays unquoted: only the 64-bit kinds are quoted, whatever their encoding (int,
  // sint, fixed, sfixed).
  EXPECT_NE(
      out.find(R"("int64_value":"-9223372036854775808","uint32_value":4294967295,)"
               R"("uint64_value":"18446744073709551615","sint32_value":0,"sint64_value":"-1",)"
               R"("fixed32_value":0,"fixed64_value":"1","sfixed32_value":0,"sfixed64_value":"2")"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("numbers":["9007199254740993"])"), std::string::npos) << out;

  struct Case {
    std::string_view input;
    int64_t int64Value;
    int32_t int32Value;
  };
  // Exponent and decimal forms are accepted when their value is integral, as 1e3 and "2.0" are.
  // The extreme int64 values are accepted both bare and quoted.
  const Case accepted[] = {
      {R"({"int64Value":123})", 123, 0},
      {R"({"int64Value":"123"})", 123, 0},
      {R"({"int64Value":"-9223372036854775808"})", std::numeric_limits<int64_t>::min(), 0},
      {R"({"int64Value":9223372036854775807})", std::numeric_limits<int64_t>::max(), 0},
      {R"({"int64Value":1e3})", 1000, 0},
      {R"({"int64Value":"2.0"})", 2, 0},
      {R"({"int32Value":"-2147483648"})", 0, std::numeric_limits<int32_t>::min()},
      {R"({"int32Value":-0})", 0, 0},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(std::string(c.input));
    Everything d = decode(c.input);
    EXPECT_EQ(d.int64_value(), c.int64Value);
    EXPECT_EQ(d.int32_value(), c.int32Value);
  }
  EXPECT_EQ(decode(R"({"uint64Value":"18446744073709551615"})").uint64_value(),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(decode(R"({"numbers":[1,"2",-3]})").numbers_size(), 3);

  // Refusals cover out of range, non-integral, malformed quoted numbers, the wrong JSON kind for a
  // field, unknown enum names, bad base64 and non-integer map keys.
  const std::string_view refused[] = {
      R"({"int32Value":2147483648})",  // out of range
      R"({"int32Value":1.5})",         // not integral
      R"({"int64Value":"9223372036854775808"})",
      R"({"int64Value":" 1"})",  // quoted text must be exactly a number
      R"({"int64Value":"0x10"})",
      R"({"int64Value":"1e400"})",
      R"({"uint32Value":-1})",
      R"({"uint64Value":"-5"})",
      R"({"int32Value":true})",
      R"({"int32Value":[1]})",
      R"({"boolValue":"true"})",  // booleans are literals only
      R"({"boolValue":1})",
      R"({"firstDeclared":1})",  // texts are strings only
      R"({"floatValue":1e39})",  // beyond a float
      R"({"floatValue":"Inf"})",
      R"({"color":"BLUE"})",
      R"({"bytesValue":"###"})",
      R"({"item":"x"})",
      R"({"texts":"x"})",
      R"({"itemsById":{"x":{}}})",  // map key must be an integer
  };
  for (auto input : refused) EXPECT_NE(decodeError(input), "(no error)") << input;
  // The error names the field's kind and declared name and repeats the offending number as it was
  // written.
  EXPECT_EQ(decodeError(R"({"int32Value":2147483648})"),
            "invalid value for int32 field int32_value: 2147483648");
}

TEST(JsonNumbers, FloatsAndOtherScalars) {
  struct Case {
    float f;
    std::string_view text;
  };
  // Plain notation is used from 1e-6 up to below 1e21, exponent notation outside that range. So
  // 1.5e-5 is "0.000015" and 1e20 is twenty-one digits, while 1e-7 and 1e21 switch to exponent
  // form. NaN and the infinities are quoted strings.
  const Case floats[] = {
      {0.1f, "0.1"},
      {3.f, "3"},
      {-0.f, "-0"},
      {1e-7f, "1e-7"},
      {1e21f, "1e+21"},
      {123456.7f, "123456.7"},
      {1e20f, "100000000000000000000"},
      {1.5e-5f, "0.000015"},
      {16777216.f, "16777216"},
      {-2.5f, "-2.5"},
      {1e-45f, "1e-45"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::quiet_NaN(), "\"NaN\""},
      {std::numeric_limits<float>::infinity(), "\"Infinity\""},
      {-std::numeric_limits<float>::infinity(), "\"-Infinity\""},
  };
  for (const auto& c : floats) {
    Everything m;
    m.set_float_value(c.f);
    std::string out = marshal(m);
    // The trailing comma anchors the match to the whole number, so a longer text such as "0.10"
    // would not pass.
    EXPECT_NE(out.find("\"float_value\":" + std::string(c.text) + ","), std::string::npos) << out;
    // It reads back to the same value.
    Everything back = decode(out);
    // NaN never compares equal to itself, so only its kind is checked.
    if (std::isnan(c.f)) {
      EXPECT_TRUE(std::isnan(back.float_value()));
    } else {
      EXPECT_EQ(back.float_value(), c.f);
    }
  }
  Everything d;
  d.set_double_value(0.1);
  EXPECT_NE(marshal(d).find(R"("double_value":0.1,)"), std::string::npos);
  EXPECT_FLOAT_EQ(decode(R"({"floatValue":"2.5","floats":[1,"-Infinity"]})").float_value(), 2.5f);
  // A double that underflows reads as 0, while the float 1e39 in the refused list is an error
  // because it exceeds the float range.
  EXPECT_EQ(decode(R"({"doubleValue":1e-400})").double_value(), 0.0);
  EXPECT_EQ(decode(R"({"color":"RED"})").color(), twirptest::RED);
  // An enum is read from its name or from its number; 2 is GREEN.
  EXPECT_EQ(decode(R"({"color":2})").color(), twirptest::GREEN);
  EXPECT_EQ(decode(R"({"bytesValue":"AP8Q"})").bytes_value(), std::string("\x00\xff\x10", 3));
  // "-_8" holds the groups 62, 63 and 60, giving the bytes fb and ff; the 4 leftover bits are
  // dropped.
  EXPECT_EQ(decode(R"({"bytesValue":"-_8"})").bytes_value(), "\xfb\xff");  // URL-safe, unpadded
}

// Only the first JSON value is read; an empty body is "EOF".
TEST(JsonTrailingBytes, OnlyTheFirstValueCounts) {
  struct Case {
    std::string_view input;
    std::string_view error;  // empty: accepted, first_declared == "a"
  };
  // Once the first value is complete, anything after it is ignored, even a second object or
  // invalid bytes. Input with no value at all is "EOF", a value cut short is "unexpected EOF", and
  // a top-level value that is not an object names its JSON kind. A leading byte order mark is
  // refused.
  const Case cases[] = {
      {R"({"firstDeclared":"a"})", ""},
      {" \n\t{\"firstDeclared\":\"a\"} ", ""},
      {R"({"firstDeclared":"a"}{"firstDeclared":"b"})", ""},
      {R"({"firstDeclared":"a"} trailing garbage {)", ""},
      {"{\"firstDeclared\":\"a\"}\xff\xfe", ""},
      {"", "EOF"},
      {" \r\n\t ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"firstDeclared":"a")", "unexpected EOF"},
      {R"({"firstDeclared":)", "unexpected EOF"},
      {R"({"firstDeclared":"a)", "unexpected EOF"},
      {R"({"unknown":[1,2)", "unexpected EOF"},
      {"nul", "unexpected EOF"},
      {R"({"firstDeclared":"a",})",
       "invalid character '}' looking for beginning of object key string"},
      {R"({firstDeclared:"a"})",
       "invalid character 'f' looking for beginning of object key string"},
      {R"({"firstDeclared" "a"})", "invalid character '\"' after object key"},
      {R"({"firstDeclared":"a" "b"})", "invalid character '\"' after object key:value pair"},
      {R"({"unknown":[1 2]})", "invalid character '2' after array element"},
      {R"({"unknown":01})", "invalid character '1' after object key:value pair"},
      {R"({"unknown":+1})", "invalid character '+' looking for beginning of value"},
      {R"({"unknown":"\x"})", "invalid character 'x' in string escape code"},
      {"{\"unknown\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {"[1,2]", "cannot unmarshal array into message corvik.twirptest.Everything"},
      {"\"text\"", "cannot unmarshal string into message corvik.twirptest.Everything"},
      {"42", "cannot unmarshal number into message corvik.twirptest.Everything"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    Everything m;
    Status st = unmarshal(c.input, m);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_EQ(m.first_declared(), "a");
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  // Deep nesting is refused, not a stack overflow.
  EXPECT_EQ(decodeError("{\"unknown\":" + std::string(20000, '[')), "exceeded max depth");
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "{\"child\":";
  EXPECT_EQ(decodeError(deep), "exceeded max depth");
}

// Texts are valid UTF-8 on the way in; on the way out bad bytes become U+FFFD.
TEST(JsonUtf8, InvalidBytesRefusedOnReadReplacedOnWrite) {
  struct Case {
    std::string_view input;
    std::string_view decoded;  // empty: refused with "invalid UTF-8 in string"
  };
  // Escapes, surrogate pairs included, are decoded to UTF-8, and a lone high surrogate becomes
  // U+FFFD. Raw invalid bytes are refused wherever they occur, in keys and in skipped values too.
  const Case cases[] = {
      {"{\"firstDeclared\":\"caf\xc3\xa9\"}", "caf\xc3\xa9"},
      {R"({"firstDeclared":"caf\u00e9"})", "caf\xc3\xa9"},
      {R"({"firstDeclared":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
      {R"({"firstDeclared":"\ud83dx"})", "\xef\xbf\xbdx"},  // lone surrogate
      {R"({"firstDeclared":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
      {"{\"firstDeclared\":\"\xff\"}", ""},
      {"{\"firstDeclared\":\"\xc3\"}", ""},              // cut sequence
      {"{\"firstDeclared\":\"\xc0\xaf\"}", ""},          // overlong
      {"{\"firstDeclared\":\"\xed\xa0\x80\"}", ""},      // encoded surrogate
      {"{\"firstDeclared\":\"\xf4\x90\x80\x80\"}", ""},  // beyond U+10FFFF
      {"{\"unknown\xff\":1}", ""},                       // in a key
      {"{\"unknown\":[\"\xff\"]}", ""},                  // in a skipped value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    Everything m;
    Status st = unmarshal(c.input, m);
    if (c.decoded.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), "invalid UTF-8 in string");
    } else {
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_EQ(m.first_declared(), c.decoded);
    }
  }

  struct Out {
    std::string_view text;
    std::string_view json;
  };
  const Out outs[] = {
      {"plain", R"("plain")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {std::string_view("\n\r\t\x01\x1f\x7f\0", 7), "\"\\n\\r\\t\\u0001\\u001f\x7f\\u0000\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"<&>", R"("<&>")"},
  };
  for (const auto& o : outs) {
    std::string json;
    appendString(json, o.text);
    EXPECT_EQ(json, o.json);
  }
}

// Every field is set, one oneof member and the repeated kinds included, and the whole message must
// survive being written and read back.
TEST(JsonRoundTrip, EveryFieldSurvives) {
  Everything m;
  m.set_later("late");
  m.set_first_declared("first \"quoted\" \xe2\x82\xac");
  m.set_int32_value(-7);
  m.set_int64_value(-1234567890123);
  m.set_uint32_value(42);
  m.set_uint64_value(18446744073709551615u);
  m.set_sint32_value(-3);
  m.set_sint64_value(-4);
  m.set_fixed32_value(5);
  m.set_fixed64_value(6);
  m.set_sfixed32_value(-8);
  m.set_sfixed64_value(-9);
  m.set_float_value(1.25f);
  m.set_double_value(-2.5e-300);
  m.set_bool_value(true);
  m.set_bytes_value(std::string("\0\1\2\3", 4));
  m.set_color(twirptest::RED);
  m.mutable_item()->set_name("i");
  m.add_texts("t");
  m.add_numbers(-1);
  m.add_items()->set_size(3);
  (*m.mutable_counts())["c"] = 9;
  (*m.mutable_items_by_id())[1].set_name("one");
  m.set_maybe("m");
  m.mutable_choice_item()->set_name("choice");
  m.set_accesstoken("tok");
  m.mutable_child()->set_int32_value(1);
  m.add_floats(0.5f);
  m.add_colors(twirptest::GREEN);

  Everything back = decode(marshal(m));
  // MessageDifferencer compares the messages field by field; both debug dumps are printed on a
  // mismatch.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(m, back))
      << m.DebugString() << "\n---\n"
      << back.DebugString();
}

}  // namespace
}  // namespace corvik::twirp::json
