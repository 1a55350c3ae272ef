#pragma once
// Calendar texts and calendar arithmetic in the forms the system stores and exchanges: ISO days
// "YYYY-MM-DD", ISO date-times with microseconds and offsets (as Python's isoformat and
// fromisoformat write and read them), whole-text reading by fixed strptime layouts, month and
// year steps that clamp to the end of the month, and Monday-to-Friday business days.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace app::compat::dates {

using Date = std::chrono::year_month_day;
using Micros = std::chrono::microseconds;

// A date-time as written: the wall-clock value and, for an aware value, its UTC offset.
struct DateTime {
  std::chrono::local_time<Micros> wall{};
  std::optional<Micros> offset;  // absent: naive

  // A naive value holding a UTC instant (the database's timestamp convention).
  static DateTime naive_utc(std::chrono::sys_time<Micros> t);
  // The instant: wall minus offset; a naive value is taken as UTC.
  std::chrono::sys_time<Micros> utc() const;
  Date date() const;
  Micros time_of_day() const;  // from midnight of date()
  bool operator==(const DateTime&) const = default;
};

// Python's isoformat timespec.
enum class Timespec { Auto, Hours, Minutes, Seconds, Milliseconds, Microseconds };

// "YYYY-MM-DD" (four-digit year, zero padded).
std::string isoformat(Date d);
std::string isoformat(std::chrono::sys_days d);

// "YYYY-MM-DD" + sep + "HH:MM:SS[.ffffff]" + offset "+HH:MM[:SS[.ffffff]]" when aware. Auto writes
// the microseconds only when they are not zero.
std::string isoformat(const DateTime& dt, char sep = 'T', Timespec spec = Timespec::Auto);

// The stored timestamp text: naive UTC, " " separator, always six fraction digits
// ("2024-03-01 09:30:00.000000").
std::string db_timestamp(std::chrono::sys_time<Micros> t);

// date.fromisoformat: exactly "YYYY-MM-DD" with a day that exists (years 1 to 9999).
std::optional<Date> parse_iso_date(std::string_view text);

// The other ISO 8601 spellings of a day that date.fromisoformat reads from Python 3.11 on: the
// basic form "YYYYMMDD", and the week forms "YYYY-Www-D", "YYYYWwwD", "YYYY-Www" and "YYYYWww"
// (week 1 holds the year's first Thursday, weekday 1 is Monday and stands in when omitted; week
// 53 only in years that have one). The whole text must be the date.
std::optional<Date> parse_iso_basic_date(std::string_view text);
std::optional<Date> parse_iso_week_date(std::string_view text);
// date.fromisoformat of the ISO 8601 day forms: the extended and basic calendar dates
// "YYYY-MM-DD" and "YYYYMMDD", and the week dates "YYYY-Www-D", "YYYYWwwD", "YYYY-Www" and "YYYYWww"
// (week day 1 to 7, Monday the default; week 53 only in years that have one). nullopt otherwise.
std::optional<Date> parse_iso8601_date(std::string_view text);

// datetime.fromisoformat: "YYYY-MM-DD", optionally followed by "T" or " " and "HH", "HH:MM",
// "HH:MM:SS" or "HH:MM:SS.f" (1 to 6 fraction digits), optionally followed by "Z", "+HH:MM",
// "+HHMM", "+HH:MM:SS" or "+HH:MM:SS.ffffff" (offsets below 24 hours). nullopt when refused.
std::optional<DateTime> parse_iso_datetime(std::string_view text);

// The calendar day of an ISO 8601 date or date-time text in the forms datetime.fromisoformat
// (Python 3.11) reads: the date extended "YYYY-MM-DD" or basic "YYYYMMDD", or a week date
// "YYYY-Www", "YYYY-Www-D", "YYYYWww" or "YYYYWwwD" (Monday when D is left out), optionally
// followed by any one separator character and a time of day ("HH", "HH:MM", "HHMM",
// "HH:MM:SS", "HHMMSS", seconds with a fraction of 1 to 6 digits) and an offset ("Z", "+HH",
// "+HHMM", "+HH:MM", "+HH:MM:SS"). Only the day is kept; no zone conversion. nullopt when the
// text is no such form or names a day (or week) that does not exist.
std::optional<Date> parse_iso8601_day(std::string_view text);

// datetime.strptime(text, format) for the directives %d %m %Y %y %H %M %S %f %b %B %a %A %%:
// fields of one or two digits where Python allows them, %y 00-68 as 2000-2068 and 69-99 as
// 1969-1999, month and day names in English in any letter case, white space in the layout
// matching one or more white-space characters (Unicode's, as Python's \s: a no-break space too),
// the whole text matched, and days that do not exist refused.
// Fields not in the layout default to 1900-01-01 00:00:00. nullopt when the text does not fit;
// std::invalid_argument for a layout with an unknown or repeated directive.
std::optional<DateTime> strptime(std::string_view text, std::string_view format);

// Calendar month and year steps; a day past the end of the target month becomes its last day
// (2024-01-31 plus one month is 2024-02-29).
Date add_months(Date d, int months);
Date add_years(Date d, int years);

// Business days are Monday to Friday; no holidays.
bool is_business_day(std::chrono::sys_days d);
// n business days later (earlier for negative n). A weekend start rolls to the next Monday
// for n >= 0 and counts from the preceding Friday for n < 0, so Saturday + 0 is Monday,
// Saturday + 1 is Monday and Saturday - 1 is Friday.
std::chrono::sys_days add_business_days(std::chrono::sys_days d, long n);
// Business days in [begin, end); negative (the days of [end, begin)) when end is before begin.
long count_business_days(std::chrono::sys_days begin, std::chrono::sys_days end);

}  // namespace app::compat::dates
