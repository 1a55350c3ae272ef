#pragma once
// The metrics record of a market symbol (quote, valuation ratios, fundamentals and derived figures)
// and the cache every reader of it goes through: `get_metrics` serves an entry at once and refreshes
// a stale one on the background queue (a quote refresh while the fundamentals are fresh, else a
// full one), fetching in the caller's thread only for a symbol without an entry. Also the quarterly
// EPS growth rows with their own cache, the cache-only readers, the "pending" windows of
// cache-only readers, the snapshot file `fund_cache.pkl`, the cache revision and the reset.
//
// Every cached value is published as `Shared` (a `shared_ptr<const>` mapping or list) and replaced
// whole, never changed in place: a caller that wants to change what it got copies it first.
// State lives under the module lock `_lock()`; no fetch, no log line and no job runs under it,
// except the throttled snapshot write of `_info_persist_locked`.
//
// Outside services come through seams with defaults, wired at start-up: the quote service
// (quote_service.hpp), the US-dollar rate of a currency, the asset-description harvest and the
// background queue.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/bg.hpp"
#include "app/market/foundation.hpp"

namespace app::market {

inline constexpr double INFO_TTL = 1800;
inline constexpr double FUND_TTL = 86400;
inline constexpr double PENDING_WINDOW = 900;
inline constexpr double _EPS_TTL = 21600;
inline constexpr double _INFO_PERSIST_EVERY = 60;
inline constexpr std::string_view _INFO_DISK_NAME = "fund_cache.pkl";

inline constexpr std::array<std::string_view, 45> _METRIC_KEYS{
    "shortName", "longName", "symbol", "currency", "exchange", "fullExchangeName", "currentPrice",
    "regularMarketPrice", "regularMarketChangePercent", "trailingPE", "forwardPE", "earningsGrowth",
    "earningsQuarterlyGrowth", "revenueGrowth", "freeCashflow", "operatingCashflow", "marketCap",
    "targetMeanPrice", "recommendationKey", "dividendYield", "dividendRate", "trailingEps",
    "forwardEps", "sector", "industry", "category", "quoteType", "fiftyTwoWeekLow",
    "fiftyTwoWeekHigh", "totalRevenue", "profitMargins", "shortPercentOfFloat", "shortRatio",
    "sharesShort", "sharesShortPriorMonth", "totalDebt", "totalCash", "ebitda", "returnOnEquity",
    "operatingMargins", "country", "financialCurrency", "netExpenseRatio", "website", "grossMargins"};
inline constexpr std::array<std::string_view, 8> _CARRIED_KEYS{
    "website", "quoteType", "category", "sector", "industry", "country", "longName", "shortName"};
inline constexpr std::array<std::string_view, 6> _STATEMENT_KEYS{
    "freeCashflow", "operatingCashflow", "totalRevenue", "totalDebt", "totalCash", "ebitda"};

// Value tests of the metrics code: present = not null; non-empty = present and neither zero,
// false, empty text nor an empty list or mapping.
bool _present(const nlohmann::ordered_json& v);
bool _non_empty(const nlohmann::ordered_json& v);

// ---- seams ---------------------------------------------------------------------------------
// US dollars per unit of a currency; nothing when unknown. The default knows only the dollar
// (1.0 for nothing, "" and "USD"); start-up wires the market core's `usd_rate`.
using UsdRate = std::function<std::optional<double>(const std::optional<std::string>& currency)>;
void set_usd_rate(UsdRate rate);
std::optional<double> _usd_rate(const std::optional<std::string>& currency);
// The asset-description harvest of a summary record; the default does nothing.
using Harvest = std::function<void(const std::string& symbol, const nlohmann::ordered_json& info)>;
void set_harvest(Harvest harvest);
// The background queue; the default is `app::bg::submit`.
using Submit = std::function<bool(bg::Job job)>;
void set_submit(Submit submit);
bool _submit(bg::Job job);

// ---- the metrics fetch and its hooks --------------------------------------------------------
// The installed hooks, looked up at the call.
Shared _fetch_metrics(const std::string& symbol);
Shared _fetch_quote(const std::string& symbol);
// The module's own functions behind them.
Shared own_fetch_metrics(const std::string& symbol);
Shared own_fetch_quote(const std::string& symbol);

// A new mapping: `m` with the quote's price (converted as `m` was) and the figures that depend on
// it recomputed. Neither argument is changed.
nlohmann::ordered_json _apply_quote_overlay(const nlohmann::ordered_json& m, const nlohmann::ordered_json& quote);

// Background job bodies: fetch, then always release the symbol's refresh mark; a fetch error is
// raised again after that.
void _refresh_metrics(const std::string& symbol);
void _refresh_quote(const std::string& symbol);

// ---- the metrics cache ----------------------------------------------------------------------
struct InfoEntry {
  double stamp = 0;  // fundamentals stamp
  Shared metrics;
};

Shared get_metrics(const std::string& symbol);
// A copy the caller may change; {} without an entry. Never fetches.
nlohmann::ordered_json get_cached_metrics(const std::string& symbol);
nlohmann::ordered_json get_cached_metric(const std::string& symbol, const std::string& key);
std::optional<double> metrics_fetched_at(const std::string& symbol);
nlohmann::ordered_json cached_metric_names();
std::size_t cached_metrics_count();
bool metrics_pending(const std::string& symbol);
bool currency_pending(const std::string& symbol);
void retry_metrics(const std::string& symbol);
void retry_currency(const std::string& symbol);
void _refresh_currency(const std::string& symbol);

// Cache state, for the writers (the fetch above and the desktop relay). `_lock()` held.
std::optional<InfoEntry> _info_get_locked(const std::string& symbol);
void _info_set_locked(const std::string& symbol, InfoEntry entry);
std::optional<double> _quote_stamp_get_locked(const std::string& symbol);
void _quote_stamp_set_locked(const std::string& symbol, std::optional<double> stamp);
bool _info_refreshing_contains_locked(const std::string& symbol);
std::size_t _info_refreshing_size_locked();

// Writes {"info", "eps"} to `fund_cache.pkl` at most once a minute; errors are swallowed.
void _info_persist_locked();
// Reads the snapshot into the caches (start-up); a missing, unreadable or foreign file is empty.
void _info_load();
// Brings a metrics record of an older build to the current units, in place.
void _fix_legacy_units(nlohmann::ordered_json& m);

// ---- quarterly EPS growth -------------------------------------------------------------------
Shared get_quarterly_eps_growth(const std::string& symbol, int quarters = 16);
Shared _fetch_eps(const std::string& symbol, int quarters);
Shared own_fetch_eps(const std::string& symbol, int quarters);
void _refresh_eps(const std::string& symbol, int quarters);
std::optional<std::pair<double, Shared>> _eps_get_locked(const std::string& symbol);
void _eps_set_locked(const std::string& symbol, double stamp, Shared rows);
bool _eps_refreshing_contains_locked(const std::string& symbol);

// ---- across the caches ----------------------------------------------------------------------
// ((entries, newest stamp) of the metrics, calendar and earnings-results caches).
using Revision = std::array<std::pair<std::size_t, double>, 3>;
Revision cache_revision();
// Empties the metrics cache and the history memory caches, then deletes every "*.pkl" file directly
// in CACHE_DIR.
void clear_caches();
// Empties every cache and mark of this file (tests).
void _clear_metrics_state();

}  // namespace app::market
