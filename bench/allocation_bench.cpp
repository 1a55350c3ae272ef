// The allocation analytics on the synthetic owner of the view benchmarks (400 holdings, 20,000
// activities in five accounts over twenty years), built once outside the timings, with every
// holding's metrics and currency already in the market caches: the allocation breakdown, the
// diversification score of every day of the published state, and the diversification effect of a
// 25-symbol savings plan over 360 months (the past scores included). Each fortieth holding is a
// fund with a look-through record, so the look-through paths are part of the work.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "app/analytics/analytics.hpp"
#include "app/divuruvav/analytics_dca.hpp"
#include "app/divuruvav/engine.hpp"
#include "app/divuruvav/views.hpp"
#include "app/market/foundation.hpp"
#include "app/market/metrics.hpp"
#include "synthetic_portfolio.hpp"

namespace {

using namespace bench_portfolio;
using Json = app::analytics::Json;
namespace an = app::analytics;

constexpr int SYMBOLS = 400;
constexpr int ACTIVITIES = 20000;
constexpr int PLAN_SYMBOLS = 25;
const Day FIRST = make_day(2004, 6, 15);

World& world() {
  static World w(SYMBOLS, ACTIVITIES, FIRST);
  return w;
}

bool is_fund(int s) { return s % 40 == 39; }

// Stocks over eleven sectors, eight countries and every cap bucket; funds by name region.
Json metrics_of(int s) {
  static const char* sectors[] = {"Technology", "Healthcare", "Financial Services", "Industrials",
                                  "Consumer Cyclical", "Consumer Defensive", "Energy", "Utilities",
                                  "Real Estate", "Basic Materials", "Communication Services"};
  static const char* countries[] = {"United States", "Germany", "France", "Japan",
                                    "United Kingdom", "Canada", "Switzerland", "Australia"};
  static const double caps[] = {800e9, 250e9, 60e9, 8e9, 1.5e9, 0.2e9};
  const double price = 20.0 + s;
  if (is_fund(s)) {
    static const char* names[] = {"World Equity UCITS ETF", "S&P 500 UCITS ETF", "Europe Stoxx 600 ETF",
                                  "Emerging Markets ETF"};
    return Json{{"quoteType", "ETF"}, {"price", price}, {"shortName", names[s % 4]}, {"exchange", " GER "},
                {"ter", 0.001 + 0.0001 * (s % 10)}};
  }
  return Json{{"quoteType", "EQUITY"},       {"price", price},
              {"previousClose", price * 0.99}, {"sector", sectors[s % 11]},
              {"country", countries[s % 8]}, {"marketCap", caps[s % 6]},
              {"shortName", "Company " + std::to_string(s)}, {"exchange", "NMS"}};
}

Json lookthrough() {
  return Json{{"regions", {{"North America", 0.62}, {"Europe", 0.2}, {"Asia", 0.12}, {"Other", 0.06}}},
              {"sectors", {{"Technology", 0.25}, {"Financial Services", 0.15}, {"Healthcare", 0.12},
                           {"Industrials", 0.11}, {"Consumer Cyclical", 0.1}, {"Communication Services", 0.08},
                           {"Consumer Defensive", 0.07}, {"Energy", 0.05}, {"Basic Materials", 0.04},
                           {"Utilities", 0.02}, {"Real Estate", 0.01}}},
              {"caps", {{"Mega", 0.45}, {"Large", 0.35}, {"Mid", 0.15}, {"Small", 0.05}}},
              {"source", "bench"}};
}

// The market caches filled for every listing (and no fetch, no background refresh possible), the
// look-through neighbour scripted, and the engine built; all once, outside the timings.
struct Setup {
  std::unique_ptr<app::market::HooksScope> hooks;
  std::shared_ptr<Engine> engine;

  Setup() {
    app::market::set_cache_root(std::filesystem::temp_directory_path() / "qv-allocation-bench");
    app::market::set_submit([](app::bg::Job) { return false; });
    app::market::Hooks h;
    h.get_currency = [](const std::string& sym, bool) -> std::optional<std::string> {
      auto it = world().ccy.find(sym);
      return it == world().ccy.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    h._fetch_metrics = [](const std::string& sym) -> app::market::Shared {
      throw std::logic_error("no metrics fetch in the benchmark: " + sym);
    };
    h._fetch_quote = h._fetch_metrics;
    hooks = std::make_unique<app::market::HooksScope>(h);
    {
      std::lock_guard l(app::market::_lock());
      const double now = app::market::now_seconds();
      for (int s = 0; s < SYMBOLS; ++s) {
        const std::string sym = "SYM" + std::to_string(s);
        app::market::_info_set_locked(sym, {now, std::make_shared<const Json>(metrics_of(s))});
        app::market::_quote_stamp_set_locked(sym, now);
      }
    }
    an::Neighbours nb;
    nb.breakdown = [](const std::string&, const Json&, const std::string&) { return lookthrough(); };
    nb.cached_breakdown = [](const std::string&) { return lookthrough(); };
    an::set_neighbours(nb);
    engine = Engine::make(world().sources(), "EUR", nullptr, {}, world().services());
    engine->ensure_built();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// The breakdown from the engine's (memoised) summary, as the route computes it.
void BM_Breakdown(benchmark::State& state) {
  auto e = setup().engine;
  const Json summary = views::summary(*e);
  Json last;
  for (auto _ : state) benchmark::DoNotOptimize(last = an::breakdown_from_summary(summary));
  state.counters["holdings"] = static_cast<double>(summary["holdings"].size());
  state.counters["score"] = last["diversification"].value("score", 0.0);
}
BENCHMARK(BM_Breakdown)->Unit(benchmark::kMillisecond)->Iterations(10);

// The diversification score of every day of the published state. The peak is the process's
// resident high-water mark, reset just before the first round (so it covers the engine and the
// caches already held plus this work); "peakAboveStartMB" is this work's own share.
void BM_DiversificationHistory(benchmark::State& state) {
  auto e = setup().engine;
  const Snapshot s = e->state();
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long start = status_kb("VmRSS");
  std::size_t days = 0;
  for (auto _ : state) {
    Json h = an::diversification_history_data(*s);
    days = h["series"].size();
    benchmark::DoNotOptimize(h);
  }
  const long peak = status_kb("VmHWM");
  state.counters["days"] = static_cast<double>(days);
  state.counters["components"] = static_cast<double>(s->components.size());
  state.counters["startRssMB"] = static_cast<double>(start) / 1024.0;
  state.counters["peakRssMB"] = static_cast<double>(peak) / 1024.0;
  state.counters["peakAboveStartMB"] = static_cast<double>(peak - start) / 1024.0;
}
BENCHMARK(BM_DiversificationHistory)->Unit(benchmark::kMillisecond)->Iterations(5);

// The savings-plan effect: 25 plan symbols over 360 months, the scores of the past rows from the
// diversification history of the published state and the projected rows from today's holdings.
// The projection itself is computed once outside the timings; each round scores a fresh copy.
void BM_SavingsPlanEffect(benchmark::State& state) {
  auto e = setup().engine;
  const Snapshot s = e->state();
  Json plan = Json::array();
  for (int i = 0; i < PLAN_SYMBOLS; ++i)
    plan.push_back({{"symbol", "SYM" + std::to_string(i * 16 + 3)}, {"amount", 100 + i}, {"periodDays", 30}});
  const Json benches = Json::parse(R"([{"key":"world","symbol":"SYM7","label":"World"}])");
  const Json projected = dca_simulation(*e, plan, 60, 360, benches);
  views::summary(*e);  // memoised, as for the request that follows the summary page
  std::size_t rows = 0, scored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Json res = projected;
    state.ResumeTiming();
    an::dca_diversification_with(
        res, [&] { return an::diversification_history_data(*s); }, [&] { return views::summary(*e); });
    state.PauseTiming();
    rows = res["series"].size();
    scored = 0;
    for (const Json& r : res["series"]) scored += r.contains("divScore");
    res = Json();
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["scoredRows"] = static_cast<double>(scored);
  state.counters["planSymbols"] = static_cast<double>(projected.value("dcaByAsset", Json::object()).size());
}
BENCHMARK(BM_SavingsPlanEffect)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
