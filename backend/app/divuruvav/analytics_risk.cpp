#include "app/divuruvav/analytics_risk.hpp"

#include <cmath>
#include <set>
#include <tuple>

#include "app/compat/numbers.hpp"
#include "app/custom_benchmarks/builtin.hpp"
#include "app/divuruvav/analytics_fx.hpp"
#include "app/divuruvav/analytics_memo.hpp"
#include "app/divuruvav/risk_returns.hpp"
#include "app/series/align.hpp"
#include "app/series/calendar.hpp"
#include "app/series/ops.hpp"

namespace app::divuruvav {

namespace {

constexpr double AT_PEAK = -1e-12;

double rnd(double v, int n) { return compat::numbers::round(v, n) + 0.0; }
Json rnd_or_null(std::optional<double> v, int n = 4) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return rnd(*v, n);
}

double sample_cov(std::span<const double> a, std::span<const double> b) {
  const std::size_t m = a.size();
  if (m < 2) return series::MISSING;
  double ma = 0.0, mb = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(m);
  mb /= static_cast<double>(m);
  double s = 0.0;
  for (std::size_t i = 0; i < m; ++i) s += (a[i] - ma) * (b[i] - mb);
  return s / static_cast<double>(m - 1);
}

struct Ratios {
  std::optional<double> vol, down, sharpe, sortino;
};

Ratios ratios(std::span<const double> rw) {
  const std::size_t m = rw.size();
  double total = 1.0;
  for (double x : rw) total *= 1.0 + x;
  if (!(total > 0.0) || m < 2) return {};
  const double growth = std::pow(total, 365.25 / static_cast<double>(m)) - 1.0;
  const double vol = series::stddev(rw) * RISK_ANN;
  double sq = 0.0;
  for (double x : rw) sq += std::min(x, 0.0) * std::min(x, 0.0);
  const double down = std::sqrt(sq / static_cast<double>(m)) * RISK_ANN;
  Ratios out;
  if (vol > 0) {
    out.vol = vol;
    out.sharpe = growth / vol;
  }
  if (down > 0) {
    out.down = down;
    out.sortino = growth / down;
  }
  return out;
}

double min_drawdown(std::span<const double> level) {
  double peak = -INFINITY, worst = 0.0;
  for (double x : level) {
    peak = std::max(peak, x);
    worst = std::min(worst, x / peak - 1.0);
  }
  return worst;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

Json empty_risk() {
  return Json{{"metrics", nullptr}, {"benchmarks", Json::array()}, {"rolling", Json::array()}, {"fx", nullptr}};
}

}  // namespace

Json rolling_12m(const DaySeries& r) {
  Json out = Json::array();
  const std::size_t n = r.size();
  if (n < ROLLING_MIN_DAYS) return out;
  const auto vals = r.values();
  std::vector<double> wealth(n);
  double w = 1.0;
  for (std::size_t i = 0; i < n; ++i) wealth[i] = w *= 1.0 + vals[i];
  const std::vector<double> sd = series::kernels::rolling_std(vals, ROLLING_WINDOW_DAYS);
  std::vector<std::size_t> keep;
  for (std::size_t i = n - 1;; i -= ROLLING_STEP_DAYS) {
    keep.push_back(i);
    if (i < ROLLING_WINDOW_DAYS + ROLLING_STEP_DAYS) break;
  }
  for (auto it = keep.rbegin(); it != keep.rend(); ++it) {
    const std::size_t i = *it;
    if (i < ROLLING_WINDOW_DAYS) continue;
    out.push_back(Json{{"date", series::format_day(r.day_at(i))},
                       {"ret", rnd(wealth[i] / wealth[i - ROLLING_WINDOW_DAYS] - 1.0, 4)},
                       {"vol", rnd(sd[i] * RISK_ANN, 4)}});
  }
  return out;
}

Json risk_answer(const std::optional<Engine::TwrInputs>& in, const Json& benchmarks, const PriceFn& prices,
                 const std::string& base, Json fx) {
  if (!in) return empty_risk();
  const Day start = in->start;
  const auto pos0 = in->r.position(start);
  if (!pos0) return empty_risk();
  const DaySeries r(start, std::vector<double>(in->r.values().begin() + static_cast<long>(*pos0), in->r.values().end()));
  const std::size_t n = r.size();
  if (n < RISK_MIN_POINTS) return empty_risk();
  const auto rv = r.values();

  // Drawdown.
  std::vector<double> W(n), dd(n);
  double w = 1.0, peak = -INFINITY;
  for (std::size_t i = 0; i < n; ++i) {
    W[i] = w *= 1.0 + rv[i];
    peak = std::max(peak, W[i]);
    dd[i] = W[i] / peak - 1.0;
  }
  const std::size_t trough = *series::argmin(dd);
  const std::size_t peak_i = *series::argmax(std::span<const double>(W).first(trough + 1));
  std::optional<std::size_t> recovery;
  for (std::size_t i = trough; i < n && !recovery; ++i)
    if (dd[i] >= AT_PEAK) recovery = i;
  std::size_t last_peak = 0;
  for (std::size_t i = n; i-- > 0;)
    if (dd[i] >= AT_PEAK) {
      last_peak = i;
      break;
    }

  const Ratios all = ratios(rv);
  Ratios yr;
  if (n >= ROLLING_MIN_DAYS) yr = ratios(rv.last(ROLLING_WINDOW_DAYS));
  const std::size_t best = *series::argmax(rv), worst = *series::argmin(rv);
  auto day = [&](std::size_t i) { return series::format_day(r.day_at(i)); };

  Json metrics{{"startDate", day(0)},
               {"years", rnd(static_cast<double>(n) / 365.25, 2)},
               {"volatility", rnd_or_null(all.vol)},
               {"volatility1y", rnd_or_null(yr.vol)},
               {"sharpe", rnd_or_null(all.sharpe, 2)},
               {"sharpe1y", rnd_or_null(yr.sharpe, 2)},
               {"sortino", rnd_or_null(all.sortino, 2)},
               {"sortino1y", rnd_or_null(yr.sortino, 2)},
               {"maxDrawdown", rnd(dd[trough], 4)},
               {"maxDrawdownPeak", day(peak_i)},
               {"maxDrawdownTrough", day(trough)},
               {"maxDrawdownRecovery", recovery ? Json(day(*recovery)) : Json(nullptr)},
               {"maxDrawdownDays", static_cast<long>(trough - peak_i)},
               {"currentDrawdown", rnd(dd[n - 1], 4)},
               {"currentDrawdownDays", static_cast<long>(n - 1 - last_peak)},
               {"bestDay", {{"date", day(best)}, {"ret", rnd(rv[best], 4)}}},
               {"worstDay", {{"date", day(worst)}, {"ret", rnd(rv[worst], 4)}}}};

  Json rows = Json::array();
  if (benchmarks.is_array()) {
    for (const Json& b : benchmarks) {
      const Json& key = b.at("key");
      const Json& label = b.at("label");
      const std::string symbol = text_of(b.at("symbol"));
      if (symbol == base) continue;
      const auto price = prices(symbol);
      if (!price) continue;
      std::optional<Day> since = price->since;
      std::size_t from = 0;
      if (since && *since > start) from = static_cast<std::size_t>((*since - start).count()) + 1;
      else since.reset();
      if (from >= n || n - from < 2) continue;
      const auto rp = rv.subspan(from);
      std::vector<double> rb(rp.size(), 0.0);
      for (std::size_t i = 0; i < rp.size(); ++i) {
        const Day d = r.day_at(from + i);
        const double p1 = price->values.at(d), p0 = price->values.at(d - std::chrono::days{1});
        const double c = p1 / p0 - 1.0;
        rb[i] = std::isfinite(c) ? c : 0.0;
      }
      std::vector<double> bw(rb.size());
      double acc = 1.0;
      for (std::size_t i = 0; i < rb.size(); ++i) bw[i] = acc *= 1.0 + rb[i];
      const double bdd = min_drawdown(bw);
      const double bvar = series::variance(rb);
      const double bvol = std::sqrt(bvar) * RISK_ANN;
      const bool moves = bvol > BENCH_MIN_VOL && rp.size() >= RISK_MIN_POINTS;
      Json beta = nullptr, corr = nullptr;
      if (moves) {
        const double cov = sample_cov(rp, rb);
        beta = rnd_or_null(cov / bvar, 2);
        const double sp = series::stddev(rp);
        if (sp > 0) corr = rnd_or_null(cov / (sp * std::sqrt(bvar)), 2);
      }
      Json row{{"key", key}, {"label", label}, {"beta", beta}, {"correlation", corr},
               {"volatility", rnd(bvol, 4)}, {"maxDrawdown", rnd(bdd, 4)}};
      if (since) row["since"] = series::format_day(*since);
      rows.push_back(std::move(row));
    }
  }
  return Json{{"metrics", std::move(metrics)}, {"benchmarks", std::move(rows)}, {"rolling", rolling_12m(r)},
              {"fx", std::move(fx)}};
}

std::shared_ptr<const Json> risk(Engine& e, const Json& benchmarks) {
  std::string key;
  if (benchmarks.is_array())
    for (const Json& b : benchmarks) {
      if (!key.empty()) key += ",";
      key += text_of(b.at("key")) + "=" + text_of(b.at("symbol")) + "=" + text_of(b.at("label"));
    }
  e.ensure_built();
  if (auto hit = memo_get(e, "risk", key, MemoLife::Quotes)) return hit;
  const MemoStamp stamp = memo_stamp(e);
  auto in = e._twr_inputs();
  if (!in || in->r.size() < RISK_MIN_POINTS) return std::make_shared<const Json>(empty_risk());
  auto answer = risk_answer(in, benchmarks, engine_prices(e), e.base(), Json());
  if (answer["metrics"].is_null()) return std::make_shared<const Json>(std::move(answer));
  answer["fx"] = fx_attribution(e);
  auto out = std::make_shared<const Json>(std::move(answer));
  memo_put(e, "risk", key, MemoLife::Quotes, stamp, out);
  return out;
}

Json holdings_risk_answer(const std::vector<std::string>& symbols, const PriceFn& prices) {
  const Json null_row{{"volatility", nullptr}, {"maxDrawdown", nullptr}, {"beta", nullptr}, {"riskScore", nullptr}};
  const std::string ref = custom_benchmarks::reference_benchmark_symbol();
  std::optional<SparseSeries> brets;
  if (!ref.empty())
    if (auto bp = prices(ref)) {
      const SparseSeries changes = series::pct_change(series::to_sparse(bp->values), series::PctFill::None);
      brets = series::dropna(changes);
    }
  Json out = Json::object();
  for (const std::string& sym : symbols) {
    if (sym.starts_with(UNPRICED) || sym.starts_with(MANUAL)) {
      out[sym] = null_row;
      continue;
    }
    const auto p = prices(sym);
    if (!p) {
      out[sym] = null_row;
      continue;
    }
    const SparseSeries price = series::dropna(p->values);
    if (price.size() < RISK_MIN_POINTS + 1) {
      out[sym] = null_row;
      continue;
    }
    std::vector<double> ret(price.size() - 1);
    for (std::size_t i = 1; i < price.size(); ++i) ret[i - 1] = price[i] / price[i - 1] - 1.0;
    const double vol = series::stddev(ret) * RISK_ANN;
    const double max_dd = min_drawdown(price.values());
    Json beta = nullptr;
    if (brets) {
      std::vector<double> rb(ret.size(), 0.0);
      for (std::size_t i = 0; i < ret.size(); ++i)
        if (auto q = brets->position(price.day_at(i + 1))) rb[i] = (*brets)[*q];
      const double bvar = series::variance(rb);
      if (bvar > 0) beta = rnd_or_null(sample_cov(ret, rb) / bvar, 2);
    }
    out[sym] = Json{{"volatility", rnd(vol, 4)},
                    {"maxDrawdown", rnd(max_dd, 4)},
                    {"beta", beta},
                    {"riskScore", holding_risk_score(vol, max_dd)}};
  }
  return out;
}

std::shared_ptr<const Json> holdings_risk(Engine& e) {
  if (auto hit = memo_get(e, "holdings_risk", "", MemoLife::Quotes)) return hit;
  e.ensure_built();
  const MemoStamp stamp = memo_stamp(e);
  std::vector<std::string> symbols;
  std::set<std::string> seen;
  for (const auto& [k, c] : stamp.snap->components)
    if (seen.insert(k.second).second) symbols.push_back(k.second);
  auto out = std::make_shared<const Json>(holdings_risk_answer(symbols, engine_prices(e)));
  memo_put(e, "holdings_risk", "", MemoLife::Quotes, stamp, out);
  return out;
}

}  // namespace app::divuruvav
