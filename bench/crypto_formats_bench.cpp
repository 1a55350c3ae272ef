// The crypto exchange and tracker readers on generated statements of 100,000 rows each, through
// the registry's parse (long-row count included), and on hostile files of the same readers:
// cells just under the long-cell cap built to make the cell readers and patterns work hardest
// (number cells of separators, notes that almost match a conversion, month words thousands of
// letters long, code cells full of brackets, every swap leg on one timestamp). rows/s is the
// generated rows read per second; peak_rss_mb is the process's maximum resident set so far, so
// run one benchmark per process (--benchmark_filter) to read a reader's own peak.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

#include "app/formats/catalogue.hpp"

#include "bench_support.hpp"

namespace {

constexpr int ROWS = 100000;
const char* COINS[] = {"BTC", "ETH", "SOL", "ADA", "DOT", "XRP", "LINK", "AVAX"};

using qvbench::peak_rss_mb;

std::string day(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "2024-%02d-%02d", 1 + (i / 9000) % 12, 1 + (i / 300) % 28);
  return b;
}

std::string bitvavo() {
  std::string s = "Timezone,Date,Time,Type,Currency,Amount,Quote Currency,Quote Price,Received / Paid Currency,"
                  "Received / Paid Amount,Fee currency,Fee amount,Status,Transaction ID\n";
  for (int i = 0; i < ROWS; ++i) {
    s += "Europe/Amsterdam," + day(i) + ",10:" + std::to_string(10 + i % 50) + ":00,";
    s += i % 3 == 0 ? "sell," : "buy,";
    s += COINS[i % 8];
    s += ",0.01,EUR,30000,EUR,300,EUR,0.5,Completed,t" + std::to_string(i) + "\n";
  }
  return s;
}

std::string coinbase() {
  std::string s = "ID,Timestamp,Transaction Type,Asset,Quantity Transacted,Price Currency,Price at Transaction,"
                  "Subtotal,Total (inclusive of fees and/or spread),Fees and/or Spread,Notes\n";
  for (int i = 0; i < ROWS; ++i) {
    s += "id" + std::to_string(i) + "," + day(i) + " 10:00:00 UTC,";
    if (i % 4 == 3) {
      s += "Convert,BTC,0.001,EUR,\"\xE2\x82\xAC" "30,000.00\",\xE2\x82\xAC" "30.00,\xE2\x82\xAC" "30.00,"
           "\xE2\x82\xAC" "0.10,Converted 0.001 BTC to 0.015 ETH\n";
    } else {
      s += i % 4 == 2 ? "Sell," : "Buy,";
      s += COINS[i % 8];
      s += ",0.01,EUR,\"\xE2\x82\xAC" "30,000.00\",\xE2\x82\xAC" "300.00,\xE2\x82\xAC" "304.50,\xE2\x82\xAC" "4.50,\n";
    }
  }
  return s;
}

std::string cointracking() {
  std::string s = "\"Type\",\"Buy\",\"Cur.\",\"Sell\",\"Cur.\",\"Fee\",\"Cur.\",\"Exchange\",\"Date\"\n";
  for (int i = 0; i < ROWS; ++i) {
    s += i % 5 == 4 ? "\"Staking\",\"0.01\",\"ETH\",\"\",\"\"," : "\"Trade\",\"0.5\",\"BTC\",\"10000\",\"EUR\",";
    s += "\"1,5\",\"EUR\",\"Kraken\",\"" + day(i) + " 10:15:00\"\n";
  }
  return s;
}

std::string cryptocom() {
  std::string s = "Timestamp (UTC),Transaction Description,Currency,Amount,To Currency,To Amount,Native Currency,"
                  "Native Amount,Transaction Kind,Transaction Hash\n";
  for (int i = 0; i < ROWS; i += 2) {
    const std::string ts = day(i) + " 10:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 47);
    s += ts + ",swap,USDT,-100,,,EUR,92,crypto_wallet_swap_debited,\n";
    s += ts + ",swap," + COINS[i % 8] + ",0.5,,,EUR,92,crypto_wallet_swap_credited,\n";
  }
  return s;
}

std::string delta() {
  std::string s = "Date,Way,Base amount,Base currency (name),Base type,Quote amount,Quote currency,Exchange,"
                  "Sent/Received from,Sent to,Fee amount,Fee currency (name),Broker,Notes\n";
  for (int i = 0; i < ROWS; ++i) {
    s += day(i) + "T10:00:00Z," + (i % 3 == 0 ? "SELL" : "BUY") + ",\"0,5\"," + COINS[i % 8] +
         " (Coin),CRYPTO,\"1,234.50\",EUR,Kraken,,,5,EUR,,\n";
  }
  return s;
}

std::string relai() {
  std::string s = "Date,Transaction Type,Currency Pair,Fiat Currency,BTC Amount,Fiat Amount (excl. fees),BTC Price,"
                  "Fee,Fee Currency,Operation ID,Transaction ID\n";
  for (int i = 0; i < ROWS; ++i)
    s += day(i) + "T14:23:17Z," + (i % 4 == 0 ? "Sell" : "Recurring Buy") +
         ",BTC/EUR,EUR,0.0015,84.50,56333.33,1.50,EUR,A" + std::to_string(i) + ",\n";
  return s;
}

std::string revolut() {
  std::string s = "Symbol,Type,Quantity,Price,Value,Fees,Date\n";
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < ROWS; ++i) {
    s += COINS[i % 8];
    s += i % 3 == 0 ? ",Sell" : ",Buy";
    s += ",0.5,\"\xE2\x82\xAC" "8,000.00\",\"\xE2\x82\xAC" "4,000.00\",\xE2\x82\xAC" "10.00,\"";
    s += months[(i / 9000) % 12];
    s += " " + std::to_string(1 + (i / 300) % 28) + ", 2020, 10:10:57 PM\"\n";
  }
  return s;
}

// --- hostile files: 2,000 rows whose cells sit just under the long-cell cap -----------------------

constexpr int HOSTILE_ROWS = 2000;
constexpr std::size_t NEAR_CAP = 4000;

std::string repeat(const std::string& unit, std::size_t length) {
  std::string s;
  while (s.size() + unit.size() <= length) s += unit;
  return s;
}

std::string hostile_coinbase() {
  // Notes that almost say what a conversion received, and money cells of separators only.
  const std::string note = repeat("Converted 1 BTC to 1 ", NEAR_CAP);
  const std::string commas = repeat("1,", NEAR_CAP) + "1";
  std::string s = "Timestamp,Transaction Type,Asset,Quantity Transacted,Total (inclusive of fees and/or spread),"
                  "Notes\n";
  for (int i = 0; i < HOSTILE_ROWS; ++i) s += day(i) + ",Convert,BTC,\"" + commas + "\",\"" + commas + "\"," + note + "\n";
  return s;
}

std::string hostile_cryptocom() {
  // Every swap leg on one timestamp: nothing pairs, every row is single-sided.
  std::string s = "Timestamp (UTC),Currency,Amount,Transaction Kind,Transaction Description\n";
  const std::string desc = repeat("rewar", NEAR_CAP);
  for (int i = 0; i < ROWS; ++i)
    s += std::string("2024-01-01 10:00:00,BTC,") + (i % 2 ? "1" : "-1") + "," +
         (i % 2 ? "crypto_wallet_swap_credited," : "crypto_wallet_swap_debited,") + (i % 50 == 0 ? desc : "") + "\n";
  return s;
}

std::string hostile_revolut() {
  // A month word thousands of letters long, and money cells of letters and symbols.
  const std::string month = repeat("Septemberr", NEAR_CAP - 10) + " 5, 2020";
  const std::string money = repeat("\xE2\x82\xAC" "a", NEAR_CAP);
  std::string s = "Symbol,Type,Quantity,Price,Value,Fees,Date\n";
  for (int i = 0; i < HOSTILE_ROWS; ++i) s += "BTC,Buy,1," + money + "," + money + "," + money + "," + month + "\n";
  return s;
}

std::string hostile_delta() {
  // Code cells of brackets and number cells of commas.
  const std::string code = "X" + repeat("((", NEAR_CAP) + ")";
  const std::string commas = repeat("1,111", NEAR_CAP);
  std::string s = "Date,Way,Base amount,Base currency (name),Base type,Quote amount,Quote currency\n";
  for (int i = 0; i < HOSTILE_ROWS; ++i)
    s += day(i) + ",BUY,\"" + commas + "\",\"" + code + "\",CRYPTO,\"" + commas + "\",\"" + code + "\"\n";
  return s;
}

void run(benchmark::State& state, const char* kind, const std::string& text, int rows) {
  app::formats::register_all();
  const auto parse = app::formats::parser_for(kind);
  const auto [records, refused] =
      qvbench::parse_loop(state, text, [&](const std::string& t) { return parse(t, "bench", {}).size(); });
  state.counters["rows/s"] = qvbench::rows_rate(state, rows);
  state.counters["records"] = static_cast<double>(records);
  state.counters["refused"] = refused > 0 ? 1.0 : 0.0;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

#define READER(Name, kind, make, rows)             \
  void Name(benchmark::State& state) {             \
    static const std::string text = make();        \
    run(state, kind, text, rows);                  \
  }                                                \
  BENCHMARK(Name)->Unit(benchmark::kMillisecond);

READER(BM_Bitvavo100k, "bitvavo", bitvavo, ROWS)
READER(BM_Coinbase100k, "coinbase", coinbase, ROWS)
READER(BM_CoinTracking100k, "cointracking", cointracking, ROWS)
READER(BM_CryptoCom100k, "cryptocom", cryptocom, ROWS)
READER(BM_Delta100k, "delta", delta, ROWS)
READER(BM_Relai100k, "relai", relai, ROWS)
READER(BM_RevolutCrypto100k, "revolut-crypto", revolut, ROWS)
READER(BM_CoinbaseHostile, "coinbase", hostile_coinbase, HOSTILE_ROWS)
READER(BM_CryptoComHostile, "cryptocom", hostile_cryptocom, ROWS)
READER(BM_RevolutCryptoHostile, "revolut-crypto", hostile_revolut, HOSTILE_ROWS)
READER(BM_DeltaHostile, "delta", hostile_delta, HOSTILE_ROWS)

}  // namespace

BENCHMARK_MAIN();
