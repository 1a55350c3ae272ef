#pragma once
// Exchange rates and the conversions built on them. Inside the engine and the analyses every
// amount is held in EUR; these functions bring daily series and single dated amounts into EUR and
// back, and convert at the latest known rate for display.
//
// A rate is the number of units of a currency that one euro buys on a day (the ECB convention);
// an amount becomes EUR by dividing by the rate of its day. EUR itself is 1.0 on every calendar
// day. The pence codes "GBX" and "GBp" are currencies of their own here: their series is the
// pound's times 100, so an amount quoted in pence converts with its own code and needs no separate
// scaling; all three share the pound's cache entry.
//
// Rates come from the ECB reference series (through the installed rates source, key "ECB:" + code)
// when the ECB publishes the currency, else from the quote provider's pair "EUR" + code + "=X".
// This module keeps no rate cache of its own: every rate series is an ordinary entry of the price
// history cache, fetched and refreshed by its rules, and a cache miss fetches on the calling thread.
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/market/foundation.hpp"
#include "app/series/align.hpp"
#include "app/series/series.hpp"

namespace app::market {

// The codes of listings quoted in pence sterling.
inline constexpr std::array<std::string_view, 2> _PENCE{"GBX", "GBp"};
bool is_pence(std::string_view currency);

// No rates could be had ("No FX data for EURGBP=X", "No finite FX rate for GBP").
class FxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The source of the ECB reference rates. Its client is installed at start-up; until then (and in
// any process that installs none) every currency is served from the quote provider's pair.
class RatesFetcher {
 public:
  virtual ~RatesFetcher() = default;
  // True when the ECB publishes the code (EUR itself is not published).
  virtual bool available(const std::string& currency) const = 0;
  // The history fetch function of the code's series: `close`, `close_unadj` and `close_tr` each
  // the rate (units per EUR) by day, `split` 0.0.
  virtual Fetch fetcher(const std::string& currency) const = 0;
};
inline constexpr std::string_view ECB_PREFIX = "ECB:";
// Installs the rates source (nullptr removes it); answers the one installed before.
std::shared_ptr<const RatesFetcher> set_rates_fetcher(std::shared_ptr<const RatesFetcher> fetcher);
std::shared_ptr<const RatesFetcher> rates_fetcher();

// Units of `currency` per EUR by day, from `start` ("YYYY-MM-DD"). EUR: 1.0 on every calendar day
// from `start` to today (empty when `start` is after today). FxError "No FX data for EUR" + code +
// "=X" when neither source has rows (a pence code reports "GBP").
series::SparseSeries fx_series(const std::string& currency,
                               const std::string& start = std::string(DEFAULT_HISTORY_START));

// Day-by-day conversion: the rate of each day of `values` is the latest known rate on or before
// it, else (before the first known rate) the earliest one after it. The answer has exactly the days
// of `values`; "EUR" and an empty series come back unchanged without reading any rate. FxError
// from `fx_series`.
series::SparseSeries to_eur(const series::SparseSeries& values, const std::string& currency);
series::DaySeries to_eur(const series::DaySeries& values, const std::string& currency);
series::SparseSeries from_eur(const series::SparseSeries& values, const std::string& currency);
series::DaySeries from_eur(const series::DaySeries& values, const std::string& currency);

// Units of `currency` per EUR on `when`: the latest finite rate within the 14 days up to `when`
// (or earlier, when the cache holds more), else the latest finite rate of the whole series
// whatever its day. 1.0 for "EUR" without any read. FxError "No finite FX rate for " + currency
// when the series holds no finite rate; the errors of `fx_series` pass through.
double fx_rate_on(const std::string& currency, series::Day when);

// The last finite value (neither missing nor infinite), on or before `when` when given; nothing
// for a missing or empty series or when none is finite. The series toolkit's, plus a form for a
// series that may be missing.
using series::last_finite;
std::optional<double> last_finite(const series::SharedSparseSeries& s,
                                  std::optional<series::Day> when = std::nullopt);

// USD per one unit of `currency` at the latest rates; 1.0 for nothing or "USD"; nothing when a
// rate is missing or zero.
std::optional<double> usd_rate(const std::optional<std::string>& currency);

// Units of `base` (the display currency when nothing or empty) per one unit of `currency` at the
// latest rates; nothing for an empty currency or a missing rate. Codes compare without case,
// except that a pence code keeps its factor: base_rate("GBp", "GBP") is 0.01.
std::optional<double> base_rate(const std::optional<std::string>& currency,
                                const std::optional<std::string>& base = std::nullopt);

// `amount` in `base` at `base_rate`; nothing when either is nothing.
std::optional<double> to_base_now(std::optional<double> amount, const std::optional<std::string>& currency,
                                  const std::optional<std::string>& base = std::nullopt);

// The display currency of the owner of the current context.
std::string display_base();

// (price - lo) / (hi - lo) clamped to [0, 1]; nothing unless all three are present and non-zero
// and hi > lo.
std::optional<double> pos_in_range(std::optional<double> price, std::optional<double> lo, std::optional<double> hi);

}  // namespace app::market
