#pragma once
// The market data core's shared ground: where its cache files live, its one module lock and the
// memory caches it guards, its constants, the quote-provider request counter, the settings of the
// quote service (base URLs and time-outs, so tests point them at a local fake), the clock it
// stamps entries with, and the replaceable fetch hooks.
//
// Hooks are looked up at every call: a replacement installed after start-up (the desktop relay)
// takes effect for every caller, the module's own included, and nobody keeps a copy taken earlier.
//
// `_lock` is one plain, non-reentrant mutex for every map of the module. It is held only for short
// reads and writes of the maps, never across a fetch, a disk access or logging; functions whose
// names end in "_locked" expect the caller to hold it.
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/market/frame.hpp"
#include "app/core/metrics.hpp"
#include "app/series/clock.hpp"

namespace spdlog {
class logger;
}

namespace app::market {

// Time constants, in seconds.
inline constexpr double HISTORY_TTL = 86400;
inline constexpr std::size_t _HIST_CACHE_MAX = 300;
inline constexpr double _EXTEND_RETRY = 600;
inline constexpr double _SUSPECT_SEAM_LOG_TOL = 0.3;
inline constexpr double _MISS_TTL = 900;
// A failed or empty fetch keeps its entry fresh for this much longer, so a failing provider is
// asked again about every ten minutes per symbol being read.
inline constexpr double _EMPTY_RETRY = 600;
inline constexpr int SPLIT_FOLD_DAYS = 7;
inline constexpr std::array<int, 5> SPARK_MONTHS{1, 3, 4, 6, 12};
inline constexpr int SPARK_MONTHS_DEFAULT = 4;
inline constexpr std::string_view DEFAULT_HISTORY_START = "2015-01-01";
inline constexpr std::array<std::string_view, 4> _PLACEHOLDER_PREFIXES{"UNPRICED:", "MANUAL:", "XPX:",
                                                                     "ECB:"};
inline constexpr std::string_view _SYMBOL_RE = "^[A-Z0-9^][A-Z0-9.\\-=^&]{0,39}$";
inline constexpr std::array<std::string_view, 7> HOLDABLE_TYPES{
    "EQUITY", "ETF", "MUTUALFUND", "INDEX", "CRYPTOCURRENCY", "FUTURE", "CURRENCY"};
// Longest key (market symbol or internal key) that may name a cache file or reach a URL.
inline constexpr std::size_t _KEY_MAX_BYTES = 64;

// The market cache root: MARKET_CACHE_DIR when set and not empty (unchanged), else the data folder.
// Fixed by the first call (or by `set_cache_root`).
std::filesystem::path CACHE_ROOT();
// CACHE_ROOT / "price_cache", created with every missing parent on first use; throws
// std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path CACHE_DIR();
// Points the cache root elsewhere and creates its price cache folder (start-up wiring and tests).
void set_cache_root(const std::filesystem::path& root);

// The module lock.
std::mutex& _lock();

// Wall time of the injectable clock, in seconds since the epoch, and the local today.
const series::Clock& clock();
// Replaces the clock (nullptr restores the system clock); the clock must outlive its use.
void set_clock(const series::Clock* clock);
double now_seconds();

// The "app.market" logger.
std::shared_ptr<spdlog::logger> log();

// Labelled counter of the process registry. A second call with one name answers the first call's
// counter; a name some other code registered gives a counter nobody reports.
std::shared_ptr<metrics::Counter> _counter(const std::string& name, const std::string& doc,
                                           const std::vector<std::string>& labels);
// "divuruvav_yahoo_requests", label "surface": every quote-provider request, counted immediately
// before it goes out.
metrics::Counter& YF_REQUESTS();

// Where and how the quote service is asked. Read at every request.
struct QuoteSettings {
  std::string chart_base_url = "https://query2.finance.yahoo.com";
  std::string quote_base_url = "https://query2.finance.yahoo.com";
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds timeout{20'000};
  std::size_t max_body = 16u << 20;
};
// QV_QUOTE_BASE_URL, when set and not empty, replaces both base URLs of the defaults.
QuoteSettings quote_settings();
void set_quote_settings(QuoteSettings settings);

// The one text a build and its summary show when market data cannot be had: the quote service
// did not answer lately, so holdings are valued at their own trade prices.
inline constexpr std::string_view MARKET_DATA_UNREACHABLE =
    "Market data could not be reached \u2014 holdings are valued at their own trade prices for now; prices "
    "update once the quote service answers again.";
// True while the outbound client answers the quote service's host "unreachable" at once (its
// breaker is open after failures in a row).
bool quote_service_unreachable();

// The fetch function of a history read: (symbol, start day text) to a frame, empty when the source
// has nothing; throws on failure.
using Fetch = std::function<Frame(const std::string& symbol, const std::string& start)>;

// One symbol's last two daily bars as the day-bar hook answers them: the last close, the close
// before it (absent when only one bar is known) and the last bar's day "YYYY-MM-DD".
struct RawDayBar {
  double last = 0.0;
  std::optional<double> prev;
  std::string day;
};
// Symbols (non-empty, distinct, fetchable) to the bars of those the source had data for; throws on
// failure.
using DayBarsFetch = std::function<std::map<std::string, RawDayBar>(const std::vector<std::string>& symbols)>;

// One intraday bar: its start as ISO 8601 text with a UTC offset (or as the source wrote it) and
// its close rounded to 4 places.
struct IntradayPoint {
  std::string date;
  double price = 0.0;
  bool operator==(const IntradayPoint&) const = default;
};
using IntradayFetch = std::function<std::vector<IntradayPoint>(const std::string& symbol, const std::string& interval,
                                                               const std::string& period)>;
// A published value of the module's caches: shared by every reader, never changed in place.
using Shared = std::shared_ptr<const nlohmann::ordered_json>;

// The replaceable fetch hooks of this part of the module.
struct Hooks {
  Fetch _fetch_history;
  std::function<nlohmann::ordered_json(const std::string& symbol)> _history_meta;
  std::function<std::optional<std::string>(const std::string& symbol, bool force)> get_currency;
  DayBarsFetch _fetch_day_bars;
  IntradayFetch _intraday_yf;
  // Metrics, earnings, calendar, news, search and extended-hours quotes. An empty member means the
  // module's own function (see metrics.hpp and its neighbours), so these need no entry in
  // `own_hooks`.
  std::function<Shared(const std::string& symbol)> _fetch_metrics;
  std::function<Shared(const std::string& symbol)> _fetch_quote;
  std::function<Shared(const std::string& symbol, int quarters)> _fetch_eps;
  std::function<nlohmann::ordered_json(const std::string& symbol, int count)> get_news;
  std::function<Shared(const std::string& symbol)> get_calendar;
  std::function<nlohmann::ordered_json(const std::string& query, int limit,
                                       const std::vector<std::string>& types)>
      search_quotes_json;
  std::function<Shared(const std::string& symbol)> get_prepost;
  std::function<nlohmann::ordered_json(const std::string& symbol, int days)> get_past_earnings;
  std::function<nlohmann::ordered_json(const std::string& symbol, int days)> get_earnings_results;
  std::function<Shared(const std::string& symbol)> get_earnings_history;
};
// The hooks installed now (the module's own functions until something replaces them).
std::shared_ptr<const Hooks> hooks();
// Installs hooks (an empty member keeps the module's own function); answers the previous set.
std::shared_ptr<const Hooks> install_hooks(Hooks replacement);
// The module's own functions.
Hooks own_hooks();

// Installs hooks for the life of the scope and puts the previous set back when it ends (tests).
class HooksScope {
 public:
  explicit HooksScope(Hooks replacement) : previous_(install_hooks(std::move(replacement))) {}
  ~HooksScope() { install_hooks(*previous_); }
  HooksScope(const HooksScope&) = delete;
  HooksScope& operator=(const HooksScope&) = delete;

 private:
  std::shared_ptr<const Hooks> previous_;
};

// Outcome of one call to an outside service, for the service health table. The default does
// nothing; start-up wiring connects the table.
using HealthNote = std::function<void(std::string_view service, bool ok, std::string_view detail)>;
void set_health_note(HealthNote note);
void _health_note(std::string_view service, bool ok, std::string_view detail = {});

}  // namespace app::market
