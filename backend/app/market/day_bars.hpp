#pragma once
// Day bars: for many symbols at once, the latest daily close and the close before it, the ground
// of every day change the pages show. Answers are kept in a short-lived memory cache (120 s, at
// most 500 symbols, oldest inserted evicted first), symbols that miss are fetched in one batched
// request through the replaceable `_fetch_day_bars` hook, and a symbol the provider had nothing
// for is cached as a negative entry so it is not asked again within the freshness window.
//
// Single flight per symbol: the first caller to miss a symbol registers a flight and fetches it;
// callers that miss it meanwhile wait (at most 30 s) for that fetch instead of asking again. A call
// always finishes its own fetch and releases its flights before it waits for others'.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/market/foundation.hpp"

namespace app::market {

inline constexpr std::size_t _QUOTES_MAX = 500;
inline constexpr double _QUOTES_TTL = 120;
inline constexpr double _QUOTES_FLIGHT_WAIT = 30.0;

// A day-bar entry: when it was fetched (epoch seconds), the last close, the previous close and the
// last bar's day. No close and no day: the provider had no data (a negative entry).
struct DayBar {
  double stamp = 0.0;
  std::optional<double> last;
  std::optional<double> prev;
  std::optional<std::string> day;
  bool operator==(const DayBar&) const = default;
};
using DayBars = std::map<std::string, DayBar>;

// One entry per distinct input symbol; fetches what is missing or stale, may wait for other
// callers' fetches. Placeholder symbols get a negative entry and are neither fetched nor cached.
DayBars get_day_bars(const std::vector<std::string>& symbols);
// The last close of each distinct input symbol's entry (absent where it has none).
std::map<std::string, std::optional<double>> get_latest_closes(const std::vector<std::string>& symbols);
// The cached entries of the input symbols, fresh or stale; never fetches.
DayBars peek_day_bars(const std::vector<std::string>& symbols);
// Stores a day bar obtained elsewhere; nothing for a placeholder symbol or an absent or zero close.
void note_day_bars(const std::string& symbol, std::optional<double> last, std::optional<double> prev,
                   std::optional<std::string> day);

// Fetches the symbols through the hook (a failure counts as no data for all of them) and writes
// their entries, stamped `now`, into the cache and into `out`.
void _fetch_day_bars_into_cache(const std::vector<std::string>& symbols, double now, DayBars& out);

// The installed hook, looked up now.
std::map<std::string, RawDayBar> _fetch_day_bars(const std::vector<std::string>& symbols);
// The module's own hook: one batched request to the quote provider for the last two daily bars
// (plain closes) of every symbol that is a clean market symbol; the others are left out. Closes
// rounded to 6 places, the day on the exchange's calendar. Throws when the request fails.
std::map<std::string, RawDayBar> provider_day_bars(const std::vector<std::string>& symbols);

// Empties the cache (tests start clean with it); flights in progress are left alone.
void _clear_day_bars();
// How long a caller waits for another caller's fetch; `_QUOTES_FLIGHT_WAIT` unless a test
// shortens it.
void _set_quotes_flight_wait(double seconds);

}  // namespace app::market
