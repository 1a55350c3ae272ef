// The historical symbol record, its point-in-time metrics, and exchange-rate series aligned to a
// simulation's days.
#include "app/refdata/historical_data.hpp"

#include <algorithm>
#include <cmath>

#include "app/market/fx.hpp"
#include "app/series/calendar.hpp"

namespace app::historical_data {

namespace {

std::span<const double> col(const series::DatedTable& t, std::string_view name) {
  return t.has_column(name) ? t.column(name) : std::span<const double>();
}

std::optional<double> number(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<Day> day_member(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  return series::parse_day(it->get_ref<const std::string&>());
}

}  // namespace

Document empty_document() {
  static const Document e = std::make_shared<const Json>(Json::object());
  return e;
}

Json metrics_asof(const SymbolHistory& data, Day when) {
  const series::DatedTable& h = data.history;
  const auto days = h.days();
  // The rows dated on or before the day: [0, n).
  const std::size_t n = static_cast<std::size_t>(std::upper_bound(days.begin(), days.end(), when) - days.begin());

  Json out = Json::object();
  out["symbol"] = data.symbol;
  out["shortName"] = data.name;
  out["quoteType"] = data.asset_type;
  out["sector"] = data.sector;
  out["nativeCurrency"] = data.currency;
  std::string base = "USD";
  if (auto it = data.coverage.find("baseCurrency");
      it != data.coverage.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    base = it->get<std::string>();
  out["currency"] = base;

  const auto prices = col(h, "price");
  std::optional<std::size_t> close_at;
  for (std::size_t i = std::min(n, prices.size()); i-- > 0;)
    if (!std::isnan(prices[i])) {
      close_at = i;
      break;
    }
  if (!close_at) return out;
  const double price = prices[*close_at];
  out["price"] = price;

  const std::shared_ptr<const Json> fundamentals = _fundamentals_for(data.facts, when);
  const Json& raw = *fundamentals;
  std::optional<double> usd_fx;
  if (h.has_column("usd_fx")) usd_fx = h.column("usd_fx")[*close_at];

  for (const char* k : {"profitMargins", "returnOnEquity", "revenueGrowth", "earningsGrowth"})
    if (raw.contains(k)) out[k] = raw[k];

  const auto splits = col(h, "split");
  std::optional<double> shares = number(raw, "sharesOutstanding");
  const auto shares_date = day_member(raw, "sharesDate");
  const auto shares_filed = day_member(raw, "sharesFiled");
  auto split_at = [&](std::size_t i) { return i < splits.size() && splits[i] > 0 ? splits[i] : 0.0; };
  if (shares && *shares > 0 && shares_date && shares_filed) {
    // A split between the count's period end and its filing: the count's basis is unknown.
    for (std::size_t i = 0; i < n; ++i)
      if (days[i] > *shares_date && days[i] <= *shares_filed && split_at(i) > 0) {
        shares.reset();
        break;
      }
  }
  if (shares && *shares > 0) {
    double factor = 1.0;
    for (std::size_t i = 0; i < n; ++i)
      if ((!shares_date || days[i] > *shares_date) && split_at(i) > 0) factor *= split_at(i);
    *shares *= factor;
    out["marketCap"] = *shares * price;
  }

  if (usd_fx && !std::isnan(*usd_fx)) {
    for (const char* k : {"freeCashflow", "operatingCashflow", "totalRevenue", "totalDebt", "totalCash"})
      if (auto v = number(raw, k)) out[k] = *v * *usd_fx;
    if (shares && *shares > 0) {
      if (auto ni = number(raw, "netIncome")) {
        const double eps = *ni * *usd_fx / *shares;
        out["trailingEps"] = eps;
        if (eps > 0) out["trailingPE"] = price / eps;
      }
      if (auto eq = number(raw, "equity")) out["bookValue"] = *eq * *usd_fx / *shares;
    }
  }

  const double cap = number(out, "marketCap").value_or(0.0);
  if (cap > 0 && out.contains("freeCashflow")) {
    const double fcf = out["freeCashflow"].get<double>();
    out["fcfYield"] = fcf / cap;
    if (fcf > 0) out["fcfPaybackYears"] = cap / fcf;
  }

  // Dividends over the trailing year, each divided by the splits that followed it in the window.
  const Day year_ago = when - std::chrono::days{365};
  const std::size_t w0 =
      static_cast<std::size_t>(std::upper_bound(days.begin(), days.begin() + n, year_ago) - days.begin());
  const auto dividends = col(h, "dividend");
  bool usable = w0 < n && days.front() <= year_ago;
  for (std::size_t i = w0; usable && i < n; ++i)
    if (i >= dividends.size() || std::isnan(dividends[i])) usable = false;
  if (usable) {
    double paid = 0.0, later = 1.0;
    for (std::size_t i = n; i-- > w0;) {
      paid += dividends[i] / later;
      if (split_at(i) > 0) later *= split_at(i);
    }
    out["dividendRate"] = paid;
    out["dividendYield"] = paid / price;
  }
  return out;
}

std::vector<double> _align_past(const series::SparseSeries& s, std::span<const Day> index) {
  std::vector<Day> days;
  std::vector<double> values;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double v = s[i];
    if (std::isnan(v) || !(v > 0)) continue;
    days.push_back(s.day_at(i));
    values.push_back(v);
  }
  std::vector<double> out(index.size(), series::MISSING);
  for (std::size_t k = 0; k < index.size(); ++k) {
    auto it = std::upper_bound(days.begin(), days.end(), index[k]);
    if (it != days.begin()) out[k] = values[static_cast<std::size_t>(it - days.begin()) - 1];
  }
  return out;
}

std::vector<double> exchange_series(const std::string& currency, const std::string& base,
                                    std::span<const Day> index, const std::string& start, FxCache* cache) {
  if (currency == base) return std::vector<double>(index.size(), 1.0);
  FxCache local;
  FxCache& c = cache ? *cache : local;
  auto rates = [&](const std::string& code) {
    if (code == "EUR") return std::vector<double>(index.size(), 1.0);
    auto it = c.find(code);
    if (it == c.end()) it = c.emplace(code, market::fx_series(code, start)).first;
    return _align_past(it->second, index);
  };
  const std::vector<double> b = rates(base);
  const std::vector<double> q = rates(currency);
  std::vector<double> out(index.size());
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = b[k] / q[k];
  return out;
}

}  // namespace app::historical_data
