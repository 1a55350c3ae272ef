// A whole engine build of a large owner with every price already in memory: 15,000 activities
// (trades, deposits and dividends) over 250 symbols in five accounts, on a twelve-year calendar.
// The market histories are served from prepared frames, as the warm memory tier serves them, so
// the figure is the engine's own work: parsing hand-off, openings, warnings, resolution, pricing,
// flows, cash and publication. Peak resident memory is reported as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <map>

#include "app/divuruvav/engine.hpp"
#include "app/portfolio/asof.hpp"
#include "app/portfolio/engines.hpp"
#include "app/core/logging.hpp"
#include "app/market/frame.hpp"
#include "app/series/calendar.hpp"
#include "app/series/random.hpp"
#include "synthetic_portfolio.hpp"

namespace {

using namespace bench_portfolio;

constexpr int SYMBOLS = 250;
constexpr int ACTIVITIES = 15000;
const Day FIRST = make_day(2012, 6, 14);

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_EngineBuild(benchmark::State& state) {
  static World world(SYMBOLS, ACTIVITIES, FIRST);
  auto svc = world.services();
  auto srcs = world.sources();
  long before = peak_kib();
  for (auto _ : state) {
    auto e = Engine::make(srcs, "EUR", nullptr, {}, svc);
    e->ensure_built();
    benchmark::DoNotOptimize(e->state()->components.size());
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib()) / 1024.0;
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_kib() - before) / 1024.0;
}
BENCHMARK(BM_EngineBuild)->Unit(benchmark::kMillisecond)->Iterations(5);

std::shared_ptr<Engine> built_engine() {
  static World world(SYMBOLS, ACTIVITIES, FIRST);
  static std::shared_ptr<Engine> e = [] {
    auto x = Engine::make(world.sources(), "EUR", nullptr, {}, world.services());
    x->ensure_built();
    return x;
  }();
  return e;
}

// A display-currency switch of the built engine, back and forth between EUR and USD.
void BM_Rebase(benchmark::State& state) {
  auto e = built_engine();
  bool usd = false;
  for (auto _ : state) {
    usd = !usd;
    e->set_base(usd ? "USD" : "EUR");
  }
}
BENCHMARK(BM_Rebase)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Clone(benchmark::State& state) {
  auto e = built_engine();
  for (auto _ : state) {
    auto copy = e->clone(e->sources(), {});
    benchmark::DoNotOptimize(copy->state()->components.size());
  }
}
BENCHMARK(BM_Clone)->Unit(benchmark::kMillisecond)->Iterations(10);

// A past-day view of the built engine (twelve years, 250 holdings), cut without its cache.
void BM_ViewCut(benchmark::State& state) {
  auto e = built_engine();
  e->set_base("EUR");
  const Day day = make_day(2018, 6, 14);
  for (auto _ : state) benchmark::DoNotOptimize(app::asof::engine_view(e, day));
}
BENCHMARK(BM_ViewCut)->Unit(benchmark::kMillisecond);

// A past-day as-of answer (summary and performance) of the built engine. "First" asks a different
// day each time, beyond the four cached views, so every answer cuts its view and computes its parts;
// "Hit" asks one day again, answered from the as-of memo.
void as_of_setup() {
  static bool once = [] {
    app::asof::Neighbours n;
    n.categories = [] { return Json::object(); };  // no owner store in a benchmark
    app::asof::set_neighbours(n);
    return true;
  }();
  (void)once;
}

void BM_AsOfFirst(benchmark::State& state) {
  auto e = built_engine();
  e->set_base("EUR");
  as_of_setup();
  int i = 0;
  for (auto _ : state) {
    const Day day = make_day(2016, 1, 4) + std::chrono::days{7 * (i++ % 200)};
    benchmark::DoNotOptimize(app::asof::state(e, app::series::format_day(day), {"summary", "performance"}));
  }
}
BENCHMARK(BM_AsOfFirst)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_AsOfHit(benchmark::State& state) {
  static auto e = [] {
    auto x = built_engine();
    x->set_base("EUR");
    as_of_setup();
    return x;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(app::asof::state(e, "2018-06-14", {"summary", "performance"}));
}
BENCHMARK(BM_AsOfHit)->Threads(1)->Threads(16)->UseRealTime();

// Hits of one stored answer from many threads: the cost of the short guard section, the key lock
// and the look-up.
void BM_MemoHit(benchmark::State& state) {
  static auto e = built_engine();
  app::engines::Viewing v(e);
  const Json key = Json::array({"summary"});
  auto compute = [] { return std::make_shared<const Json>(Json{{"answer", 1}}); };
  app::engines::_engine_memo(key, compute);
  for (auto _ : state) benchmark::DoNotOptimize(app::engines::_engine_memo(key, compute));
}
BENCHMARK(BM_MemoHit)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
