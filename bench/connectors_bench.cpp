// The exchange connectors on large accounts: a whole Coinbase sweep of 200,000 fills over 2,000
// pages of the local fake (every token signed and verified, the pauses recorded instead of slept),
// and the Binance fill mapper over 1,000,000 fills. peak_rss_mb is the process's maximum resident
// set so far: run one benchmark per process (--benchmark_filter) to read a sweep's own peak.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/connectors/binance.hpp"
#include "app/connectors/coinbase.hpp"
#include "bench_support.hpp"
#include "fakes/fake_coinbase.hpp"
#include "fakes/recording_clock.hpp"

namespace {

using app::connectors::Json;

void BM_CoinbaseSweep200kFills(benchmark::State& state) {
  // The key as the CDP key file gives it: the base64 Ed25519 secret.
  std::string seed(32, '\x2a');
  const std::string seed_b64 = "KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio=";
  qvtest::RecordingClock clock(1'704'164'645.0);
  qvtest::FakeCoinbase fake("organizations/o/apiKeys/k", qvtest::ed25519_public_pem(seed));
  fake.accounts = {Json{{"currency", "BTC"}, {"available_balance", {{"value", "1"}}}}};
  fake.generated_fills = 200'000;
  fake.generate_fill_text = [](std::size_t i) {
    const std::string id = std::to_string(i);
    return R"({"entry_id": "e)" + id + R"(", "trade_id": ")" + id +
           R"(", "product_id": "BTC-EUR", "trade_time": "2024-01-01T00:00:00.123456Z", "trade_type": "FILL", "side": ")" +
           (i % 2 ? "BUY" : "SELL") +
           R"(", "price": "41234.56", "size": "0.00123", "commission": "0.05", "size_in_quote": false})";
  };
  const app::connectors::Creds creds{{"apiKeyName", "organizations/o/apiKeys/k"}, {"privateKey", seed_b64}};
  const app::connectors::coinbase::CoinbaseConnector conn;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto result = conn.fetch(creds, std::nullopt);
    rows = result.activities.size();
    benchmark::DoNotOptimize(result.cursor);
  }
  if (rows != 200'000) state.SkipWithError("the sweep did not read every fill");
  state.counters["fills"] = static_cast<double>(rows);
  state.counters["pages"] = static_cast<double>(fake.requests_to(app::connectors::coinbase::_FILLS).size()) /
                            static_cast<double>(state.iterations());
  state.counters["peak_rss_mb"] = qvbench::peak_rss_mb();
}
BENCHMARK(BM_CoinbaseSweep200kFills)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BinanceFill1M(benchmark::State& state) {
  std::vector<Json> fills;
  fills.reserve(1000);
  for (int i = 0; i < 1000; ++i)
    fills.push_back(Json{{"symbol", "BTCUSDT"}, {"id", 28457 + i}, {"orderId", 100000 + i / 3}, {"price", "61234.12"},
                         {"qty", "0.00150000"}, {"quoteQty", "91.85118"}, {"commission", i % 2 ? "0.0000015" : "0"},
                         {"commissionAsset", "BTC"}, {"time", 1709631296123LL + i}, {"isBuyer", i % 2 == 0},
                         {"isMaker", false}, {"isBestMatch", true}});
  std::size_t rows = 0;
  for (auto _ : state) {
    for (int round = 0; round < 1000; ++round)
      for (const auto& f : fills) rows += app::connectors::binance::_fill("BTCUSDT", "BTC", "USDT", f).size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1'000'000);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BinanceFill1M)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
