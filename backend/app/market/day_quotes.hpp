#pragma once
// The price figures the stock pages show, made from cached market data: the day quote of one
// symbol (latest price, previous close, day change) from its day bars or, when those are missing,
// from its cached metrics record; a metrics record overlaid with that quote; an intraday line
// extended by one point at the live quote; and the whole daily history thinned for a long-range
// chart. A day quote never starts a metrics fetch of its own: pages of many symbols are not slowed
// by per-symbol requests.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/compat/dates.hpp"
#include "app/market/intraday.hpp"

namespace app::market {

// A day quote: `price`, `prevClose` and `change` rounded to 4 places, `changePct`, the trading day
// (or nothing), when the data was fetched (epoch seconds, or nothing) and its source, "bars" or
// "quote".
struct DayQuote {
  double price = 0.0;
  double prevClose = 0.0;
  double change = 0.0;
  double changePct = 0.0;
  std::optional<std::string> date;
  std::optional<std::int64_t> asOf;
  std::string source;
  // The record in its key order: price, prevClose, change, changePct, date, asOf, source.
  nlohmann::ordered_json to_json() const;
  bool operator==(const DayQuote&) const = default;
};

// What a day quote reads of the metrics cache, whose module installs it. Until then no symbol has
// a cached metrics record.
struct MetricsAccess {
  // Under `_lock()`: the fetch time of the symbol's metrics cache entry, nothing when it has none.
  std::function<std::optional<double>(const std::string& symbol)> cached_at_locked;
  // The record answered from that cache at once (it may schedule a refresh in the background).
  std::function<nlohmann::ordered_json(const std::string& symbol)> get_metrics;
  // Under `_lock()`: the symbol's quote-refresh time, nothing when none was recorded.
  std::function<std::optional<double>(const std::string& symbol)> quote_stamp_locked;
  // A new record with `currentPrice`, `regularMarketPrice` and `regularMarketChangePercent` set and
  // the figures derived from the price updated.
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json& m, double price, double change_pct)> overlay;
};
void set_metrics_access(MetricsAccess access);

// Bar lengths in minutes of the intraday labels "5m", "15m", "30m", "1h"; nothing for others.
std::optional<int> _bar_minutes(const std::optional<std::string>& interval);

inline constexpr const char* _LONG_START = "1900-01-01";
inline constexpr std::size_t _LONG_DAILY_KEEP = 2600;
inline constexpr std::size_t _LONG_OLD_CAP = 3000;

DayQuote _day_payload(double last, double prev, std::optional<std::string> day, std::optional<double> as_of,
                      std::string source, std::optional<double> pct = std::nullopt);

// Nothing for placeholder symbols and for symbols with neither usable day bars nor a usable cached
// metrics record. May wait up to 30 s for another caller's day-bar fetch.
std::optional<DayQuote> day_quote(const std::string& symbol);

// `m` with the day quote under "dayQuote" (and, for a quote from the day bars, its price and change
// laid over the record's); `m` itself when there is no quote.
nlohmann::ordered_json with_day_quote(const nlohmann::ordered_json& m, const std::string& symbol);

// True once the latest bar has reached the time of day at which the previous session's final bar
// stood; false when a date cannot be read, has no offset, or the series holds one day only.
bool _session_ended(const IntradaySeries& series, const compat::dates::DateTime& last_ts);

// The series followed by one point at the quote's price when the quote is live for the series'
// last bar (same day, fetched after the bar began and no later than 300 s after it ended, a new
// price, the session still running); otherwise the series unchanged.
IntradaySeries with_live_tail(const IntradaySeries& series, const std::optional<DayQuote>& day,
                              const std::optional<std::string>& interval);

// {"series": [{"date": "YYYY-MM-DD", "price"}...]}: every close of the last 2600 days and at most
// 3000 points of the history before them.
nlohmann::ordered_json get_long_history(const std::string& symbol);

}  // namespace app::market
