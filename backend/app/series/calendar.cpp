#include "app/series/calendar.hpp"

#include <date/tz.h>

#include <stdexcept>

#include "app/compat/dates.hpp"

namespace app::series {

namespace dates = app::compat::dates;
using namespace std::chrono;

Day make_day(int y, unsigned m, unsigned d) {
  const year_month_day ymd{year{y}, month{m}, day{d}};
  if (!ymd.ok()) throw std::invalid_argument("no such day");
  return Day{ymd};
}

std::string format_day(Day d) { return dates::isoformat(d); }

std::optional<Day> parse_day(std::string_view text) {
  auto ymd = dates::parse_iso_date(text);
  if (!ymd) return std::nullopt;
  return Day{*ymd};
}

Day add_months(Day d, int months) { return Day{dates::add_months(year_month_day{d}, months)}; }
Day add_years(Day d, int years) { return Day{dates::add_years(year_month_day{d}, years)}; }

Day month_start(Day d) {
  const year_month_day ymd{d};
  return Day{ymd.year() / ymd.month() / 1};
}

Day month_end(Day d) {
  const year_month_day ymd{d};
  return Day{year_month_day_last{ymd.year(), month_day_last{ymd.month()}}};
}

bool is_business_day(Day d) { return dates::is_business_day(d); }
Day add_business_days(Day d, long n) { return dates::add_business_days(d, n); }
long count_business_days(Day begin, Day end) { return dates::count_business_days(begin, end); }

Day week_start(Day d) {
  const unsigned from_monday = weekday{d}.iso_encoding() - 1;  // Monday 0 .. Sunday 6
  return d - days{from_monday};
}

Day week_ending_friday(Day d) {
  const unsigned wd = weekday{d}.iso_encoding();  // Monday 1 .. Sunday 7
  const unsigned ahead = (5 + 7 - wd) % 7;
  return d + days{ahead};
}

Day exchange_day(sys_time<microseconds> instant, std::string_view zone) {
  const date::time_zone* tz = nullptr;
  try {
    tz = date::locate_zone(zone);
  } catch (const std::runtime_error&) {
    throw std::invalid_argument("unknown time zone: " + std::string(zone));
  }
  // Flooring the local time (not the UTC one) keeps an instant before local midnight on its own
  // local day, whatever the offset and whether or not summer time is in force.
  const auto local = tz->to_local(instant);
  return Day{floor<days>(local).time_since_epoch()};
}

Day exchange_day(std::int64_t epoch_seconds, std::string_view zone) {
  // Timestamps come from providers; one outside years 1 to 9999 is refused before the microsecond
  // conversion could overflow.
  constexpr std::int64_t lowest = -62135596800, highest = 253402300799;
  if (epoch_seconds < lowest || epoch_seconds > highest)
    throw std::invalid_argument("timestamp out of range");
  return exchange_day(sys_time<microseconds>{seconds{epoch_seconds}}, zone);
}

}  // namespace app::series
