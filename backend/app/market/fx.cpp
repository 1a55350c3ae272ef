#include "app/market/fx.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "app/compat/text.hpp"
#include "app/market/frame.hpp"
#include "app/market/history.hpp"
#include "app/market/symbols.hpp"
#include "app/series/align.hpp"
#include "app/series/ops.hpp"
#include "app/store/getters.hpp"

namespace app::market {

namespace {

using series::Day;
using series::SparseSeries;

std::mutex rates_lock;
std::shared_ptr<const RatesFetcher> installed_rates;

Day start_day(const std::string& start) {
  auto d = series::parse_day(start);
  if (!d) throw std::invalid_argument("start is not an ISO day: " + start);
  return *d;
}

// The rates of `rates` carried onto the days of `values` in one pass: forward over the union of
// both day sets, then backward over the days before the first known rate.
template <class S>
std::vector<double> aligned_rates(const SparseSeries& rates, const S& values) {
  std::vector<double> out(values.size(), series::MISSING);
  double carried = series::MISSING;
  std::size_t i = 0;
  for (std::size_t t = 0; t < values.size(); ++t) {
    const Day d = values.day_at(t);
    for (; i < rates.size() && rates.day_at(i) <= d; ++i)
      if (!series::is_missing(rates[i])) carried = rates[i];
    out[t] = carried;
  }
  return series::kernels::bfill(out);
}

template <class S>
S convert(const S& values, const std::string& currency, bool into_eur) {
  if (currency == "EUR" || values.empty()) return values;
  const SparseSeries rates = fx_series(currency, series::format_day(values.day_at(0)));
  std::vector<double> out = aligned_rates(rates, values);
  const auto v = values.values();
  if (into_eur)
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = v[k] / out[k];
  else
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = v[k] * out[k];
  return values.with_values(std::move(out));
}

// The last non-missing rate of the series from the default start, or nothing (no series, an
// empty one, or none that is usable).
std::optional<double> latest_rate(const std::string& currency) {
  try {
    const SparseSeries s = fx_series(currency);
    auto vals = s.values();
    for (std::size_t k = vals.size(); k-- > 0;)
      if (!series::is_missing(vals[k])) return vals[k];
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<double> finite_or_none(double v) {
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// The currency a code is counted in for conversion and how many of that currency one unit is:
// a pence code is a hundredth of a pound.
std::pair<std::string, double> unit_of(const std::string& code) {
  if (is_pence(code)) return {"GBP", 0.01};
  return {compat::text::upper(code), 1.0};
}

}  // namespace

bool is_pence(std::string_view currency) {
  return std::find(_PENCE.begin(), _PENCE.end(), currency) != _PENCE.end();
}

std::shared_ptr<const RatesFetcher> set_rates_fetcher(std::shared_ptr<const RatesFetcher> fetcher) {
  std::lock_guard l(rates_lock);
  auto previous = std::move(installed_rates);
  installed_rates = std::move(fetcher);
  return previous;
}

std::shared_ptr<const RatesFetcher> rates_fetcher() {
  std::lock_guard l(rates_lock);
  return installed_rates;
}

SparseSeries fx_series(const std::string& currency, const std::string& start) {
  const std::string ccy = is_pence(currency) ? std::string("GBP") : currency;
  if (ccy == "EUR") {
    const Day first = start_day(start);
    const Day today = clock().today();
    std::vector<Day> days;
    if (first <= today) {
      days.reserve(static_cast<std::size_t>((today - first).count()) + 1);
      for (Day d = first; d <= today; d += std::chrono::days{1}) days.push_back(d);
    }
    std::vector<double> ones(days.size(), 1.0);
    return SparseSeries(std::move(days), std::move(ones));
  }

  Frame frame;
  try {
    if (auto source = rates_fetcher(); source && source->available(ccy))
      frame = cached_series(std::string(ECB_PREFIX) + ccy, start, source->fetcher(ccy));
  } catch (const std::exception&) {
    // The reference rates failing is never the caller's problem: the pair serves instead.
    frame.reset();
  }
  if (frame_empty(frame) || !frame->has_column(COL_CLOSE)) {
    const std::string pair = "EUR" + ccy + "=X";
    // A code that cannot make a clean pair symbol never reaches the provider.
    frame = _provider_symbol(pair) ? get_history(pair, start) : Frame{};
    if (frame_empty(frame) || !frame->has_column(COL_CLOSE)) throw FxError("No FX data for " + pair);
  }
  SparseSeries rates = frame->series(COL_CLOSE);
  if (is_pence(currency)) {
    std::vector<double> v(rates.values().begin(), rates.values().end());
    for (double& x : v) x *= 100.0;
    rates = rates.with_values(std::move(v));
  }
  return rates;
}

SparseSeries to_eur(const SparseSeries& values, const std::string& currency) {
  return convert(values, currency, true);
}
series::DaySeries to_eur(const series::DaySeries& values, const std::string& currency) {
  return convert(values, currency, true);
}
SparseSeries from_eur(const SparseSeries& values, const std::string& currency) {
  return convert(values, currency, false);
}
series::DaySeries from_eur(const series::DaySeries& values, const std::string& currency) {
  return convert(values, currency, false);
}

double fx_rate_on(const std::string& currency, Day when) {
  if (currency == "EUR") return 1.0;
  const std::string start = series::format_day(when - std::chrono::days{14});
  if (auto r = last_finite(fx_series(currency, start), when)) return *r;
  if (auto r = last_finite(fx_series(currency))) return *r;
  throw FxError("No finite FX rate for " + currency);
}

std::optional<double> last_finite(const series::SharedSparseSeries& s, std::optional<Day> when) {
  if (!s) return std::nullopt;
  return series::last_finite(*s, when);
}

std::optional<double> usd_rate(const std::optional<std::string>& currency) {
  if (!currency || *currency == "USD") return 1.0;
  auto usd = latest_rate("USD");
  auto own = latest_rate(*currency);
  if (!usd || !own || *own == 0.0) return std::nullopt;
  return finite_or_none(*usd / *own);
}

std::optional<double> base_rate(const std::optional<std::string>& currency, const std::optional<std::string>& base) {
  if (!currency || currency->empty()) return std::nullopt;
  const std::string to = compat::text::upper(base && !base->empty() ? *base : display_base());
  // Codes of one currency need no rate; only the pence factor separates them, so a listing quoted
  // in pence shown in pounds is worth a hundredth of its quote, not the quote itself.
  const auto [from_ccy, from_units] = unit_of(*currency);
  const auto [to_ccy, to_units] = unit_of(to);
  if (from_ccy == to_ccy) return from_units / to_units;
  auto per_eur_from = latest_rate(*currency);
  auto per_eur_to = latest_rate(to);
  if (!per_eur_from || !per_eur_to || *per_eur_from == 0.0) return std::nullopt;
  return finite_or_none(*per_eur_to / *per_eur_from);
}

std::optional<double> to_base_now(std::optional<double> amount, const std::optional<std::string>& currency,
                                  const std::optional<std::string>& base) {
  if (!amount) return std::nullopt;
  auto rate = base_rate(currency, base);
  if (!rate) return std::nullopt;
  return finite_or_none(*amount * *rate);
}

std::string display_base() { return store::_saved_base(); }

std::optional<double> pos_in_range(std::optional<double> price, std::optional<double> lo, std::optional<double> hi) {
  if (!price || !lo || !hi || *price == 0.0 || *lo == 0.0 || *hi == 0.0) return std::nullopt;
  if (!std::isfinite(*price) || !std::isfinite(*lo) || !std::isfinite(*hi) || !(*hi > *lo)) return std::nullopt;
  return std::clamp((*price - *lo) / (*hi - *lo), 0.0, 1.0);
}

}  // namespace app::market
