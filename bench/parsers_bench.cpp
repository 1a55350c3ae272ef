// Throughput and peak memory of the crypto statement readers on generated 100,000-row statements,
// and of the account-statement reader on an adversarial 8 MB statement whose rows all share one
// time and each move another coin (one group, one order, as many coins as rows).
// Peak memory is the process's maximum resident set so far (getrusage), reported after each run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "app/parsers/binance_statement.hpp"
#include "app/parsers/binance_trades.hpp"
#include "app/parsers/kraken.hpp"
#include "app/parsers/trezor.hpp"

#include "bench_support.hpp"

namespace {

constexpr int ROWS = 100000;
const char* COINS[] = {"BTC", "ETH", "SOL", "ADA", "DOT", "BNB", "XRP", "LINK"};

std::string day_time(int i) {
  // Spread the rows over a year, a few seconds apart within each day.
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-%02d-%02d %02d:%02d:%02d", 1 + (i / 9000) % 12, 1 + (i / 300) % 28,
                (i / 60) % 24, (i / 3) % 60, (i * 7) % 60);
  return buf;
}

std::string binance_statement_text() {
  std::mt19937 rng(1);
  std::string s = "User_ID,UTC_Time,Time,Account,Operation,Coin,Change,Remark\n";
  for (int i = 0; i < ROWS; i += 4) {
    const std::string t = day_time(i);
    const char* coin = COINS[rng() % 8];
    const double qty = 0.001 * (1 + rng() % 1000);
    s += "1,," + t + ",Spot,Buy," + coin + "," + std::to_string(qty) + ",\n";
    s += "1,," + t + ",Spot,Buy,USDT,-" + std::to_string(qty * 20000) + ",\n";
    s += "1,," + t + ",Spot,Fee,BNB,-0.0001,\n";
    s += "1,," + t + ",Spot,Simple Earn Flexible Interest,DOT,0.01,\n";
  }
  return s;
}

// One time stamp, every row a distinct coin, alternating sides: about 8 MB.
std::string binance_statement_one_second_text(std::size_t bytes) {
  std::string s = "User_ID,Time,Account,Operation,Coin,Change,Remark\n";
  for (int i = 0; s.size() < bytes; ++i)
    s += "1,2024-03-05 10:00:00,Spot,Buy,C" + std::to_string(i) + (i % 2 ? ",-" : ",") +
         std::to_string(1 + i % 997) + ".5,\n";
  return s;
}

std::string binance_trades_text() {
  std::mt19937 rng(2);
  std::string s = "Date(UTC),Pair,Side,Price,Executed,Amount,Fee,Time\n";
  for (int i = 0; i < ROWS; ++i) {
    const char* coin = COINS[rng() % 8];
    const int q = 1 + rng() % 1000;
    s += std::string(",") + coin + "USDT," + (rng() % 2 ? "BUY" : "SELL") + ",\"20,000\"," + std::to_string(q) +
         "." + std::to_string(rng() % 100) + coin + "," + std::to_string(q * 20) + " USDT,0.001BNB," +
         day_time(i) + "\n";
  }
  return s;
}

std::string trezor_text() {
  std::mt19937 rng(3);
  std::string s = "Timestamp;Date;Time;Type;Transaction ID;Fee;Fee unit;Address;Label;Amount;Amount unit;Fiat (EUR);Other\n";
  const char* types[] = {"RECV", "SENT", "SELF"};
  for (int i = 0; i < ROWS; ++i) {
    s += std::to_string(1704067200 + i * 300) + ";;;" + types[rng() % 3] + ";tx" + std::to_string(i) +
         ";0,0001;;addr;;" + std::to_string(rng() % 100) + ",5;" + COINS[rng() % 8] + ";;\n";
  }
  return s;
}

std::string kraken_text() {
  std::mt19937 rng(4);
  std::string s = "\"txid\",\"refid\",\"time\",\"type\",\"subtype\",\"aclass\",\"subclass\",\"asset\",\"wallet\",\"amount\",\"fee\",\"balance\"\n";
  for (int i = 0; i < ROWS; i += 2) {
    const std::string t = day_time(i);
    const std::string ref = "R" + std::to_string(i);
    const int q = 1 + rng() % 1000;
    s += "\"L" + std::to_string(i) + "\",\"" + ref + "\",\"" + t + "\",\"trade\",\"\",\"currency\",\"fiat\",\"ZEUR\",\"spot\",\"-" +
         std::to_string(q * 30) + "\",\"0.5\",\"0\"\n";
    s += "\"L" + std::to_string(i + 1) + "\",\"" + ref + "\",\"" + t + "\",\"trade\",\"\",\"currency\",\"crypto\",\"" +
         COINS[rng() % 8] + "\",\"spot\",\"" + std::to_string(q) + "\",\"0\",\"1\"\n";
  }
  return s;
}

using qvbench::peak_rss_mb;

template <auto Parse>
void run(benchmark::State& state, const std::string& text, std::size_t rows = ROWS) {
  std::size_t records = 0;
  for (auto _ : state) {
    auto out = Parse(text, "bench");
    records = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rows));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["records"] = static_cast<double>(records);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_BinanceStatement(benchmark::State& state) {
  static const std::string text = binance_statement_text();
  run<&app::parsers::parse_binance_statement>(state, text);
}
void BM_BinanceStatementOneSecond(benchmark::State& state) {
  static const std::string text = binance_statement_one_second_text(8u << 20);
  static const auto rows = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n') - 1);
  run<&app::parsers::parse_binance_statement>(state, text, rows);
}
void BM_BinanceTrades(benchmark::State& state) {
  static const std::string text = binance_trades_text();
  run<&app::parsers::parse_binance>(state, text);
}
void BM_Trezor(benchmark::State& state) {
  static const std::string text = trezor_text();
  run<&app::parsers::parse_trezor>(state, text);
}
void BM_Kraken(benchmark::State& state) {
  static const std::string text = kraken_text();
  run<&app::parsers::parse_kraken>(state, text);
}

BENCHMARK(BM_Kraken)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trezor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinanceTrades)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinanceStatement)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinanceStatementOneSecond)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
