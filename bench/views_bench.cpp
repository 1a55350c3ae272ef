// The read-only views over a built engine of a large owner: 20,000 activities over 400 symbols in
// five accounts on a twenty-year calendar (7,305 days), every price already in memory. The build
// runs once, outside the timings; each figure is a view's own work.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <map>

#include "app/divuruvav/engine.hpp"
#include "app/divuruvav/views.hpp"
#include "app/core/logging.hpp"
#include "app/market/frame.hpp"
#include "app/series/random.hpp"
#include "synthetic_portfolio.hpp"

namespace {

using namespace bench_portfolio;

constexpr int SYMBOLS = 400;
constexpr int ACTIVITIES = 20000;
const Day FIRST = make_day(2004, 6, 15);

std::shared_ptr<Engine> built() {
  static World world(SYMBOLS, ACTIVITIES, FIRST);
  static std::shared_ptr<Engine> e = [] {
    auto made = Engine::make(world.sources(), "EUR", nullptr, {}, world.services());
    made->ensure_built();
    return made;
  }();
  return e;
}

void BM_SummaryCold(benchmark::State& state) {
  auto e = built();
  for (auto _ : state) {
    state.PauseTiming();
    // a fresh snapshot each round, so the value history is computed again
    auto copy = e->fresh();
    copy->ensure_built();
    state.ResumeTiming();
    benchmark::DoNotOptimize(views::summary(*copy));
  }
}
BENCHMARK(BM_SummaryCold)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SummaryWarm(benchmark::State& state) {
  auto e = built();
  views::summary(*e);
  for (auto _ : state) benchmark::DoNotOptimize(views::summary(*e));
}
BENCHMARK(BM_SummaryWarm)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HistoryUncached(benchmark::State& state) {
  auto e = built();
  auto s = e->state();
  for (auto _ : state) benchmark::DoNotOptimize(views::history_uncached(e->sources(), *s));
}
BENCHMARK(BM_HistoryUncached)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HistoryByAsset(benchmark::State& state) {
  auto e = built();
  for (auto _ : state) benchmark::DoNotOptimize(views::history_by_asset(*e, 20));
}
BENCHMARK(BM_HistoryByAsset)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Asset(benchmark::State& state) {
  auto e = built();
  views::history(*e);  // the reference day reads the memoised history, as after the first page
  for (auto _ : state) benchmark::DoNotOptimize(views::asset(*e, "SYM7"));
}
BENCHMARK(BM_Asset)->Unit(benchmark::kMillisecond)->Iterations(10);

// The money-weighted return over every flow of the portfolio.
void BM_Xirr(benchmark::State& state) {
  auto e = built();
  std::vector<std::pair<Day, double>> flows;
  for (const auto& [k, c] : e->state()->components)
    for (const auto& [d, a] : c->flow_legs) flows.emplace_back(d, -a);
  double value = 0.0;
  for (const auto& [k, c] : e->state()->components)
    if (c->value_eur && !c->value_eur->empty()) value += (*c->value_eur)[c->value_eur->size() - 1];
  flows.emplace_back(TODAY, value);
  for (auto _ : state) benchmark::DoNotOptimize(views::xirr(flows));
  state.counters["flows"] = static_cast<double>(flows.size());
}
BENCHMARK(BM_Xirr)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
