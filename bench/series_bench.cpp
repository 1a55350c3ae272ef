// Whole-series costs of the day series toolkit on realistic sizes: converting one currency into
// another over ten years of exchange rates (union of the two rate calendars, forward fill, divide),
// and the rolling standard deviation over twenty years of daily returns.
#include <benchmark/benchmark.h>

#include "app/series/align.hpp"
#include "app/series/ops.hpp"
#include "app/series/random.hpp"

namespace {

using namespace app::series;

// Ten years of business-day rates with a few holidays that differ between the two currencies, and
// the odd unquoted day.
SparseSeries fx_history(std::uint64_t seed, int holiday_every) {
  Pcg64 rng(seed);
  std::vector<Day> days;
  std::vector<double> values;
  double rate = 1.1;
  int n = 0;
  for (Day d = make_day(2015, 1, 1); d < make_day(2025, 1, 1); d += std::chrono::days{1}) {
    if (!is_business_day(d) || ++n % holiday_every == 0) continue;
    rate *= 1.0 + 0.004 * rng.standard_normal();
    days.push_back(d);
    values.push_back(n % 97 == 0 ? MISSING : rate);
  }
  return SparseSeries{std::move(days), std::move(values)};
}

void BM_FxUnionAlignFfillDivide(benchmark::State& state) {
  const SparseSeries usd = fx_history(1, 41);
  const SparseSeries gbp = fx_history(2, 53);
  const SparseSeries* parts[] = {&usd, &gbp};
  for (auto _ : state) {
    auto aligned = align_union(parts);
    SparseSeries cross = ffill(aligned[0]) / ffill(aligned[1]);
    benchmark::DoNotOptimize(cross.values().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(usd.size() + gbp.size()));
  state.counters["rows"] = static_cast<double>(usd.size() + gbp.size());
}
BENCHMARK(BM_FxUnionAlignFfillDivide)->Unit(benchmark::kMicrosecond);

// The same conversion onto a dense daily calendar (the engine's to_eur path).
void BM_FxAlignOntoDailyCalendar(benchmark::State& state) {
  const SparseSeries usd = fx_history(1, 41);
  const DaySeries amounts = DaySeries::filled(make_day(2015, 1, 1), make_day(2024, 12, 31), 100.0);
  for (auto _ : state) {
    DaySeries eur = amounts / align_to(usd, amounts);
    benchmark::DoNotOptimize(eur.values().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(amounts.size()));
}
BENCHMARK(BM_FxAlignOntoDailyCalendar)->Unit(benchmark::kMicrosecond);

void BM_RollingStd20Years(benchmark::State& state) {
  const Day first = make_day(2005, 1, 1);
  const std::size_t n = static_cast<std::size_t>((make_day(2025, 1, 1) - first).count());  // 7,305 days
  Pcg64 rng(7);
  std::vector<double> r(n);
  for (auto& x : r) x = 0.01 * rng.standard_normal();
  const DaySeries returns{first, std::move(r)};
  const auto window = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    DaySeries vol = rolling_std(returns, window);
    benchmark::DoNotOptimize(vol.values().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(n));
}
BENCHMARK(BM_RollingStd20Years)->Arg(20)->Arg(365)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
