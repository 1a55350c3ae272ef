// Throughput of the CSV reader on a generated statement-like file of about 8 MB.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "app/compat/csv.hpp"

namespace {

const std::string& sample() {
  static const std::string text = [] {
    std::mt19937 rng(42);
    std::string s = "Date,Ticker,Type,Quantity,Price,Comment\r\n";
    const char* types[] = {"BUY", "SELL", "DIVIDEND", "FEE"};
    while (s.size() < 8u * 1024 * 1024) {
      const unsigned v = rng();
      s += "2024-0" + std::to_string(1 + v % 9) + "-1" + std::to_string(v % 10) + ",";
      s += "AB" + std::to_string(v % 997) + ",";
      s += types[v % 4];
      s += "," + std::to_string(v % 5000) + "." + std::to_string(v % 100) + ",";
      s += std::to_string((v >> 8) % 100000) + ".25,";
      // Every fourth comment is quoted, holding the delimiter, a doubled quote or a line break.
      switch (v % 16) {
        case 0: s += "\"split, \"\"quoted\"\" note\""; break;
        case 1: s += "\"two\r\nlines\""; break;
        case 2: s += "\"Zürich – ünïcode\""; break;
        case 3: s += "\"\""; break;
        default: s += "plain comment text"; break;
      }
      s += "\r\n";
    }
    return s;
  }();
  return text;
}

void BM_ReaderRows(benchmark::State& state) {
  const std::string& text = sample();
  std::size_t rows = 0;
  for (auto _ : state) {
    app::compat::csv::Reader r(text);
    app::compat::csv::Row row;
    while (r.next(row)) ++rows;
    benchmark::DoNotOptimize(row);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["rows"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReaderRows)->Unit(benchmark::kMillisecond);

void BM_DictReaderRows(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) {
    app::compat::csv::DictReader r(text);
    app::compat::csv::KeyedRow row;
    while (r.next(row)) benchmark::DoNotOptimize(row.get("Price"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DictReaderRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
