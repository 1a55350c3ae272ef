// The metrics cache under load: `get_metrics` hits on 10,000 cached symbols from 8 threads, and the
// snapshot write of 10,000 full records, which runs while the module lock is held. Each reports
// the process's peak resident memory (kB) as a counter.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "app/market/foundation.hpp"
#include "app/market/metrics.hpp"
#include "app/series/clock.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::ordered_json;

constexpr int SYMBOLS = 10'000;

double peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss);
}

// A record of the 56 keys with plausible values.
ordered_json record(int i) {
  ordered_json m = ordered_json::object();
  for (auto key : app::market::_METRIC_KEYS) m[std::string(key)] = 1000.5 + i;
  m["shortName"] = "Company " + std::to_string(i);
  m["longName"] = "Company number " + std::to_string(i) + " Incorporated";
  for (const char* k : {"price", "ter", "originalCurrency", "statementFxFailed", "fcfYield", "fcfPaybackYears", "peg",
                        "analystUpside", "netDebtToEbitda", "evToEbitda", "pos52w", "shortInterestTrend"})
    m[k] = 0.25;
  return m;
}

struct Fill {
  qvtest::TempDir dir;
  app::series::Instant at = app::series::Instant{std::chrono::seconds{1718366400}};
  app::series::FixedClock clock{at, app::series::make_day(2024, 6, 14)};
  std::vector<std::string> symbols;
  Fill() {
    app::market::set_cache_root(dir.path());
    app::market::set_clock(&clock);
    app::market::_clear_metrics_state();
    std::lock_guard l(app::market::_lock());
    for (int i = 0; i < SYMBOLS; ++i) {
      symbols.push_back("SYM" + std::to_string(i));
      app::market::_info_set_locked(symbols.back(),
                                    {app::market::now_seconds(), std::make_shared<const ordered_json>(record(i))});
      app::market::_quote_stamp_set_locked(symbols.back(), app::market::now_seconds());
    }
  }
};

Fill& fill() {
  static Fill f;
  return f;
}

void BM_get_metrics_hits(benchmark::State& state) {
  Fill& f = fill();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 1237;
  for (auto _ : state) {
    auto m = app::market::get_metrics(f.symbols[i % SYMBOLS]);
    benchmark::DoNotOptimize(m);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["peak_kB"] = peak_kb();
}
BENCHMARK(BM_get_metrics_hits)->Threads(1)->Threads(8)->UseRealTime();

void BM_snapshot_write_10k(benchmark::State& state) {
  Fill& f = fill();
  double t = 0;
  for (auto _ : state) {
    // Move the clock past the one-minute spacing so every call writes.
    t += 61;
    f.clock.set(f.at + std::chrono::seconds{static_cast<long long>(t)}, app::series::make_day(2024, 6, 14));
    std::lock_guard l(app::market::_lock());
    app::market::_info_persist_locked();
  }
  state.counters["file_MB"] =
      static_cast<double>(std::filesystem::file_size(app::market::CACHE_DIR() / "fund_cache.pkl")) / 1e6;
  state.counters["peak_kB"] = peak_kb();
}
BENCHMARK(BM_snapshot_write_10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
