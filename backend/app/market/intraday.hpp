#pragma once
// Intraday price lines of one listing for the short chart ranges "1D", "1W" and "1M". The line
// comes from the end-of-day feed's intraday endpoint while the feed is live, the call is not cache
// warming and the feed can price the symbol; otherwise, and whenever the feed gives nothing, from
// the quote provider through the replaceable `_intraday_yf` hook. Every answer of either source is
// kept 300 s in a small memory cache (at most 200 keys, the first inserted evicted first), so a
// polled chart costs at most one outside request per range and source every five minutes.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/market/foundation.hpp"

namespace app::market {

inline constexpr double _INTRADAY_TTL = 300;
inline constexpr std::size_t _INTRADAY_MAX = 200;

struct IntradaySpec {
  std::string_view range, interval, period;
};
// Range to the quote provider's (interval, period).
inline constexpr std::array<IntradaySpec, 3> _INTRADAY_SPEC{
    {{"1D", "5m", "1d"}, {"1W", "30m", "5d"}, {"1M", "1h", "1mo"}}};

struct MsIntradaySpec {
  std::string_view range, feed_interval, label;
  int days;
};
// Range to the feed's (interval, bar label given to the caller, days back).
inline constexpr std::array<MsIntradaySpec, 3> _MS_INTRADAY_SPEC{
    {{"1D", "15min", "15m", 1}, {"1W", "30min", "30m", 5}, {"1M", "1hour", "1h", 22}}};

using IntradaySeries = std::vector<IntradayPoint>;

struct IntradayAnswer {
  IntradaySeries series;
  std::optional<std::string> interval;  // nothing for an unknown range
  // {"series": [{"date", "price"}...], "interval": label or null}
  nlohmann::ordered_json to_json() const;
};

// `rng` compared exactly ("1d" is not "1D"); an unknown range answers an empty series and no
// interval without fetching anything.
IntradayAnswer get_intraday(const std::string& symbol, const std::string& rng);

// The points of the series' last calendar day: those whose date text begins with the same first
// 10 characters as the last point's (texts compared as written, no offsets converted).
IntradaySeries last_session(const IntradaySeries& series);

// The installed hook, looked up now.
IntradaySeries _intraday_yf(const std::string& symbol, const std::string& interval, const std::string& period);
// The module's own hook: regular-session bars of `interval` over `period` from the quote provider,
// closes rounded to 4 places, dates as ISO 8601 with the exchange's offset. Empty when the request
// fails or the answer has no closes (or the symbol is not a clean market symbol, which is never
// sent); QuoteError when a received answer cannot be turned into points.
IntradaySeries provider_intraday(const std::string& symbol, const std::string& interval, const std::string& period);

// A stored (time, series or nothing) while fresh.
std::optional<std::pair<double, std::optional<IntradaySeries>>> _intraday_cache_get(const std::string& key);
void _intraday_cache_put(const std::string& key, std::optional<IntradaySeries> series);
void _clear_intraday_cache();

}  // namespace app::market
