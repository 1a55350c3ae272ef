// Market data core: the memory hit of the read road (uncontended and under 16 threads), the entry
// file's write and read at 10,000 rows, the read of a damaged file of the largest admitted size,
// and the parse of a 10,000-row chart answer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/market/entry_file.hpp"
#include "app/market/foundation.hpp"
#include "app/market/history.hpp"
#include "app/market/quote_client.hpp"
#include "app/market/store.hpp"
#include "support/test_support.hpp"

namespace {

using namespace app::market;

Frame frame_of(std::size_t rows) {
  std::vector<app::series::Day> days(rows);
  std::vector<double> c(rows), s(rows, 0.0), dv(rows, 0.0);
  const auto first = app::series::make_day(1990, 1, 1);
  for (std::size_t i = 0; i < rows; ++i) {
    days[i] = first + std::chrono::days{static_cast<long>(i)};
    c[i] = 100.0 + std::sin(static_cast<double>(i) / 50.0) * 20.0;
  }
  return app::series::publish(app::series::DatedTable(
      days, {{COL_CLOSE, c}, {COL_CLOSE_UNADJ, c}, {COL_CLOSE_TR, c}, {COL_SPLIT, s}, {COL_DIVIDEND, dv}}));
}

qvtest::TempDir& temp() {
  static qvtest::TempDir dir;
  static bool once = (set_cache_root(dir.path()), true);
  (void)once;
  return dir;
}

void BM_GetHistoryMemoryHit(benchmark::State& state) {
  temp();
  if (state.thread_index() == 0) _hist_put("AAPL", now_seconds(), "2015-01-01", frame_of(2500));
  const std::string symbol = "AAPL", start = "2020-01-01";
  for (auto _ : state) benchmark::DoNotOptimize(get_history(symbol, start));
}
BENCHMARK(BM_GetHistoryMemoryHit)->Threads(1)->Threads(16)->UseRealTime();

void BM_EntryFileWrite10k(benchmark::State& state) {
  temp();
  const HistoryEntry e{now_seconds(), "1990-01-01", frame_of(10'000)};
  for (auto _ : state) write_entry_file("BENCH", e);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10'000 * (4 + 5 * 8));
}
BENCHMARK(BM_EntryFileWrite10k);

void BM_EntryFileRead10k(benchmark::State& state) {
  temp();
  write_entry_file("BENCH", {now_seconds(), "1990-01-01", frame_of(10'000)});
  for (auto _ : state) {
    auto e = read_entry_file("BENCH");
    if (!e) state.SkipWithError("entry not read back");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10'000 * (4 + 5 * 8));
}
BENCHMARK(BM_EntryFileRead10k);

// The largest file the reader admits, damaged in its last value: read whole, checksummed, refused.
void BM_EntryFileReadDamagedLargest(benchmark::State& state) {
  temp();
  std::vector<app::series::DatedTable::Column> cols;
  for (std::size_t k = 0; k < ENTRY_MAX_COLUMNS; ++k)
    cols.push_back({"c" + std::to_string(k), std::vector<double>(ENTRY_MAX_ROWS, 1.0)});
  std::vector<app::series::Day> days(ENTRY_MAX_ROWS);
  for (std::size_t i = 0; i < ENTRY_MAX_ROWS; ++i)
    days[i] = app::series::make_day(1800, 1, 1) + std::chrono::days{static_cast<long>(i)};
  auto big = app::series::publish(app::series::DatedTable(days, cols));
  std::string bytes = encode_entry("HOSTILE", {1.0, "1800-01-01", big});
  bytes[bytes.size() - 9] ^= 1;
  qvtest::write_file(_cache_path("HOSTILE"), bytes);
  for (auto _ : state) {
    auto e = read_entry_file("HOSTILE");
    if (e) state.SkipWithError("damaged entry accepted");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EntryFileReadDamagedLargest);

void BM_ParseChart10k(benchmark::State& state) {
  nlohmann::json ts = nlohmann::json::array(), close = nlohmann::json::array();
  for (int i = 0; i < 10'000; ++i) {
    ts.push_back(631200000LL + i * 86400LL + 75600);
    close.push_back(100.0 + i * 0.01);
  }
  nlohmann::json answer = {
      {"chart",
       {{"result", nlohmann::json::array({{{"meta", {{"exchangeTimezoneName", "America/New_York"}}},
                                           {"timestamp", ts},
                                           {"indicators",
                                            {{"quote", nlohmann::json::array({{{"close", close}}})},
                                             {"adjclose", nlohmann::json::array({{{"adjclose", close}}})}}}}})}}}};
  const std::string text = answer.dump();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parse_chart_history(doc));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseChart10k);

}  // namespace

BENCHMARK_MAIN();
