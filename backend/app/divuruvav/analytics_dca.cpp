#include "app/divuruvav/analytics_dca.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "app/compat/numbers.hpp"
#include "app/divuruvav/analytics_benchmark.hpp"
#include "app/series/calendar.hpp"
#include "app/series/ops.hpp"
#include "app/series/random.hpp"

namespace app::divuruvav {

namespace {

constexpr double MONTH_DAYS = 30.44;
constexpr double SQRT_YEAR = 19.11151485361639;
constexpr double LOG_FLOOR = -0.999999;

double rnd(double v, int n) { return compat::numbers::round(v, n) + 0.0; }

double number_of(const Json& v, const char* what) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::size_t b = s.find_first_not_of(" \t\n\r"), e = s.find_last_not_of(" \t\n\r");
    if (b != std::string::npos) {
      double out = 0.0;
      const auto [p, ec] = std::from_chars(s.data() + b, s.data() + e + 1, out);
      if (ec == std::errc{} && p == s.data() + e + 1) return out;
    }
  }
  throw std::invalid_argument(std::string(what) + " is not a number");
}

long period_of(const Json& v) {
  if (v.is_number_integer()) return v.get<long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 1e15) throw std::invalid_argument("periodDays is not an integer");
    return static_cast<long>(std::trunc(d));
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::size_t b = s.find_first_not_of(" \t\n\r"), e = s.find_last_not_of(" \t\n\r");
    if (b != std::string::npos) {
      long out = 0;
      const char* first = s.data() + b;
      if (*first == '+') ++first;
      const auto [p, ec] = std::from_chars(first, s.data() + e + 1, out);
      if (ec == std::errc{} && p == s.data() + e + 1) return out;
    }
  }
  throw std::invalid_argument("periodDays is not an integer");
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

double clamp_months(double v, double lo, double hi) {
  if (std::isnan(v)) return lo;
  return std::min(std::max(v, lo), hi);
}

}  // namespace

std::pair<Json, Json> bounded_dca_plan(const Json& assets, const Json& sells) {
  Json plan = Json::array(), outs = Json::array();
  std::map<std::pair<std::string, long>, std::size_t> seen;
  for (const Json& row : assets) {
    const auto key = std::make_pair(upper(text_of(row.at("symbol"))), std::max(1L, period_of(row.at("periodDays"))));
    const double amount = number_of(row.at("amount"), "amount");
    if (auto it = seen.find(key); it != seen.end()) {
      Json& kept = plan[it->second];
      kept["amount"] = kept["amount"].get<double>() + amount;
    } else if (seen.size() < DCA_MAX_ASSETS) {
      seen.emplace(key, plan.size());
      Json copy = row;
      copy["amount"] = amount;
      plan.push_back(std::move(copy));
    }
  }
  std::map<long, std::size_t> periods;
  if (sells.is_array())
    for (const Json& row : sells) {
      const long key = std::max(1L, period_of(row.at("periodDays")));
      const double amount = number_of(row.at("amount"), "amount");
      if (auto it = periods.find(key); it != periods.end()) {
        Json& kept = outs[it->second];
        kept["amount"] = kept["amount"].get<double>() + amount;
      } else if (periods.size() < DCA_MAX_SELLS) {
        periods.emplace(key, outs.size());
        Json copy = row;
        copy["amount"] = amount;
        outs.push_back(std::move(copy));
      }
    }
  return {std::move(plan), std::move(outs)};
}

Json dca_simulate(const DcaContext& ctx, const Json& assets_in, double lookback_months, double horizon_months,
                  const Json& benchmarks_in, const Json& sells_in, std::optional<double> goal_amount) {
  lookback_months = clamp_months(lookback_months, DCA_LOOKBACK_MIN, DCA_LOOKBACK_MAX);
  horizon_months = clamp_months(horizon_months, DCA_HORIZON_MIN, DCA_HORIZON_MAX);
  auto [assets, sells] = bounded_dca_plan(assets_in, sells_in);
  Json benchmarks = Json::array();
  {
    std::set<std::string> keys;
    if (benchmarks_in.is_array())
      for (const Json& b : benchmarks_in)
        if (keys.insert(text_of(b.at("key"))).second) benchmarks.push_back(b);
  }
  if (!ctx.has_components)
    return Json{{"series", Json::array()}, {"assets", Json::array()}, {"benchmarks", Json::array()}, {"summary", nullptr}};

  const Day today = ctx.today;
  const long lookback_days = std::max(30L, std::lround(lookback_months * MONTH_DAYS));
  const long horizon_days = std::max(30L, std::lround(horizon_months * MONTH_DAYS));

  auto daily_ret = [&](const std::optional<PriceSeries>& p) -> std::optional<double> {
    if (!p) return std::nullopt;
    const DaySeries& v = p->values;
    std::size_t from = 0;
    if (p->since)
      if (*p->since > v.first_day()) from = std::min(v.size(), static_cast<std::size_t>((*p->since - v.first_day()).count()));
    const std::size_t avail = v.size() - from;
    const std::size_t take = std::min<std::size_t>(avail, static_cast<std::size_t>(lookback_days) + 1);
    std::vector<double> kept;
    for (std::size_t i = v.size() - take; i < v.size(); ++i)
      if (v[i] > 0.0) kept.push_back(v[i]);
    if (kept.size() < 30) return std::nullopt;
    return std::pow(kept.back() / kept.front(), 1.0 / static_cast<double>(kept.size() - 1)) - 1.0;
  };
  auto monthly = [](std::optional<double> g) -> Json {
    if (!g) return nullptr;
    return rnd(std::pow(1.0 + *g, MONTH_DAYS) - 1.0, 4);
  };
  auto opt_rnd = [](std::optional<double> g, int n) -> Json { return g ? Json(rnd(*g, n)) : Json(nullptr); };

  // Portfolio growth and volatility over the window.
  double g_port = 0.0;
  std::size_t n_rets = 0;
  std::optional<double> sigma;
  if (ctx.twr) {
    const Day from = std::max(ctx.twr->start, today - std::chrono::days{lookback_days});
    const DaySeries& r = ctx.twr->r;
    std::vector<double> rw;
    for (std::size_t i = 0; i < r.size(); ++i)
      if (r.day_at(i) >= from) rw.push_back(r[i]);
    n_rets = rw.size();
    if (n_rets >= 30) {
      double prod = 1.0;
      for (double x : rw) prod *= 1.0 + x;
      g_port = std::pow(prod, 1.0 / static_cast<double>(n_rets)) - 1.0;
    }
    if (n_rets >= MC_MIN_RETURNS) {
      std::vector<double> logs;
      logs.reserve(n_rets);
      for (double x : rw) logs.push_back(std::log(1.0 + std::max(x, LOG_FLOOR)));
      sigma = series::stddev(logs);
    }
  }
  Json note = nullptr;
  if (!sigma)
    note = "Too little history in the lookback window to estimate volatility (" + std::to_string(n_rets) +
           " daily returns, " + std::to_string(MC_MIN_RETURNS) + " needed).";

  const double v_today = ctx.history.empty() ? 0.0 : ctx.history.back().second;

  struct Sim {
    std::string sym;
    double amount;
    long period;
    double g;
  };
  std::vector<Sim> sims;
  Json asset_rows = Json::array();
  for (const Json& row : assets) {
    const std::string sym = upper(text_of(row.at("symbol")));
    std::optional<double> g;
    // A symbol from a request reaches no fetch unless it is a market symbol or a well-formed blend.
    if (acceptable_price_symbol(sym)) g = daily_ret(ctx.prices(sym));
    std::string name = sym;
    if (g && ctx.shortname) {
      const std::string s = ctx.shortname(sym);
      if (!s.empty()) name = s;
    }
    asset_rows.push_back(Json{{"symbol", sym},
                              {"name", name},
                              {"amount", row.at("amount")},
                              {"periodDays", row.at("periodDays")},
                              {"dailyReturn", opt_rnd(g, 6)},
                              {"monthlyReturn", monthly(g)}});
    if (g)
      sims.push_back(Sim{sym, number_of(row.at("amount"), "amount"), std::max(1L, period_of(row.at("periodDays"))), *g});
  }
  struct Out {
    double amount;
    long period;
  };
  std::vector<Out> sell_plans;
  for (const Json& row : sells)
    sell_plans.push_back(Out{number_of(row.at("amount"), "amount"), std::max(1L, period_of(row.at("periodDays")))});

  struct Bench {
    std::string col;
    std::map<std::string, double> hist;
    double g = 0.0;
    double val = 0.0;
  };
  std::vector<Bench> bench;
  Json bench_rows = Json::array();
  for (const Json& b : benchmarks) {
    const std::string symbol = text_of(b.at("symbol"));
    Bench st;
    st.col = "bench_" + text_of(b.at("key"));
    std::optional<double> start_val;
    if (ctx.benchmark_line)
      for (const auto& [d, v] : ctx.benchmark_line(symbol)) {
        if (v) {
          st.hist[d] = *v;
          start_val = *v;
        } else {
          st.hist.erase(d);
        }
      }
    const auto gb = acceptable_price_symbol(symbol) ? daily_ret(ctx.prices(symbol)) : std::nullopt;
    bench_rows.push_back(Json{{"key", b.at("key")},
                              {"label", b.at("label")},
                              {"dailyReturn", opt_rnd(gb, 6)},
                              {"monthlyReturn", monthly(gb)}});
    st.g = gb && *gb != 0.0 ? *gb : 0.0;
    st.val = start_val.value_or(0.0);
    bench.push_back(std::move(st));
  }

  Json series_rows = Json::array();
  for (const auto& [d, total] : ctx.history) {
    Json row{{"date", d}, {"actual", total}};
    for (const Bench& b : bench)
      if (auto it = b.hist.find(d); it != b.hist.end()) row[b.col] = it->second;
    series_rows.push_back(std::move(row));
  }

  // Paths of the bands.
  const std::size_t n_paths = MC_PATHS, half = n_paths / 2;
  const double levels[5] = {0.1, 0.25, 0.5, 0.75, 0.9};
  const char* pct_keys[5] = {"p10", "p25", "p50", "p75", "p90"};
  std::size_t q_lo[5], q_hi[5];
  double q_w[5];
  for (int k = 0; k < 5; ++k) {
    const double pos = levels[k] * static_cast<double>(n_paths - 1);
    q_lo[k] = static_cast<std::size_t>(std::floor(pos));
    q_hi[k] = std::min(q_lo[k] + 1, n_paths - 1);
    q_w[k] = pos - static_cast<double>(q_lo[k]);
  }
  std::vector<std::size_t> needed;
  for (int k = 0; k < 5; ++k) needed.insert(needed.end(), {q_lo[k], q_hi[k]});
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  std::vector<double> sorted(n_paths);
  auto percentiles = [&](const std::vector<double>& vals) {
    // Only ten order statistics are read: select them in ascending order, each within what is
    // left above the previous one, instead of sorting all paths.
    sorted.assign(vals.begin(), vals.end());
    std::size_t done = 0;
    for (std::size_t want : needed) {
      if (want < done) continue;
      std::nth_element(sorted.begin() + static_cast<long>(done), sorted.begin() + static_cast<long>(want), sorted.end());
      done = want + 1;
    }
    Json out;
    for (int k = 0; k < 5; ++k) out[pct_keys[k]] = rnd(sorted[q_lo[k]] * (1.0 - q_w[k]) + sorted[q_hi[k]] * q_w[k], 2);
    return out;
  };
  std::optional<series::Pcg64> rng;
  std::vector<double> mc_base, shock(n_paths), whole(n_paths);
  std::vector<std::vector<double>> mc_dca;
  if (!series_rows.empty()) {
    Json& last = series_rows.back();
    last["projected"] = rnd(v_today, 2);
    last["projectedBase"] = rnd(v_today, 2);
    if (sigma) {
      Json anchor;
      for (const char* k : pct_keys) anchor[k] = rnd(v_today, 2);
      last["bandWith"] = anchor;
      last["bandWithout"] = anchor;
    }
  }
  if (sigma) {
    rng.emplace(MC_SEED);
    mc_base.assign(n_paths, v_today);
    mc_dca.assign(sims.size(), std::vector<double>(n_paths, 0.0));
  }

  double base = v_today, invested = 0.0, withdrawn = 0.0;
  std::vector<double> dca_vals(sims.size(), 0.0);
  std::vector<std::string> dca_syms;
  std::map<std::string, std::size_t> dca_pos;
  for (const Sim& s : sims)
    if (dca_pos.emplace(s.sym, dca_syms.size()).second) dca_syms.push_back(s.sym);
  std::vector<Json> dca_lists(dca_syms.size(), Json::array());
  std::vector<double> by_asset(dca_syms.size());

  for (long i = 1; i <= horizon_days; ++i) {
    const Day d = today + std::chrono::days{i};
    base *= 1.0 + g_port;
    if (sigma) {
      for (std::size_t j = 0; j < half; ++j) {
        const double z = rng->standard_normal() * *sigma;
        shock[j] = std::exp(z);
        shock[j + half] = std::exp(-z);
      }
      for (std::size_t j = 0; j < n_paths; ++j) mc_base[j] *= (1.0 + g_port) * shock[j];
    }
    double day_sold = 0.0;
    for (const Out& o : sell_plans) {
      if ((i - 1) % o.period != 0) continue;
      const double w = std::min(o.amount, base);
      base -= w;
      day_sold += o.amount;
      withdrawn += w;
      if (sigma)
        for (double& p : mc_base) p -= std::min(o.amount, p);
    }
    double proj = base, day_bought = 0.0;
    std::fill(by_asset.begin(), by_asset.end(), 0.0);
    for (std::size_t k = 0; k < sims.size(); ++k) {
      const Sim& s = sims[k];
      dca_vals[k] *= 1.0 + s.g;
      if (sigma)
        for (std::size_t j = 0; j < n_paths; ++j) mc_dca[k][j] *= (1.0 + s.g) * shock[j];
      if ((i - 1) % s.period == 0) {
        dca_vals[k] += s.amount;
        invested += s.amount;
        day_bought += s.amount;
        if (sigma)
          for (double& p : mc_dca[k]) p += s.amount;
      }
      proj += dca_vals[k];
      by_asset[dca_pos[s.sym]] += dca_vals[k];
    }
    for (std::size_t k = 0; k < dca_syms.size(); ++k) dca_lists[k].push_back(rnd(by_asset[k], 2));
    Json row{{"date", series::format_day(d)}, {"projected", rnd(proj, 2)}, {"projectedBase", rnd(base, 2)}};
    if (sigma) {
      whole = mc_base;
      for (const auto& pot : mc_dca)
        for (std::size_t j = 0; j < n_paths; ++j) whole[j] += pot[j];
      row["bandWith"] = percentiles(whole);
      row["bandWithout"] = percentiles(mc_base);
    }
    for (Bench& b : bench) {
      b.val = std::max(0.0, b.val * (1.0 + b.g) + day_bought - day_sold);
      row[b.col] = rnd(b.val, 2);
    }
    series_rows.push_back(std::move(row));
  }

  Json goal = nullptr;
  if (goal_amount && *goal_amount > 0) {
    double pots = 0.0;
    for (double v : dca_vals) pots += v;
    if (pots > 1e-09) {
      const double factor = (*goal_amount - base) / pots;
      Json per = Json::array();
      for (const Sim& s : sims)
        per.push_back(Json{{"symbol", s.sym}, {"amount", rnd(s.amount * factor, 2)}, {"periodDays", s.period}});
      goal = Json{{"amount", *goal_amount}, {"mode", "scale"}, {"factor", rnd(factor, 4)}, {"perAsset", std::move(per)}};
    } else {
      double growth = 0.0;
      for (long k = 1; k <= horizon_days; k += 30) growth += std::pow(1.0 + g_port, static_cast<double>(horizon_days - k));
      goal = Json{{"amount", *goal_amount},
                  {"mode", "fixed30"},
                  {"perPeriod", growth > 0 ? Json(rnd((*goal_amount - base) / growth, 2)) : Json(nullptr)}};
    }
  }

  Json by_asset_json = Json::object();
  for (std::size_t k = 0; k < dca_syms.size(); ++k) by_asset_json[dca_syms[k]] = std::move(dca_lists[k]);
  const Json& last = series_rows.back();
  Json uncertainty = nullptr;
  if (sigma)
    uncertainty = Json{{"paths", n_paths},
                       {"volDaily", rnd(*sigma, 6)},
                       {"volAnnual", rnd(*sigma * SQRT_YEAR, 4)},
                       {"endProjectedP10", last["bandWith"]["p10"]},
                       {"endProjectedP50", last["bandWith"]["p50"]},
                       {"endProjectedP90", last["bandWith"]["p90"]},
                       {"endBaseP10", last["bandWithout"]["p10"]},
                       {"endBaseP50", last["bandWithout"]["p50"]},
                       {"endBaseP90", last["bandWithout"]["p90"]}};
  Json summary{{"divuruvavDailyReturn", rnd(g_port, 6)},
               {"divuruvavMonthlyReturn", monthly(g_port)},
               {"endProjected", last["projected"]},
               {"endBase", last["projectedBase"]},
               {"invested", rnd(invested, 2)},
               {"withdrawn", rnd(withdrawn, 2)},
               {"lookbackMonths", lookback_months},
               {"horizonMonths", horizon_months},
               {"uncertainty", std::move(uncertainty)},
               {"uncertaintyNote", std::move(note)}};
  return Json{{"series", std::move(series_rows)}, {"assets", std::move(asset_rows)},
              {"benchmarks", std::move(bench_rows)}, {"dcaByAsset", std::move(by_asset_json)},
              {"goal", std::move(goal)},          {"summary", std::move(summary)}};
}

Json dca_simulation(Engine& e, const Json& assets, double lookback_months, double horizon_months,
                    const Json& benchmarks, const Json& sells, std::optional<double> goal_amount) {
  e.ensure_built();
  const Snapshot s = e.state();
  DcaContext ctx;
  ctx.has_components = !s->components.empty() && s->index.has_value();
  if (ctx.has_components) {
    ctx.today = s->index->last;
    ctx.twr = e._twr_inputs();
    ctx.history = value_history(e);
    ctx.prices = engine_prices(e);
    ctx.benchmark_line = [&e](const std::string& symbol) { return benchmark_line(e, symbol); };
    ctx.shortname = [&e](const std::string& symbol) {
      try {
        return e.services().shortname(symbol);
      } catch (const std::exception&) {
        return std::string();
      }
    };
  }
  return dca_simulate(ctx, assets, lookback_months, horizon_months, benchmarks, sells, goal_amount);
}

}  // namespace app::divuruvav
