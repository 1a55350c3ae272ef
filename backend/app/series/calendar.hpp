#pragma once
// The day and the calendar arithmetic every series is indexed by. A day is a civil date held as
// days since 1970-01-01 (`std::chrono::sys_days`, the same day type as `app::compat::dates`), so
// the distance between two days is a subtraction and a dense series finds a day by its offset.
// Month and year steps clamp to the end of the target month, business days are Monday to Friday
// without holidays, weeks start on Monday, and the day of an instant at an exchange is read with
// the exchange's IANA zone, so the days around a daylight-saving change stay whole.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::series {

using Day = std::chrono::sys_days;

// Day from a civil date; `make_day(2024, 2, 29)`. std::invalid_argument for a date that does not exist.
Day make_day(int year, unsigned month, unsigned day);
// "YYYY-MM-DD" and back; nullopt for a text that is not exactly an existing day.
std::string format_day(Day d);
std::optional<Day> parse_day(std::string_view text);

// Calendar month and year offsets; a day past the end of the target month becomes its last day
// (2024-01-31 + 1 month = 2024-02-29, 2024-02-29 + 1 year = 2025-02-28).
Day add_months(Day d, int months);
Day add_years(Day d, int years);
Day month_start(Day d);
Day month_end(Day d);

// Monday to Friday, no holidays.
bool is_business_day(Day d);
// n business days later (earlier for negative n); a weekend start rolls to Monday for n >= 0
// and counts from the Friday before for n < 0.
Day add_business_days(Day d, long n);
// Business days in [begin, end); negative when end is before begin.
long count_business_days(Day begin, Day end);

// Weeks run Monday to Sunday: the Monday on or before d.
Day week_start(Day d);
// The Friday that closes d's Saturday-to-Friday week: d itself on a Friday, else the next Friday
// (the label of a weekly sample taken on Fridays).
Day week_ending_friday(Day d);

// The calendar day at the exchange when the instant `epoch_seconds` (seconds since the Unix epoch,
// UTC) happens there; `zone` is an IANA name such as "America/New_York". std::invalid_argument
// for a zone the time-zone database does not know or an instant outside years 1 to 9999.
Day exchange_day(std::int64_t epoch_seconds, std::string_view zone);
Day exchange_day(std::chrono::sys_time<std::chrono::microseconds> instant, std::string_view zone);

}  // namespace app::series
