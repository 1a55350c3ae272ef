#include <gtest/gtest.h>

#include "app/series/calendar.hpp"
#include "app/series/clock.hpp"
#include "app/series/random.hpp"
#include "series_test_support.hpp"

namespace {

using namespace app::series;
using series_test::D;

TEST(SeriesCalendar, MonthAndYearOffsetsClampToMonthEnd) {
  struct Case { const char* day; int months; const char* want; };
  const Case cases[] = {
      {"2024-01-31", 1, "2024-02-29"},  {"2023-01-31", 1, "2023-02-28"}, {"2024-03-31", -1, "2024-02-29"},
      {"2024-02-29", 12, "2025-02-28"}, {"2024-02-29", 48, "2028-02-29"}, {"2024-05-31", -12, "2023-05-31"},
      {"2024-12-15", 1, "2025-01-15"},  {"2024-01-15", -1, "2023-12-15"}, {"2024-08-31", 1, "2024-09-30"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_day(add_months(D(c.day), c.months)), c.want) << c.day << " " << c.months;
  EXPECT_EQ(format_day(add_years(D("2024-02-29"), 1)), "2025-02-28");
  EXPECT_EQ(format_day(add_years(D("2024-02-29"), -4)), "2020-02-29");
  EXPECT_EQ(format_day(month_end(D("2024-02-10"))), "2024-02-29");
  EXPECT_EQ(format_day(month_end(D("2100-02-10"))), "2100-02-28");
  EXPECT_EQ(format_day(month_start(D("2024-02-29"))), "2024-02-01");
}

TEST(SeriesCalendar, BusinessDaysAndWeeks) {
  struct Case { const char* day; long n; const char* want; };
  const Case cases[] = {
      {"2024-03-08", 1, "2024-03-11"},  // Friday + 1 = Monday
      {"2024-03-09", 0, "2024-03-11"},  // Saturday rolls forward
      {"2024-03-09", -1, "2024-03-08"},
      {"2024-03-11", -1, "2024-03-08"},
      {"2024-03-06", 10, "2024-03-20"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_day(add_business_days(D(c.day), c.n)), c.want) << c.day << " " << c.n;
  EXPECT_EQ(count_business_days(D("2024-03-04"), D("2024-03-18")), 10);
  EXPECT_EQ(count_business_days(D("2024-03-18"), D("2024-03-04")), -10);
  EXPECT_FALSE(is_business_day(D("2024-03-10")));

  // Weeks start on Monday; the weekly label is the Friday closing a Saturday-to-Friday week.
  EXPECT_EQ(format_day(week_start(D("2024-03-10"))), "2024-03-04");  // Sunday
  EXPECT_EQ(format_day(week_start(D("2024-03-04"))), "2024-03-04");
  EXPECT_EQ(format_day(week_ending_friday(D("2024-03-09"))), "2024-03-15");  // Saturday
  EXPECT_EQ(format_day(week_ending_friday(D("2024-03-08"))), "2024-03-08");
  EXPECT_EQ(format_day(week_ending_friday(D("1969-12-31"))), "1970-01-02");
}

TEST(SeriesCalendar, ExchangeDayFollowsTheZoneAcrossSummerTime) {
  // Instants (UTC seconds) near local midnight on the days the clocks change.
  struct Case { long long epoch; const char* zone; const char* want; };
  const Case cases[] = {
      // New York, spring forward 2024-03-10 02:00 EST -> 03:00 EDT.
      {1710046800, "America/New_York", "2024-03-10"},  // 2024-03-10 05:00Z = 00:00 EST
      {1710046799, "America/New_York", "2024-03-09"},  // a second before local midnight
      {1710129599, "America/New_York", "2024-03-10"},  // 2024-03-11 03:59:59Z = 23:59:59 EDT
      {1710129600, "America/New_York", "2024-03-11"},
      // Berlin, fall back 2024-10-27 03:00 CEST -> 02:00 CET: the day has 25 hours.
      {1729980000, "Europe/Berlin", "2024-10-27"},  // 2024-10-26 22:00Z = 00:00 CEST
      {1730069999, "Europe/Berlin", "2024-10-27"},  // 2024-10-27 22:59:59Z = 23:59:59 CET
      {1730070000, "Europe/Berlin", "2024-10-28"},
      // Leap day in Tokyo, ahead of UTC.
      {1709132400, "Asia/Tokyo", "2024-02-29"},  // 2024-02-28 15:00Z
      {0, "UTC", "1970-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_day(exchange_day(c.epoch, c.zone)), c.want) << c.epoch << " " << c.zone;
  EXPECT_THROW(exchange_day(0, "Mars/Olympus"), std::invalid_argument);
  EXPECT_THROW(exchange_day(INT64_MAX, "UTC"), std::invalid_argument);
}

TEST(SeriesCalendar, DayTextsRoundTripAndRefuseNonDays) {
  EXPECT_EQ(format_day(D("2024-02-29")), "2024-02-29");
  EXPECT_FALSE(parse_day("2023-02-29"));
  EXPECT_FALSE(parse_day("2024-2-29"));
  EXPECT_THROW(make_day(2023, 2, 29), std::invalid_argument);
}

TEST(SeriesClock, FixedClockIsWhatTheTestSays) {
  FixedClock clock(Instant{std::chrono::seconds{1709164800}}, D("2024-02-29"));
  const Clock& c = clock;
  EXPECT_EQ(format_day(c.today()), "2024-02-29");
  clock.advance_days(1);
  EXPECT_EQ(format_day(c.today()), "2024-03-01");
  EXPECT_EQ(c.now().time_since_epoch(), std::chrono::seconds{1709164800 + 86400});
  // The system clock agrees with the C library about the local date.
  const Day sys = system_clock().today();
  EXPECT_LE(std::abs((sys - floor<std::chrono::days>(std::chrono::system_clock::now())).count()), 1);
}

TEST(SeriesRandom, SeededStreamsAreDeterministicAndNormal) {
  Pcg64 a(42), b(42), c(43);
  const auto xa = a.standard_normal(20000);
  const auto xb = b.standard_normal(20000);
  EXPECT_EQ(xa, xb);
  EXPECT_NE(c.standard_normal(20000), xa);
  EXPECT_NE(Pcg64(42, 1).next_u64(), Pcg64(42, 0).next_u64());
  double sum = 0, sq = 0;
  for (double x : xa) {
    sum += x;
    sq += x * x;
  }
  const double mean = sum / xa.size(), var = sq / xa.size() - mean * mean;
  EXPECT_NEAR(mean, 0.0, 0.03);
  EXPECT_NEAR(var, 1.0, 0.04);
  for (int i = 0; i < 1000; ++i) {
    const double u = a.uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

}  // namespace
