// The CSV road of a statement upload: the first line through the catalogue's detection, then the
// detected format's parse (long-row count included), on 8 MB statements. Besides an ordinary
// ledger, hostile files of the same size: every data row over-long (refused), one 8 MB header
// line of names and one of bare commas (refused on its length before any header test splits it),
// and rows of number cells in every locale read with mixed_float. Peak memory is the process's maximum resident set so far (getrusage).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

#include "app/compat/csv.hpp"
#include "app/formats/catalogue.hpp"
#include "app/parsers/numbers.hpp"

#include "bench_support.hpp"

namespace {

constexpr std::size_t SIZE = 8u << 20;
const char* COINS[] = {"BTC", "ETH", "SOL", "ADA", "DOT", "BNB", "XRP", "LINK"};

using qvbench::peak_rss_mb;

std::string kraken_ledger() {
  std::mt19937 rng(4);
  std::string s = "\"txid\",\"refid\",\"time\",\"type\",\"subtype\",\"aclass\",\"subclass\",\"asset\",\"wallet\","
                  "\"amount\",\"fee\",\"balance\"\n";
  char t[32];
  for (int i = 0; s.size() < SIZE; i += 2) {
    std::snprintf(t, sizeof t, "2024-%02d-%02d %02d:%02d:%02d", 1 + (i / 9000) % 12, 1 + (i / 300) % 28,
                  (i / 60) % 24, (i / 3) % 60, (i * 7) % 60);
    // Appended piece by piece: GCC 12 misreads "literal" + std::string at -O2 as overlapping copies.
    const int q = 1 + rng() % 1000;
    const auto leg = [&](int n, const char* subclass, const char* asset, long amount, const char* fee,
                         const char* balance) {
      s += "\"L";
      s += std::to_string(n);
      s += "\",\"R";
      s += std::to_string(i);
      s += "\",\"";
      s += t;
      s += "\",\"trade\",\"\",\"currency\",\"";
      s += subclass;
      s += "\",\"";
      s += asset;
      s += "\",\"spot\",\"";
      s += std::to_string(amount);
      s += "\",\"";
      s += fee;
      s += "\",\"";
      s += balance;
      s += "\"\n";
    };
    leg(i, "fiat", "ZEUR", -30L * q, "0.5", "0");
    leg(i + 1, "crypto", COINS[rng() % 8], q, "0", "1");
  }
  return s;
}

// Every data row carries a cell of 5,000 characters: all are skipped and the parse is refused.
std::string long_cells() {
  std::string s = "txid,refid,time,type,asset,amount,fee\n";
  const std::string pad(5000, 'x');
  for (int i = 0; s.size() < SIZE; ++i) s += "L,R,2024-01-01 00:00:00,trade,XXBT,1,0," + pad + "\n";
  return s;
}

// One header line of 8 MB: short names separated by commas, nothing any format claims.
std::string huge_header() {
  std::string s;
  for (int i = 0; s.size() < SIZE; ++i) {
    s += "col";
    s += std::to_string(i);
    s += ',';
  }
  s += "\n1\n";
  return s;
}

// One header line of 8 MB of bare commas: the most pieces a line of that size splits into.
std::string comma_header() {
  std::string s(SIZE, ',');
  s += "\n1\n";
  return s;
}

// Number cells as statements write them in many locales.
std::string number_cells() {
  const char* forms[] = {"1.234,56", "1,234.56", "1 234,5", "1'234.50", "\xE2\x88\x92" "5", "1,234", "0,123",
                         "\"12,5\"", "1.234.567,89", "-0.000"};
  std::string s;
  for (int i = 0; s.size() < SIZE; ++i) {
    s += forms[i % 10];
    s += '\n';
  }
  return s;
}

// Detection on the first line, then the detected format's parse (nothing when none claims it).
void run(benchmark::State& state, const std::string& text) {
  const auto [records, refused] =
      qvbench::parse_loop(state, text, [](const std::string& t) { return qvbench::detect_and_parse(t).value_or(0); });
  state.counters["records"] = static_cast<double>(records);
  state.counters["refused"] = refused > 0 ? 1.0 : 0.0;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_CsvRoadKrakenLedger(benchmark::State& state) {
  static const std::string text = kraken_ledger();
  run(state, text);
}
void BM_CsvRoadLongCells(benchmark::State& state) {
  static const std::string text = long_cells();
  run(state, text);
}
void BM_CsvRoadHugeHeader(benchmark::State& state) {
  static const std::string text = huge_header();
  run(state, text);
}
void BM_CsvRoadCommaHeader(benchmark::State& state) {
  static const std::string text = comma_header();
  run(state, text);
}
void BM_MixedFloatCells(benchmark::State& state) {
  static const std::string text = number_cells();
  std::size_t read = 0;
  for (auto _ : state) {
    read = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      read += !app::parsers::mixed_float(rest.substr(0, end)).is_none();
      rest.remove_prefix(end + 1);
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["readable"] = static_cast<double>(read);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

BENCHMARK(BM_CsvRoadKrakenLedger)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CsvRoadLongCells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CsvRoadHugeHeader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CsvRoadCommaHeader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixedFloatCells)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
