// Speed of the exact JSON writer and reader on a few MB of ledger-like records: mixed member
// order, integers, floats that need the shortest round trip, non-ASCII text and nesting.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "app/compat/json.hpp"

namespace {

using nlohmann::ordered_json;
namespace cj = app::compat::json;

const ordered_json& document() {
  static const ordered_json doc = [] {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> price(0.01, 5000.0);
    std::uniform_int_distribution<int> qty(-500, 500);
    const char* names[] = {"Apple Inc.", "Société Générale", "Nestlé S.A.", "日本電信電話", "Česká spořitelna",
                           "iShares Core MSCI World UCITS ETF", "Bitcoin \U0001F680"};
    ordered_json rows = ordered_json::array();
    for (int i = 0; i < 20000; ++i) {
      ordered_json row = ordered_json::object();
      row["date"] = "2024-03-" + std::to_string(1 + i % 28);
      row["kind"] = i % 5 == 0 ? "dividend" : "trade";
      row["name"] = names[i % 7];
      row["quantity"] = qty(rng);
      row["price"] = price(rng);
      row["amount"] = price(rng) * -3.0;
      row["ratio"] = 0.1 + 0.2 * (i % 3);
      row["raw"] = {{"isin", "US0378331005"}, {"fee", 1.25}, {"note", "line\n\"quoted\""}, {"lots", {1, 2, 3}}};
      rows.push_back(std::move(row));
    }
    return ordered_json{{"version", 3}, {"rows", std::move(rows)}};
  }();
  return doc;
}

void BM_DumpsDefault(benchmark::State& state) {
  const auto& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = cj::dumps(doc);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DumpsDefault)->Unit(benchmark::kMillisecond);

void BM_DumpsCanonical(benchmark::State& state) {
  const auto& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = cj::dumps(doc, cj::canonical());
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DumpsCanonical)->Unit(benchmark::kMillisecond);

void BM_Loads(benchmark::State& state) {
  const std::string text = cj::dumps(document());
  for (auto _ : state) {
    auto v = cj::loads(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Loads)->Unit(benchmark::kMillisecond);

// nlohmann's own dump as a yardstick (not the same text).
void BM_NlohmannDump(benchmark::State& state) {
  const auto& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = doc.dump();
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
