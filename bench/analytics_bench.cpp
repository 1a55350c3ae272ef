// The portfolio analytics on a 20-year portfolio of 400 holdings, from the engine's return inputs
// onwards: the daily performance history (money-weighted solves at every month end), the risk
// answer against the 7 built-in benchmarks and 10 rebalanced blends, and the savings plan over
// 360 months with the 400-path bands. The inputs are what such an engine publishes: one value and
// one net flow per calendar day, with a buy or sale of some holding on most weekdays. The value
// bridge reads a whole built engine, so it runs on the synthetic owner of the view benchmarks
// (400 holdings, 20,000 activities in five accounts over twenty years), built once outside the timings.
#include <benchmark/benchmark.h>

#include "app/custom_benchmarks/blend.hpp"
#include "app/divuruvav/analytics_contrib.hpp"
#include "app/divuruvav/analytics_dca.hpp"
#include "app/divuruvav/analytics_performance.hpp"
#include "app/divuruvav/analytics_risk.hpp"
#include "app/divuruvav/risk_returns.hpp"
#include "app/series/align.hpp"
#include "app/series/calendar.hpp"
#include "app/series/random.hpp"
#include "app/divuruvav/views.hpp"
#include "synthetic_portfolio.hpp"

namespace {

using namespace app::divuruvav;
using app::series::Day;
using app::series::DaySeries;
using app::series::make_day;

const Day FIRST = make_day(2005, 1, 1);
const Day LAST = make_day(2024, 12, 31);
const std::size_t DAYS = static_cast<std::size_t>((LAST - FIRST).count()) + 1;

// 400 holdings bought over the years, with monthly savings and the odd sale: a flow on most weekdays.
Engine::TwrInputs portfolio() {
  app::series::Pcg64 rng(7);
  std::vector<double> v(DAYS), f(DAYS, 0.0);
  double value = 0.0;
  for (std::size_t i = 0; i < DAYS; ++i) {
    const Day d = FIRST + std::chrono::days{static_cast<long>(i)};
    value *= 1.0 + 0.0003 + 0.01 * rng.standard_normal();
    if (app::series::is_business_day(d)) {
      const double flow = (i % 400 == 0 ? -0.05 * value : 0.0) + 200.0 * (1.0 + rng.uniform());
      f[i] = flow;
      value += flow;
    }
    v[i] = value;
  }
  DaySeries V(FIRST, v), F(FIRST, f);
  DaySeries r = twr_returns(V, F, FIRST);
  return Engine::TwrInputs{V, F, FIRST, r};
}

PriceSeries random_walk(std::uint64_t seed) {
  app::series::Pcg64 rng(seed);
  std::vector<double> p(DAYS);
  double x = 100.0;
  for (double& y : p) y = x *= 1.0 + 0.0002 + 0.012 * rng.standard_normal();
  return PriceSeries{DaySeries(FIRST, std::move(p)), std::nullopt};
}

// Built-in symbols are random walks; a blend is priced as the rebalanced index of its parts, as the engine does.
PriceFn prices() {
  auto cache = std::make_shared<std::map<std::string, PriceSeries>>();
  return [cache](const std::string& symbol) -> std::optional<PriceSeries> {
    if (auto spec = app::custom_benchmarks::parse_symbol(symbol)) {
      std::vector<std::pair<std::string, app::series::SparseSeries>> parts;
      std::map<std::string, double> w;
      for (const auto& [t, frac] : spec->components) {
        parts.emplace_back(t, app::series::to_sparse(random_walk(std::hash<std::string>{}(t)).values));
        w[t] = frac;
      }
      auto idx = app::custom_benchmarks::blend_index(parts, w, spec->rebalance);
      if (!idx) return std::nullopt;
      return PriceSeries{DaySeries(FIRST, std::vector<double>(idx->levels.values().begin(), idx->levels.values().end())),
                         idx->start};
    }
    auto it = cache->find(symbol);
    if (it == cache->end()) it = cache->emplace(symbol, random_walk(std::hash<std::string>{}(symbol))).first;
    return it->second;
  };
}

Json descriptors() {
  Json out = Json::array();
  for (const char* s : {"^SP500TR", "EUNL.DE", "QQQ", "AGG", "GLD", "USD", "BTC-USD"})
    out.push_back({{"key", s}, {"symbol", s}, {"label", s}});
  const char* rules[] = {"none", "monthly", "quarterly", "yearly"};
  for (int i = 0; i < 10; ++i) {
    std::string sym = "blend:";
    for (int k = 0; k < 5; ++k) sym += (k ? "+" : "") + std::string("T") + std::to_string(i * 5 + k) + "*0.2";
    sym += std::string("@") + rules[i % 4];
    out.push_back({{"key", "cb-0000000" + std::to_string(i)}, {"symbol", sym}, {"label", "Blend " + std::to_string(i)}});
  }
  return out;
}

void BM_PerformanceHistory(benchmark::State& state) {
  const auto in = std::optional<Engine::TwrInputs>(portfolio());
  for (auto _ : state) benchmark::DoNotOptimize(performance_history(in, std::nullopt));
}
BENCHMARK(BM_PerformanceHistory)->Unit(benchmark::kMillisecond);

void BM_PerformanceSummary(benchmark::State& state) {
  const auto in = std::optional<Engine::TwrInputs>(portfolio());
  for (auto _ : state) benchmark::DoNotOptimize(performance_summary(in));
}
BENCHMARK(BM_PerformanceSummary)->Unit(benchmark::kMillisecond);

void BM_RiskWith17Benchmarks(benchmark::State& state) {
  const auto in = std::optional<Engine::TwrInputs>(portfolio());
  const Json descs = descriptors();
  for (auto _ : state) {
    const PriceFn p = prices();  // every run prices every benchmark and blend afresh
    benchmark::DoNotOptimize(risk_answer(in, descs, p, "EUR", nullptr));
  }
}
BENCHMARK(BM_RiskWith17Benchmarks)->Unit(benchmark::kMillisecond);

void BM_SavingsPlan360Months(benchmark::State& state) {
  DcaContext ctx;
  ctx.has_components = true;
  ctx.twr = portfolio();
  ctx.today = LAST;
  for (std::size_t i = 0; i < DAYS; ++i)
    ctx.history.emplace_back(app::series::format_day(FIRST + std::chrono::days{static_cast<long>(i)}), ctx.twr->V[i]);
  ctx.prices = prices();
  ctx.benchmark_line = [](const std::string&) { return std::vector<std::pair<std::string, std::optional<double>>>{}; };
  ctx.shortname = [](const std::string& s) { return s; };
  Json plan = Json::array();
  for (int i = 0; i < 5; ++i) plan.push_back({{"symbol", "ETF" + std::to_string(i)}, {"amount", 100}, {"periodDays", 30}});
  const Json benches = Json::parse(R"([{"key":"world","symbol":"EUNL.DE","label":"MSCI World"}])");
  const Json sells = Json::parse(R"([{"amount":50,"periodDays":90}])");
  for (auto _ : state) benchmark::DoNotOptimize(dca_simulate(ctx, plan, 60, 360, benches, sells, 1e6));
}
BENCHMARK(BM_SavingsPlan360Months)->Unit(benchmark::kMillisecond);

std::shared_ptr<Engine> built_owner() {
  static bench_portfolio::World world(400, 20000, make_day(2004, 6, 15));
  static std::shared_ptr<Engine> e = [] {
    auto made = Engine::make(world.sources(), "EUR", nullptr, {}, world.services());
    made->ensure_built();
    return made;
  }();
  return e;
}

// What a request costs when nothing is kept yet: the holdings summary (with its value history),
// the performance summary, the bridge over every component and cash row, and the store.
void BM_ContributionsCold(benchmark::State& state) {
  auto e = built_owner();
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = e->fresh();
    copy->ensure_built();
    state.ResumeTiming();
    benchmark::DoNotOptimize(contributions(*copy));
  }
  state.counters["components"] = static_cast<double>(e->state()->components.size());
  state.counters["cashRows"] = static_cast<double>(e->state()->cash_rows_all.size());
}
BENCHMARK(BM_ContributionsCold)->Unit(benchmark::kMillisecond)->Iterations(5);

// The bridge alone, from the two summaries it reads.
void BM_ContributionsBridge(benchmark::State& state) {
  auto e = built_owner();
  const Json summary = views::summary(*e);
  const Json perf = performance(*e);
  const Snapshot s = e->state();
  ContribInputs in;
  in.components = &s->components;
  in.cash_rows = &s->cash_rows_all;
  in.amount = [&e](const Transaction& t) -> std::optional<double> {
    const auto eur = e->_tx_eur(t);
    return eur ? std::optional<double>(*eur * e->_base_rate(app::series::Day{t.date})) : std::nullopt;
  };
  in.sources = &e->sources();
  in.conn_exchange = &s->conn_exchange;
  for (auto _ : state) benchmark::DoNotOptimize(contributions_answer(summary, perf, in));
}
BENCHMARK(BM_ContributionsBridge)->Unit(benchmark::kMillisecond);

void BM_ContributionsKept(benchmark::State& state) {
  auto e = built_owner();
  contributions(*e);
  for (auto _ : state) benchmark::DoNotOptimize(contributions(*e));
}
BENCHMARK(BM_ContributionsKept)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
