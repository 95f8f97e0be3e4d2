#include <gtest/gtest.h>

#include "internal/db/sql.h"

namespace corvik::db {
namespace {

int64_t micros(const Timestamp& t) {
  return t.time_since_epoch().count();
}

// The forms the server sends for timestamp columns, with and without zone.
TEST(TimestampCell, ServerFormsReadToTheSameInstant) {
  struct Case {
    std::string text;
    int64_t wantMicros;
  } cases[] = {
      {"0001-01-01 00:00:00", -62135596800LL * 1000000},  // the zero time
      {"1970-01-01 00:00:00", 0},
      {"1969-12-31 23:59:59.5", -500000},
      {"2023-11-14 22:13:20", 1700000000LL * 1000000},
      {"2023-11-14 22:13:20.000250", 1700000000LL * 1000000 + 250},
      {"2023-11-14 22:13:20.1234567", 1700000000LL * 1000000 + 123456},
      {"2023-11-14 22:13:20+00", 1700000000LL * 1000000},
      {"2023-11-15 03:43:20+05:30", 1700000000LL * 1000000},
      {"2023-11-14 17:13:20.25-05", 1700000000LL * 1000000 + 250000},
      {"2024-02-29 00:00:00", 1709164800LL * 1000000},
      {"9999-12-31 23:59:59", 253402300799LL * 1000000},
  };
  for (const auto& c : cases) {
    Timestamp t;
    ASSERT_TRUE(readCell(c.text, t).ok()) << c.text;
    EXPECT_EQ(micros(t), c.wantMicros) << c.text;
  }
  for (std::string bad : {"", "yesterday", "2023-13-01 00:00:00", "2023-11-14T22:13:20x"}) {
    Timestamp t;
    EXPECT_FALSE(readCell(bad, t).ok()) << bad;
  }
}

}  // namespace
}  // namespace corvik::db

namespace corvik::db {
namespace {

// The parameter text of a timestamp: the four-digit year matters, since the server reads a
// short year such as "1-01-01" as 2001.
TEST(TimestampCell, ParameterTextKeepsFourDigitYears) {
  struct Case {
    int64_t micros;
    const char* text;
  } cases[] = {
      {-62135596800LL * 1000000, "0001-01-01 00:00:00.000000"},
      {-500000, "1969-12-31 23:59:59.500000"},
      {1700000000LL * 1000000 + 250, "2023-11-14 22:13:20.000250"},
  };
  for (const auto& c : cases) {
    Value v(Timestamp(std::chrono::microseconds(c.micros)));
    ASSERT_TRUE(v.paramText().has_value());
    EXPECT_EQ(*v.paramText(), c.text);
  }
}

}  // namespace
}  // namespace corvik::db
