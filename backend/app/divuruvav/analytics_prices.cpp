#include "app/divuruvav/analytics_prices.hpp"

#include <cmath>

#include <spdlog/spdlog.h>

#include "app/custom_benchmarks/blend.hpp"
#include "app/market/symbols.hpp"
#include "app/series/align.hpp"
#include "app/series/calendar.hpp"
#include "app/series/ops.hpp"

namespace app::divuruvav {

namespace {

std::vector<Day> calendar_days(const Calendar& idx) {
  std::vector<Day> d(idx.size());
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = idx.day_at(i);
  return d;
}

market::Frame fetch(Engine& e, const std::string& symbol) {
  const Snapshot s = e.state();
  const std::string start = s->hist_start.value_or(std::string(WARM_DEFAULT_START));
  try {
    return e.services().history(symbol, start);
  } catch (const std::exception& ex) {
    logger()->info("no price history for {}: {}", symbol, ex.what());
    return nullptr;
  }
}

// "close_tr" when it holds any value, else "close".
SparseSeries close_of(const series::DatedTable& t) {
  if (t.has_column(market::COL_CLOSE_TR)) {
    SparseSeries tr = t.series(market::COL_CLOSE_TR);
    if (series::count_valid(tr.values()) > 0) return tr;
  }
  return t.series(market::COL_CLOSE);
}

std::string listing_currency(Engine& e, const std::string& symbol) {
  try {
    if (auto c = e.services().currency(symbol); c && !c->empty()) return *c;
  } catch (const std::exception&) {
  }
  return "USD";
}

// Units of `ccy` per EUR on each calendar day: the last known rate on or before it, the first
// known one before that. std::runtime_error when no rate exists.
std::vector<double> rates_on(Engine& e, const std::string& ccy, const std::vector<Day>& days) {
  if (ccy == "EUR") return std::vector<double>(days.size(), 1.0);
  const SparseSeries rates = e.services().fx_series(ccy);
  if (series::count_valid(rates.values()) == 0) throw std::runtime_error("No FX data for EUR" + ccy);
  return series::align_ffill_bfill(rates, days);
}

// Listing currency -> EUR -> display currency, day by day.
std::vector<double> to_display(Engine& e, std::vector<double> v, const std::string& ccy,
                               const std::vector<Day>& days) {
  const std::string base = e.base();
  if (ccy == base) return v;
  const std::vector<double> in = rates_on(e, ccy, days);
  const std::vector<double> out = rates_on(e, base, days);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = v[i] / in[i] * out[i];
  return v;
}

std::optional<PriceSeries> blend_price(Engine& e, const std::string& symbol) {
  const auto blend = custom_benchmarks::parse_symbol(std::string_view(symbol));
  if (!blend) return std::nullopt;
  std::vector<std::pair<std::string, SparseSeries>> prices;
  std::map<std::string, double> weights;
  for (const auto& [ticker, w] : blend->components) {
    // A ticker named twice is one holding with both weights.
    if (auto it = weights.find(ticker); it != weights.end()) {
      it->second += w;
      continue;
    }
    auto p = component_price(e, ticker);
    if (!p) return std::nullopt;
    prices.emplace_back(ticker, series::to_sparse(p->values));
    weights[ticker] = w;
  }
  auto idx = custom_benchmarks::blend_index(prices, weights, blend->rebalance);
  if (!idx) return std::nullopt;
  const Snapshot s = e.state();
  const Calendar& cal = *s->index;
  std::vector<double> v(cal.size(), series::MISSING);
  for (std::size_t i = 0; i < idx->levels.size(); ++i)
    if (auto p = cal.position(idx->levels.day_at(i))) v[*p] = idx->levels[i];
  return PriceSeries{DaySeries(cal.first, series::kernels::bfill_leading(v)), idx->start};
}

}  // namespace

bool is_blend(std::string_view symbol) { return custom_benchmarks::is_blend(symbol); }

bool acceptable_price_symbol(std::string_view symbol) {
  if (custom_benchmarks::is_blend(symbol)) return custom_benchmarks::parse_symbol(symbol).has_value();
  return market::_provider_symbol(symbol);
}

std::optional<PriceSeries> price_base(Engine& e, const std::string& symbol) {
  const Snapshot s = e.state();
  if (!s->index || s->index->size() == 0) return std::nullopt;
  if (custom_benchmarks::is_blend(symbol)) return blend_price(e, symbol);
  const Calendar& cal = *s->index;
  const std::vector<Day> days = calendar_days(cal);
  std::vector<double> v;
  std::string ccy;
  if (symbol == "USD") {
    v.assign(days.size(), 1.0);
    ccy = "USD";
  } else {
    const market::Frame h = fetch(e, symbol);
    if (market::frame_empty(h)) return std::nullopt;
    ccy = listing_currency(e, symbol);
    const SparseSeries close = close_of(*h);
    v.assign(days.size(), series::MISSING);
    for (std::size_t r = 0; r < close.size(); ++r)
      if (auto p = cal.position(close.day_at(r))) v[*p] = close[r];
    v = series::kernels::bfill(series::kernels::ffill(v));
  }
  try {
    v = to_display(e, std::move(v), ccy, days);
  } catch (const std::exception& ex) {
    logger()->warn("no price for {}: {}", symbol, ex.what());
    return std::nullopt;
  }
  return PriceSeries{DaySeries(cal.first, series::kernels::bfill(series::kernels::ffill(v))), std::nullopt};
}

std::optional<PriceSeries> component_price(Engine& e, const std::string& symbol) {
  if (symbol == "USD") return price_base(e, symbol);
  const Snapshot s = e.state();
  if (!s->index || s->index->size() == 0) return std::nullopt;
  const market::Frame h = fetch(e, symbol);
  if (market::frame_empty(h)) return std::nullopt;
  const SparseSeries close = series::dropna(close_of(*h));
  if (close.empty()) return std::nullopt;
  const Calendar& cal = *s->index;
  const std::vector<Day> days = calendar_days(cal);
  std::vector<double> v(days.size(), series::MISSING);
  std::size_t r = 0;
  std::optional<double> last;
  bool any = false;
  for (std::size_t i = 0; i < days.size(); ++i) {
    while (r < close.size() && close.day_at(r) <= days[i]) last = close[r++];
    if (last) {
      v[i] = *last;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  try {
    v = to_display(e, std::move(v), listing_currency(e, symbol), days);
  } catch (const std::exception& ex) {
    logger()->warn("no price for {}: {}", symbol, ex.what());
    return std::nullopt;
  }
  return PriceSeries{DaySeries(cal.first, std::move(v)), std::nullopt};
}

std::optional<PriceSeries> price_series(Engine& e, const std::string& symbol) {
  if (symbol.starts_with(UNPRICED) || symbol.starts_with(MANUAL)) return std::nullopt;
  if (!acceptable_price_symbol(symbol)) return std::nullopt;
  e.ensure_built();
  return price_base(e, symbol);
}

std::string chart_start(Engine& e, const std::optional<std::string>& start) {
  if (!start || start->empty()) return "";
  std::string_view text(*start);
  if (text.size() > 40) text = text.substr(0, 40);
  if (text.size() > 10 && text[10] != 'T' && text[10] != ' ') return "";
  const auto day = series::parse_day(text.substr(0, std::min<std::size_t>(10, text.size())));
  if (!day) return "";
  e.ensure_built();
  const Snapshot s = e.state();
  if (!s->index || s->index->size() == 0) return "";
  if (*day <= s->index->first) return "";
  return series::format_day(std::min(*day, s->index->last));
}

PriceFn engine_prices(Engine& e) {
  return [&e](const std::string& symbol) { return price_base(e, symbol); };
}

}  // namespace app::divuruvav
