// The end-of-day feed: a full fetch's rows (30 pages of 1,000) turned into a raw frame and then a
// history frame with five split seams, and the coverage file of 100,000 records written and read
// back by a fresh process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/market/foundation.hpp"
#include "app/market/marketstack.hpp"
#include "bench_support.hpp"
#include "support/test_support.hpp"

namespace {

namespace ms = app::marketstack;

qvtest::TempDir& temp() {
  static qvtest::TempDir dir;
  static bool once = (app::market::set_cache_root(dir.path()), true);
  (void)once;
  return dir;
}

// 30,000 daily rows; five splits of ratio 2, the closes before each served on the raw scale.
std::vector<nlohmann::json> rows_with_splits() {
  std::vector<nlohmann::json> rows;
  rows.reserve(30'000);
  const auto first = app::series::make_day(1940, 1, 1);
  for (int i = 0; i < 30'000; ++i) {
    const int later_splits = i < 5'000 ? 5 : i < 10'000 ? 4 : i < 15'000 ? 3 : i < 20'000 ? 2 : i < 25'000 ? 1 : 0;
    const double adjusted = 100.0 + (i % 37);
    const bool split_day = i > 0 && i % 5'000 == 0;
    rows.push_back({{"date", app::series::format_day(first + std::chrono::days{i}) + "T00:00:00+0000"},
                    {"close", adjusted * (1 << later_splits)},
                    {"adj_close", adjusted},
                    {"split_factor", split_day ? 2.0 : 1.0},
                    {"dividend", i % 90 == 0 ? 0.5 : 0.0}});
  }
  return rows;
}

void BM_RawAndDerived30k(benchmark::State& state) {
  temp();
  const auto rows = rows_with_splits();
  std::vector<const nlohmann::json*> ptrs;
  for (const auto& r : rows) ptrs.push_back(&r);
  const double before = qvbench::peak_rss_mb();
  std::size_t out = 0;
  for (auto _ : state) {
    app::market::RawEod raw;
    raw.rows = ms::_raw_frame(ptrs);
    auto frame = ms::derive_frame(raw, "BENCH");
    out = frame->size();
    benchmark::DoNotOptimize(frame);
  }
  if (out != 30'000) state.SkipWithError("rows lost");
  state.counters["peak_rss_mb"] = qvbench::peak_rss_mb();
  state.counters["peak_growth_mb"] = qvbench::peak_rss_mb() - before;
}
BENCHMARK(BM_RawAndDerived30k)->Unit(benchmark::kMillisecond);

void BM_CoverageFile100k(benchmark::State& state) {
  temp();
  ms::CoverageMap records;
  records.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) records.push_back({"SYM" + std::to_string(i) + ".XETRA", {1.7e9 + i, i % 3 != 0}});
  for (auto _ : state) {
    const std::string bytes = ms::_coverage_encode(records);
    {
      std::ofstream f(ms::_coverage_path(), std::ios::binary | std::ios::trunc);
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ms::_reset_state();  // a fresh process reads the file at its first question
    benchmark::DoNotOptimize(ms::covers("SYM99999.XETRA"));
  }
}
BENCHMARK(BM_CoverageFile100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
