#include "work/cron.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace corvik::work {
namespace {

// Unix seconds of a UTC date and time.
int64_t utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz) savedTz_ = tz;
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static int64_t next(const char* cronExpr, int64_t from) {
    auto s = parseCronSpec(cronExpr);
    EXPECT_TRUE(s.ok()) << cronExpr << ": " << (s.ok() ? "" : s.error().text());
    return s.ok() ? (*s)->next(from) : -1;
  }

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(CronTest, NextActivationStrictlyAfter) {
  struct Case {
    const char* cronExpr;
    int64_t from;
    int64_t want;
  };
  const Case cases[] = {
      {"0 * * * * *", utc(2024, 5, 1, 10, 0, 30), utc(2024, 5, 1, 10, 1, 0)},
      {"0 * * * * *", utc(2024, 5, 1, 10, 1, 0), utc(2024, 5, 1, 10, 2, 0)},  // strictly after
      {"* * * * * *", utc(2024, 5, 1, 10, 0, 30), utc(2024, 5, 1, 10, 0, 31)},
      {"*/15 * * * * *", utc(2024, 5, 1, 10, 0, 16), utc(2024, 5, 1, 10, 0, 30)},
      {"5/20 * * * * *", utc(2024, 5, 1, 10, 0, 46), utc(2024, 5, 1, 10, 1, 5)},
      {"0 30 9 * * mon-fri", utc(2024, 5, 3, 10, 0, 0),
       utc(2024, 5, 6, 9, 30, 0)},  // Friday -> Monday
      {"0 0 0 * * SUN", utc(2024, 5, 1, 0, 0, 0), utc(2024, 5, 5, 0, 0, 0)},
      {"0 0 12 1,15 * *", utc(2024, 5, 2, 0, 0, 0), utc(2024, 5, 15, 12, 0, 0)},
      {"0 0 0 1 jan *", utc(2024, 5, 2, 0, 0, 0), utc(2025, 1, 1, 0, 0, 0)},
      {"0 0 0 29 2 *", utc(2023, 3, 1, 0, 0, 0), utc(2024, 2, 29, 0, 0, 0)},
      // Both day fields restricted: either may match.
      {"0 0 0 15 * mon", utc(2024, 5, 1, 0, 0, 0), utc(2024, 5, 6, 0, 0, 0)},
      // Day of the week restricted, day of month "?": only the weekday counts.
      {"0 0 0 ? * 3", utc(2024, 5, 2, 0, 0, 0), utc(2024, 5, 8, 0, 0, 0)},
      // Five fields: the day of the week is optional.
      {"0 0 6 * *", utc(2024, 5, 1, 7, 0, 0), utc(2024, 5, 2, 6, 0, 0)},
      {"0 59 23 31 12 *", utc(2024, 12, 31, 23, 59, 0), utc(2025, 12, 31, 23, 59, 0)},
      {"@hourly", utc(2024, 5, 1, 10, 0, 0), utc(2024, 5, 1, 11, 0, 0)},
      {"@daily", utc(2024, 5, 1, 10, 0, 0), utc(2024, 5, 2, 0, 0, 0)},
      {"@midnight", utc(2024, 5, 1, 10, 0, 0), utc(2024, 5, 2, 0, 0, 0)},
      {"@weekly", utc(2024, 5, 1, 10, 0, 0), utc(2024, 5, 5, 0, 0, 0)},
      {"@monthly", utc(2024, 5, 1, 10, 0, 0), utc(2024, 6, 1, 0, 0, 0)},
      {"@yearly", utc(2024, 5, 1, 10, 0, 0), utc(2025, 1, 1, 0, 0, 0)},
      {"@annually", utc(2024, 5, 1, 10, 0, 0), utc(2025, 1, 1, 0, 0, 0)},
      {"@every 90s", 1000, 1090},
      {"@every 1h30m", 1000, 1000 + 5400},
      {"@every 500ms", 1000, 1001},
      {"@every 2.5s", 1000, 1002},
      {"0 0 0 30 2 *", utc(2024, 1, 1, 0, 0, 0), 0},  // never
  };
  for (const auto& c : cases) EXPECT_EQ(next(c.cronExpr, c.from), c.want) << c.cronExpr;
}

TEST_F(CronTest, MatchesInTheLocalZone) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 09:30 in Berlin during summer time is 07:30 UTC.
  EXPECT_EQ(next("0 30 9 * * *", utc(2024, 7, 1, 0, 0, 0)), utc(2024, 7, 1, 7, 30, 0));
  // 02:30 does not exist on the spring-forward day; the schedule still moves on.
  int64_t n = next("0 30 2 * * *", utc(2024, 3, 30, 12, 0, 0));
  EXPECT_GT(n, utc(2024, 3, 30, 12, 0, 0));
  EXPECT_LE(n, utc(2024, 4, 1, 1, 0, 0));
}

TEST_F(CronTest, RejectsBadSpecs) {
  for (const char* bad : {"",
                          "   ",
                          "* * * *",
                          "* * * * * * *",
                          "60 * * * * *",
                          "* 60 * * * *",
                          "* * 24 * * *",
                          "* * * 0 * *",
                          "* * * 32 * *",
                          "* * * * 13 *",
                          "* * * * * 7",
                          "5-1 * * * * *",
                          "*/0 * * * * *",
                          "a * * * * *",
                          "1-2-3 * * * * *",
                          "1/2/3 * * * * *",
                          "*-5 * * * * *",
                          "@bogus",
                          "@every",
                          "@every x",
                          "@every 5",
                          "-1 * * * * *"}) {
    EXPECT_FALSE(parseCronSpec(bad).ok()) << "'" << bad << "'";
  }
}

}  // namespace
}  // namespace corvik::work
