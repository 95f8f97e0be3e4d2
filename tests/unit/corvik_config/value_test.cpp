// The typed getters' conversion rules, one table per target type.
#include "internal/corvik_config/value.h"

#include <gtest/gtest.h>

namespace corvik::config {
namespace {

using namespace std::chrono_literals;

TEST(ValueTest, ToText) {
  struct Case {
    Value in;
    std::string want;
  };
  const Case cases[] = {
      {Value("x y"), "x y"},
      {Value(int64_t{-42}), "-42"},
      {Value(1.5), "1.5"},
      {Value(3.0), "3"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(), ""},
      {Value(Value::List{Value("a")}), ""},
      {Value(Value::Map{{"a", Value(1)}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.toText(), c.want) << c.want;
}

TEST(ValueTest, ToInt) {
  struct Case {
    Value in;
    int64_t want;
  };
  const Case cases[] = {
      {Value(int64_t{7}), 7}, {Value(7.9), 7},
      {Value(-7.9), -7},      {Value(true), 1},
      {Value(false), 0},      {Value("5432"), 5432},
      {Value(" 12 "), 12},    {Value("+3"), 3},
      {Value("-3"), -3},      {Value("10.000"), 10},
      {Value("10.5"), 0},     {Value("010"), 10},  // decimal, never octal
      {Value("0x10"), 0},     {Value("12abc"), 0},
      {Value(""), 0},         {Value("99999999999999999999"), 0},
      {Value(), 0},           {Value(Value::List{Value(1)}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.toInt(), c.want) << "input " << c.in.toText();
}

TEST(ValueTest, ToBool) {
  struct Case {
    Value in;
    bool want;
  };
  const Case cases[] = {
      {Value(true), true},        {Value(false), false},   {Value(int64_t{2}), true},
      {Value(int64_t{0}), false}, {Value(0.5), true},      {Value("true"), true},
      {Value("TRUE"), true},      {Value("True"), true},   {Value("t"), true},
      {Value("1"), true},         {Value(" true "), true}, {Value("false"), false},
      {Value("0"), false},        {Value("yes"), false},   {Value("on"), false},
      {Value(""), false},         {Value(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.toBool(), c.want) << "input " << c.in.toText();
}

TEST(ValueTest, ToTextList) {
  using V = std::vector<std::string>;
  struct Case {
    Value in;
    V want;
  };
  const Case cases[] = {
      {Value(Value::List{Value("a@x.org"), Value(int64_t{5}), Value(true)}),
       V{"a@x.org", "5", "true"}},
      {Value("a@x.org, b@y.org c@z.org"), V{"a@x.org", "b@y.org", "c@z.org"}},
      {Value("single"), V{"single"}},
      {Value(",,"), V{}},
      {Value(""), V{}},
      {Value(int64_t{3}), V{"3"}},
      {Value(), V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.toTextList(), c.want);
}

TEST(ValueTest, ToDuration) {
  struct Case {
    Value in;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {Value("1h30m"), 90min},   {Value("1.5s"), 1500ms},   {Value("300ms"), 300ms},
      {Value("10us"), 10us},     {Value("5ns"), 5ns},       {Value("-2m"), -2min},
      {Value("30"), 30s},        {Value(int64_t{30}), 30s}, {Value(0.25), 250ms},
      {Value("5 minutes"), 0ns}, {Value("1x"), 0ns},        {Value(""), 0ns},
      {Value(true), 0ns},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.toDuration(), c.want) << "input " << c.in.toText();
}

}  // namespace
}  // namespace corvik::config
