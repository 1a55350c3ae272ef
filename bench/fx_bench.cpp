// Currency conversion: `to_eur` of ten years of daily amounts (the engine's dense calendar shape
// and a provider's weekday history, in pounds and in pence) against a cached ten-year rate series.
// The rate series is served from the memory tier of the price history cache, as in a warm engine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "app/market/foundation.hpp"
#include "app/market/fx.hpp"
#include "app/series/clock.hpp"
#include "fakes/fake_rates_fetcher.hpp"
#include "support/test_support.hpp"

namespace {

using namespace app::market;
using app::series::Day;
using app::series::make_day;

const Day TODAY = make_day(2024, 6, 14);
const Day FIRST = make_day(2014, 6, 16);

void setup_once() {
  static qvtest::TempDir dir;
  static app::series::FixedClock fixed(
      app::series::Instant{std::chrono::duration_cast<std::chrono::microseconds>(TODAY.time_since_epoch())}, TODAY);
  static bool once = [] {
    set_cache_root(dir.path());
    set_clock(&fixed);
    auto rates = std::make_shared<qvtest::FakeRatesFetcher>();
    std::vector<std::pair<Day, double>> gbp;
    for (Day d = FIRST; d <= TODAY; d += std::chrono::days{1})
      if (app::series::is_business_day(d))
        gbp.emplace_back(d, 0.85 + 0.05 * std::sin(static_cast<double>(gbp.size()) / 40.0));
    rates->set_rates("GBP", gbp);
    set_rates_fetcher(rates);
    fx_series("GBP", app::series::format_day(FIRST));  // warm the cache
    return true;
  }();
  (void)once;
}

std::vector<double> amounts(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 1000.0 + static_cast<double>(i % 97);
  return v;
}

void BM_ToEurDense10y(benchmark::State& state) {
  setup_once();
  const auto n = static_cast<std::size_t>((TODAY - FIRST).count()) + 1;
  const app::series::DaySeries values(FIRST, amounts(n));
  const std::string ccy = state.range(0) ? "GBp" : "GBP";
  for (auto _ : state) benchmark::DoNotOptimize(to_eur(values, ccy));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ToEurDense10y)->Arg(0)->Arg(1);

void BM_ToEurSparse10y(benchmark::State& state) {
  setup_once();
  std::vector<Day> days;
  for (Day d = FIRST; d <= TODAY; d += std::chrono::days{1})
    if (app::series::is_business_day(d)) days.push_back(d);
  const auto n = days.size();
  const app::series::SparseSeries values(std::move(days), amounts(n));
  for (auto _ : state) benchmark::DoNotOptimize(to_eur(values, "GBP"));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ToEurSparse10y);

void BM_FxRateOn(benchmark::State& state) {
  setup_once();
  const Day when = make_day(2019, 3, 9);
  for (auto _ : state) benchmark::DoNotOptimize(fx_rate_on("GBP", when));
}
BENCHMARK(BM_FxRateOn);

}  // namespace

BENCHMARK_MAIN();
