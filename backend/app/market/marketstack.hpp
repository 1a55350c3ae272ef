#pragma once
// The metered end-of-day price feed (marketstack API v2): the client behind `market::EodFeed`.
//
// It serves daily and intraday prices in place of the quote provider ("live"), or only compares
// the provider's histories with its own ("shadow"), or does nothing ("off", always without a key).
// Every setting is read at each call, so an edit of the environment or the .env file is seen at
// once:
//   MARKETSTACK_API_KEY (else the .env file)  the access key; never logged, scrubbed from errors
//   QV_MARKETSTACK / QV_MARKETSTACK_SHADOW    the live switch (decides when set) / the shadow one
//   QV_MS_MONTHLY_CAP                         billed requests allowed in 32 UTC days (0: no cap)
//   QV_MS_EXCHANGES                           exchange codes enabled for suffixed symbols
//   QV_MS_SHADOW_BUDGET                       comparisons per UTC day
//   QV_MARKETSTACK_URL                        the API's base URL (tests point it at a fake)
//
// The provider bills every request and never refuses one, so the feed brakes itself: each paid
// try is booked in the spend meter `ms_meter.json` (market cache folder) before it goes out, and
// is refused when the meter cannot be trusted or the cap would be passed. Refusals and integrity
// events raise operator alerts.
//
// One plain, non-reentrant lock guards all of the feed's state (pacing slot, quota block, meter,
// coverage memory, shadow budget); functions whose names end in "_locked" expect it held. It is
// never held across a request, a sleep or an alert.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/metrics.hpp"
#include "app/market/eod_feed.hpp"

namespace spdlog {
class logger;
}

namespace app::marketstack {

inline constexpr const char* DEFAULT_BASE_URL = "https://api.marketstack.com/v2";
inline constexpr int TIMEOUT = 15;
inline constexpr int _NET_TRIES = 4;
inline constexpr double _BACKOFF_S = 4.0;
inline constexpr double _PACE_S = 0.25;
inline constexpr double _RATE_COOLDOWN_S = 2.0;
inline constexpr int _EOD_LIMIT = 1000;
inline constexpr int _MAX_PAGES = 30;
inline constexpr double COVERAGE_TTL_S = 2592000;
inline constexpr std::int64_t _CAP_DEFAULT = 10000;
inline constexpr int _CAP_WINDOW_DAYS = 32;
inline constexpr std::int64_t _SHADOW_DEFAULT_BUDGET = 150;
inline constexpr std::uintmax_t _SHADOW_MAX_BYTES = 2097152;
inline constexpr double _COVERAGE_SAVE_EVERY_S = 60;

// The "app.marketstack" logger.
std::shared_ptr<spdlog::logger> logger();

// ---- settings and signals ----------------------------------------------------------------------
std::string _key();
bool _truthy(const std::optional<std::string>& raw);
std::string mode();
bool quota_exhausted();
std::int64_t monthly_cap();
std::string base_url();
// Counts one integrity event under `mode` and raises its operator alert; never fails to the caller.
void deviation(const std::string& mode, const std::string& symbol, const std::string& detail);

metrics::Counter& MS_REQUESTS();
metrics::Counter& MS_DEVIATIONS();

// ---- spend meter -------------------------------------------------------------------------------
// "" when n billed requests were booked under the endpoint label (or n <= 0), else the refusal
// reason: "meter_unreadable", "meter_unknown", "cap" or "meter_unwritable".
std::string _meter_claim(const std::string& endpoint, std::int64_t n);
void _alert_refusal(const std::string& why);
std::int64_t month_requests();
std::int64_t today_requests();
std::int64_t window_requests();
bool cap_reached(std::int64_t billed = 1);
double _next_month_ts(double now);
std::filesystem::path _meter_path();
std::string _utc_day(double ts);
std::string _window_start(double now);
// The last meter read or write problem ("" when none).
std::string _meter_problem_text();

// ---- request layer -----------------------------------------------------------------------------
struct GetResult {
  enum class Kind { none, answer, refused, error };
  Kind kind = Kind::none;
  nlohmann::json body;   // the decoded answer (Kind::answer)
  std::string text;      // the refusal reason or the provider's error code
};
using Params = std::vector<std::pair<std::string, std::string>>;
GetResult _get(const std::string& path, const Params& params, std::int64_t billed = 1);
std::string _endpoint_label(const std::string& path);
void _pace();

// ---- mapping and coverage ----------------------------------------------------------------------
std::optional<std::string> to_ms_symbol(const std::string& symbol);
std::vector<std::string> _enabled_exchanges();
// The outcome recorded under exactly this feed symbol, while at most 30 days old.
std::optional<bool> covers(const std::string& ms_symbol);
void _record_coverage(const std::string& ms_symbol, bool covered);
std::filesystem::path _coverage_path();
// The coverage file's own format: magic, version, record count, records (symbol, time, flag) and a
// checksum; nothing for anything malformed, damaged or over the size cap.
using CoverageMap = std::vector<std::pair<std::string, std::pair<double, bool>>>;
std::string _coverage_encode(const CoverageMap& records);
std::optional<CoverageMap> _coverage_decode(std::string_view bytes);

// ---- fetch -------------------------------------------------------------------------------------
market::RawEod fetch_eod(const std::string& ms_symbol, const std::string& start, const std::string& end = "");
std::optional<std::vector<market::IntradayPoint>> fetch_intraday(const std::string& ms_symbol,
                                                                 const std::string& interval, int days);
// Rows of the provider (maps with "date", "close", "adj_close", "split_factor", "dividend") as a
// raw frame; std::invalid_argument for a value that is no number and no numeric text.
market::Frame _raw_frame(const std::vector<const nlohmann::json*>& rows);

// ---- derived frame -----------------------------------------------------------------------------
market::Frame derive_frame(const market::RawEod& raw, const std::string& symbol);
// The closes (and adjusted closes) with every stretch served on the raw scale before a split moved
// onto the adjusted scale; `split_col` holds the ratio on split days and 0 elsewhere.
std::pair<std::vector<double>, std::vector<double>> _normalize_close(const std::vector<series::Day>& days,
                                                                     std::vector<double> close,
                                                                     std::vector<double> adj,
                                                                     const std::vector<double>& split_col,
                                                                     const std::string& symbol);

// ---- shadow comparison -------------------------------------------------------------------------
void shadow_compare(const std::string& symbol, const market::Frame& served, const std::string& mode);
std::int64_t _shadow_budget();
bool _shadow_budget_take();
std::filesystem::path _shadow_path();
void _shadow_append(const nlohmann::ordered_json& rec);

// ---- the seam ----------------------------------------------------------------------------------
class Feed final : public market::EodFeed {
 public:
  std::string mode() override;
  std::optional<std::string> to_ms_symbol(const std::string& symbol) override;
  // Coverage is kept under the feed symbol: a quote symbol is mapped first (nothing when it maps
  // to nothing).
  std::optional<bool> covers(const std::string& symbol) override;
  std::optional<std::vector<market::IntradayPoint>> fetch_intraday(const std::string& ms_symbol,
                                                                   const std::string& interval, int days) override;
  market::RawEod fetch_eod(const std::string& ms_symbol, const std::string& start) override;
  market::Frame derive_frame(const market::RawEod& raw, const std::string& symbol) override;
  void deviation(const std::string& kind, const std::string& symbol, const std::string& detail) override;
  void shadow_compare(const std::string& symbol, market::Frame served, const std::string& mode) override;
};

// Installs the feed client as the market's end-of-day feed (start-up).
void install();

// ---- test seams --------------------------------------------------------------------------------
// Pacing and back-off read a monotonic clock (seconds) and sleep through these; tests replace both
// so that nothing waits and every pause is recorded. Empty members restore the real ones.
struct Timing {
  std::function<double()> monotonic;
  std::function<void(double)> sleep;
};
void set_timing(Timing timing);
// Puts every piece of module state back to its initial value (tests).
void _reset_state();

}  // namespace app::marketstack
