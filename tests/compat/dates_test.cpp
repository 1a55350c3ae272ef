#include "app/compat/dates.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace cd = app::compat::dates;
using namespace std::chrono;

namespace {

sys_days D(int y, unsigned m, unsigned d) { return sys_days{year{y} / month{m} / day{d}}; }

cd::DateTime dt(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, long us = 0) {
  return cd::DateTime{local_days{D(y, mo, d).time_since_epoch()} + hours{h} + minutes{mi} + seconds{s} + microseconds{us},
                      std::nullopt};
}

TEST(DatesIso, WritesPythonIsoformat) {
  struct Case {
    cd::DateTime value;
    char sep;
    cd::Timespec spec;
    const char* text;
  };
  auto aware = [](cd::DateTime v, microseconds off) {
    v.offset = off;
    return v;
  };
  const Case cases[] = {
      {dt(2024, 3, 1, 9, 30), 'T', cd::Timespec::Auto, "2024-03-01T09:30:00"},
      {dt(2024, 3, 1, 9, 30, 5, 120), 'T', cd::Timespec::Auto, "2024-03-01T09:30:05.000120"},
      {dt(2024, 3, 1, 9, 30, 5, 123456), ' ', cd::Timespec::Milliseconds, "2024-03-01 09:30:05.123"},
      {dt(2024, 3, 1, 9, 30, 5, 123456), 'T', cd::Timespec::Seconds, "2024-03-01T09:30:05"},
      {dt(2024, 3, 1, 9, 30), 'T', cd::Timespec::Microseconds, "2024-03-01T09:30:00.000000"},
      {dt(2024, 3, 1, 9, 30), 'T', cd::Timespec::Minutes, "2024-03-01T09:30"},
      {dt(5, 1, 2), 'T', cd::Timespec::Auto, "0005-01-02T00:00:00"},
      {aware(dt(2024, 3, 1, 9), microseconds{0}), 'T', cd::Timespec::Auto, "2024-03-01T09:00:00+00:00"},
      {aware(dt(2024, 3, 1, 9), -(hours{5} + minutes{30})), 'T', cd::Timespec::Auto, "2024-03-01T09:00:00-05:30"},
      {aware(dt(2024, 3, 1, 9), hours{1} + seconds{7} + microseconds{5}), 'T', cd::Timespec::Auto,
       "2024-03-01T09:00:00+01:00:07.000005"},
  };
  for (const auto& c : cases) EXPECT_EQ(cd::isoformat(c.value, c.sep, c.spec), c.text);
  EXPECT_EQ(cd::isoformat(D(2024, 3, 1)), "2024-03-01");
  EXPECT_EQ(cd::db_timestamp(sys_days{D(2024, 3, 1)} + hours{9} + microseconds{7}), "2024-03-01 09:00:00.000007");
}

TEST(DatesIso, DayTextIsZeroPaddedAtEveryWidth) {
  struct Case {
    year_month_day day;
    const char* text;
  };
  const Case cases[] = {
      {year{1} / 1 / 1, "0001-01-01"},     {year{9} / 12 / 31, "0009-12-31"},   {year{99} / 10 / 9, "0099-10-09"},
      {year{999} / 2 / 28, "0999-02-28"},  {year{1000} / 1 / 10, "1000-01-10"}, {year{2024} / 2 / 29, "2024-02-29"},
      {year{9999} / 12 / 31, "9999-12-31"}, {year{0} / 1 / 1, "0000-01-01"},
      // Outside four digits the printf layout stands.
      {year{10000} / 1 / 1, "10000-01-01"}, {year{-1} / 3 / 4, "-001-03-04"},
  };
  for (const auto& c : cases) EXPECT_EQ(cd::isoformat(c.day), c.text);
}

TEST(DatesIso, ReadsDaysAndDateTimes) {
  EXPECT_EQ(cd::parse_iso_date("2024-02-29"), year{2024} / 2 / 29);
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-1-01", "24-01-01", "2024-01-01 ", "0000-01-01", "2024/01/01", ""}) {
    EXPECT_FALSE(cd::parse_iso_date(bad)) << bad;
  }
  struct Case {
    const char* text;
    std::optional<cd::DateTime> value;
  };
  auto aware = [](cd::DateTime v, microseconds off) {
    v.offset = off;
    return v;
  };
  const Case cases[] = {
      {"2024-03-01", dt(2024, 3, 1)},
      {"2024-03-01T09", dt(2024, 3, 1, 9)},
      {"2024-03-01T09:30", dt(2024, 3, 1, 9, 30)},
      {"2024-03-01 09:30:05", dt(2024, 3, 1, 9, 30, 5)},
      {"2024-03-01T09:30:05.123", dt(2024, 3, 1, 9, 30, 5, 123000)},
      {"2024-03-01T09:30:05.000120", dt(2024, 3, 1, 9, 30, 5, 120)},
      {"2024-03-01T09:30:05+00:00", aware(dt(2024, 3, 1, 9, 30, 5), microseconds{0})},
      {"2024-03-01T09:30:05Z", aware(dt(2024, 3, 1, 9, 30, 5), microseconds{0})},
      {"2024-03-01T09:30:05-05:30", aware(dt(2024, 3, 1, 9, 30, 5), -(hours{5} + minutes{30}))},
      {"2024-03-01T09:30:05+0130", aware(dt(2024, 3, 1, 9, 30, 5), hours{1} + minutes{30})},
      {"2024-03-01T09:30:05.5+01:00:07.000005", aware(dt(2024, 3, 1, 9, 30, 5, 500000), hours{1} + seconds{7} + microseconds{5})},
      {"2024-03-01T24:00", std::nullopt},
      {"2024-03-01T09:60", std::nullopt},
      {"2024-03-01T09:30:05.1234567", std::nullopt},
      {"2024-03-01T9:30", std::nullopt},
      {"2024-03-01X09:30", std::nullopt},
      {"2024-03-01T09:30+24:00", std::nullopt},
      {"2024-03-01T", std::nullopt},
      {"2024-02-30T00:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cd::parse_iso_datetime(c.text), c.value) << c.text;
  auto t = cd::parse_iso_datetime("2024-03-01T09:30:00+01:00");
  EXPECT_EQ(t->utc(), sys_days{D(2024, 3, 1)} + hours{8} + minutes{30});
  // Written and read again, a value is unchanged.
  for (const auto& c : cases) {
    if (c.value) {
      EXPECT_EQ(cd::parse_iso_datetime(cd::isoformat(*c.value)), c.value) << c.text;
    }
  }
}

TEST(DatesStrptime, WholeTextLikePython) {
  struct Case {
    const char* text;
    const char* format;
    std::optional<cd::DateTime> value;
  };
  const Case cases[] = {
      {"01.03.2024", "%d.%m.%Y", dt(2024, 3, 1)},
      {"1.3.2024", "%d.%m.%Y", dt(2024, 3, 1)},
      {"3/1/24", "%m/%d/%y", dt(2024, 3, 1)},
      {"3/1/68", "%m/%d/%y", dt(2068, 3, 1)},
      {"3/1/69", "%m/%d/%y", dt(1969, 3, 1)},
      {"3/1/99", "%m/%d/%y", dt(1999, 3, 1)},
      {"3/1/2024", "%m/%d/%y", std::nullopt},  // %y takes exactly two digits
      {"24", "%Y", std::nullopt},
      {"01-Mar-2024", "%d-%b-%Y", dt(2024, 3, 1)},
      {"01 mar 2024", "%d %b %Y", dt(2024, 3, 1)},
      {"01   MARCH\t2024", "%d %B %Y", dt(2024, 3, 1)},
      {"Fri, 01 Mar 2024", "%a, %d %b %Y", dt(2024, 3, 1)},
      {"2024-03-01 09:05:07", "%Y-%m-%d %H:%M:%S", dt(2024, 3, 1, 9, 5, 7)},
      {"2024-03-01 9:5:7", "%Y-%m-%d %H:%M:%S", dt(2024, 3, 1, 9, 5, 7)},
      {"2024-03-01 09:05:07.5", "%Y-%m-%d %H:%M:%S.%f", dt(2024, 3, 1, 9, 5, 7, 500000)},
      {"1122024", "%d%m%Y", dt(2024, 2, 11)},  // the fields give way to each other
      {"20240301", "%Y%m%d", dt(2024, 3, 1)},
      {"2024031", "%Y%m%d", dt(2024, 3, 1)},
      {" 1.03.2024", "%d.%m.%Y", dt(2024, 3, 1)},  // %d allows a blank before one digit
      {"09:30", "%H:%M", dt(1900, 1, 1, 9, 30)},
      {"30.02.2024", "%d.%m.%Y", std::nullopt},
      {"29.02.2023", "%d.%m.%Y", std::nullopt},
      {"29.02.2024", "%d.%m.%Y", dt(2024, 2, 29)},
      {"32.01.2024", "%d.%m.%Y", std::nullopt},
      {"01.13.2024", "%d.%m.%Y", std::nullopt},
      {"01.03.2024 ", "%d.%m.%Y", std::nullopt},
      {"01.03.2024x", "%d.%m.%Y", std::nullopt},
      {"2024-03-01", "%d.%m.%Y", std::nullopt},
      {"24:00", "%H:%M", std::nullopt},
      {"10:00:60", "%H:%M:%S", std::nullopt},
      {"0000-01-01", "%Y-%m-%d", std::nullopt},
      {"10%", "%d%%", dt(1900, 1, 10)},
      {"100%", "%d%%", std::nullopt},
      {"", "%Y", std::nullopt},
      // A blank of the layout matches any run of white space, Unicode's included, as in Python.
      {"01\u00a003\u00a02024", "%d %m %Y", dt(2024, 3, 1)},
      {"01.03.2024\u202f09:05", "%d.%m.%Y %H:%M", dt(2024, 3, 1, 9, 5)},
      {"01 \u3000\u2009\u0085\u1680\u205f\u2028 03\u200a2024", "%d %m %Y", dt(2024, 3, 1)},
      {"01 03 2024", "%d\u00a0%m %Y", dt(2024, 3, 1)},
      {"01\u200b03 2024", "%d %m %Y", std::nullopt},  // a zero-width space is no white space
      {"01\u00a0", "%d ", dt(1900, 1, 1)},
      {"01\xc2 03 2024", "%d %m %Y", std::nullopt},  // a broken UTF-8 sequence
      {"01\xe2\x80", "%d ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cd::strptime(c.text, c.format), c.value) << c.text << " / " << c.format;
  EXPECT_THROW(cd::strptime("x", "%Q"), std::invalid_argument);
  EXPECT_THROW(cd::strptime("1 1", "%d %d"), std::invalid_argument);
}

TEST(DatesArithmetic, MonthStepsClampToMonthEnd) {
  struct Case {
    year_month_day from;
    int months;
    year_month_day to;
  };
  const Case cases[] = {
      {year{2024} / 1 / 31, 1, year{2024} / 2 / 29},  {year{2023} / 1 / 31, 1, year{2023} / 2 / 28},
      {year{2024} / 3 / 31, -1, year{2024} / 2 / 29}, {year{2024} / 1 / 15, -1, year{2023} / 12 / 15},
      {year{2024} / 12 / 31, 2, year{2025} / 2 / 28}, {year{2024} / 5 / 31, 1, year{2024} / 6 / 30},
      {year{2024} / 5 / 31, -27, year{2022} / 2 / 28}, {year{2024} / 5 / 10, 0, year{2024} / 5 / 10},
  };
  for (const auto& c : cases) EXPECT_EQ(cd::add_months(c.from, c.months), c.to) << cd::isoformat(c.from) << " " << c.months;
  EXPECT_EQ(cd::add_years(year{2024} / 2 / 29, 1), year{2025} / 2 / 28);
  EXPECT_EQ(cd::add_years(year{2024} / 2 / 29, -4), year{2020} / 2 / 29);
}

TEST(DatesArithmetic, BusinessDays) {
  // 2024-03-01 is a Friday, 03-02 Saturday, 03-03 Sunday, 03-04 Monday.
  struct Case {
    sys_days from;
    long n;
    sys_days to;
  };
  const Case cases[] = {
      {D(2024, 3, 1), 1, D(2024, 3, 4)},   {D(2024, 3, 1), 0, D(2024, 3, 1)},   {D(2024, 3, 4), -1, D(2024, 3, 1)},
      {D(2024, 3, 2), 0, D(2024, 3, 4)},   {D(2024, 3, 2), 1, D(2024, 3, 4)},   {D(2024, 3, 3), 2, D(2024, 3, 5)},
      {D(2024, 3, 2), -1, D(2024, 3, 1)},  {D(2024, 3, 3), -2, D(2024, 2, 29)}, {D(2024, 3, 6), 5, D(2024, 3, 13)},
      {D(2024, 3, 6), -5, D(2024, 2, 28)}, {D(2024, 3, 6), 7, D(2024, 3, 15)},  {D(2024, 3, 6), -7, D(2024, 2, 26)},
      {D(2024, 3, 6), 3, D(2024, 3, 11)},  {D(2024, 3, 2), -5, D(2024, 2, 26)}, {D(2024, 3, 2), 5, D(2024, 3, 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(cd::add_business_days(c.from, c.n), c.to) << cd::isoformat(c.from) << " " << c.n;

  struct Count {
    sys_days begin, end;
    long n;
  };
  const Count counts[] = {
      {D(2024, 3, 1), D(2024, 3, 1), 0},  {D(2024, 3, 1), D(2024, 3, 4), 1},   {D(2024, 3, 2), D(2024, 3, 4), 0},
      {D(2024, 3, 4), D(2024, 3, 11), 5}, {D(2024, 3, 1), D(2024, 3, 31), 21}, {D(2024, 3, 4), D(2024, 3, 1), -1},
      {D(2024, 1, 1), D(2025, 1, 1), 262},
  };
  for (const auto& c : counts) EXPECT_EQ(cd::count_business_days(c.begin, c.end), c.n) << cd::isoformat(c.begin);
  EXPECT_TRUE(cd::is_business_day(D(2024, 3, 1)));
  EXPECT_FALSE(cd::is_business_day(D(2024, 3, 3)));
}

}  // namespace

namespace {

TEST(CompatDates, Iso8601Days) {
  struct Case {
    const char* text;
    std::optional<cd::Date> day;
  };
  const Case cases[] = {
      {"2024-03-05", D(2024, 3, 5)},
      {"20240305", D(2024, 3, 5)},
      {"2024-W10", D(2024, 3, 4)},
      {"2024-W10-2", D(2024, 3, 5)},
      {"2024W10", D(2024, 3, 4)},
      {"2024W102", D(2024, 3, 5)},
      {"2025-W01-1", D(2024, 12, 30)},  // week 1 may start in the year before
      {"2020-W53-7", D(2021, 1, 3)},
      {"2024-03-05T10:22", D(2024, 3, 5)},
      {"2024-03-05 10:22:01.5+01:00", D(2024, 3, 5)},
      {"20240305T102201Z", D(2024, 3, 5)},
      {"2024W10T10", D(2024, 3, 4)},
      {"2024-03-05x10", D(2024, 3, 5)},  // any one character separates date and time
      {"2024-02-30", std::nullopt},
      {"2024-3-5", std::nullopt},
      {"2024-03-05T", std::nullopt},
      {"2024-03-05T1", std::nullopt},
      {"2024-03-05T25", std::nullopt},
      {"2024-03-05  10:00", std::nullopt},
      {"2023-W53", std::nullopt},       // 2023 has 52 weeks
      {"2024-W00", std::nullopt},
      {"2024-W10-8", std::nullopt},
      {"2024-W1", std::nullopt},
      {"05-03-2024", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cd::parse_iso8601_day(c.text), c.day) << c.text;
}

}  // namespace
