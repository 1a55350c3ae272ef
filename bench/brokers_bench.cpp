// Throughput and peak memory of the broker statement readers on generated 100,000-row files, and
// of the DEGIRO statement reader (the slowest: free-text order descriptions, continuation rows and
// wide-row repair) on hostile files at two sizes, to show the time per byte stays flat.
// Peak memory is the process's maximum resident set so far (getrusage), reported after each run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <random>
#include <string>

#include "app/parsers/degiro.hpp"
#include "app/parsers/ibkr.hpp"
#include "app/parsers/revolut.hpp"
#include "app/parsers/trading212.hpp"
#include "app/parsers/xtb.hpp"

#include "bench_support.hpp"

namespace {

constexpr int ROWS = 100000;

std::string day(int i, const char* layout) {
  char buf[40];
  const int d = 1 + (i / 300) % 28, m = 1 + (i / 9000) % 12;
  std::snprintf(buf, sizeof buf, layout, d, m);
  return buf;
}

std::string degiro_statement_text() {
  std::mt19937 rng(1);
  std::string s = "Datum,Tijd,Valutadatum,Product,ISIN,Omschrijving,FX,Mutatie,,Saldo,,Order Id\n";
  const char* descs[] = {"Koop %d @ %d,%02d EUR", "Verkoop %d @ %d,%02d USD", "Dividend", "Dividendbelasting",
                         "DEGIRO Transactiekosten en/of kosten van derden", "Valuta Creditering"};
  for (int i = 0; i < ROWS; ++i) {
    const std::string d = day(i, "%02d-%02d-2024");
    char desc[96];
    std::snprintf(desc, sizeof desc, descs[rng() % 6], 1 + int(rng() % 500), 1 + int(rng() % 900), int(rng() % 100));
    s += d + ",09:00," + d + ",ACME NV,NL000000000" + std::to_string(rng() % 10) + ",\"" + desc + "\",,EUR,\"-" +
         std::to_string(rng() % 10000) + "," + std::to_string(10 + rng() % 90) + "\",EUR,\"1000,00\",ord" +
         std::to_string(i) + "\n";
  }
  return s;
}

std::string degiro_blotter_text() {
  std::mt19937 rng(2);
  std::string s = "Datum,Tijd,Product,ISIN,Beurs,Venue,Aantal,Koers,,Lokaal,,Waarde,,Kosten,,Totaal,Order ID\n";
  for (int i = 0; i < ROWS; ++i)
    s += day(i, "%02d-%02d-2024") + ",09:00,ACME,NL0000000001,EAM,XAMS," + std::to_string(1 + rng() % 100) +
         ",\"12,34\",EUR,\"-123,40\",EUR,\"-123,40\",EUR,\"-2,00\",,\"-125,40\",o" + std::to_string(i) + "\n";
  return s;
}

std::string xtb_text() {
  std::mt19937 rng(3);
  std::string s = "ID;Type;Time;Symbol;Comment;Amount\n";
  for (int i = 0; i < ROWS; ++i) {
    const int q = 1 + rng() % 100;
    s += std::to_string(i) + (i % 3 ? ";Stocks/ETF purchase;" : ";Dividend;") + day(i, "%02d.%02d.2024 10:00:00") +
         ";AAPL.US;" + (i % 3 ? "OPEN BUY " + std::to_string(q) + " @ 170.50" : std::string("AAPL.US USD 0.2400/ SHR")) +
         ";-" + std::to_string(q * 170) + ",5\n";
  }
  return s;
}

std::string revolut_text() {
  std::mt19937 rng(4);
  std::string s = "Date,Ticker,Type,Quantity,Price per share,Total Amount,Currency,FX Rate\n";
  for (int i = 0; i < ROWS; ++i)
    s += day(i, "2024-%2$02d-%1$02dT14:22:01.123Z") + ",AAPL,BUY - MARKET," + std::to_string(1 + rng() % 50) +
         ",USD 170.50,\"USD 1,234.56\",USD,1.08\n";
  return s;
}

std::string trading212_text() {
  std::mt19937 rng(5);
  std::string s = "Action,Time,ISIN,Ticker,Name,No. of shares,Price / share,Currency (Price / share),Exchange rate,"
                  "Result,Total,Currency (Total),Withholding tax,Currency (Withholding tax),Currency conversion fee,"
                  "Currency (Currency conversion fee),ID\n";
  for (int i = 0; i < ROWS; ++i)
    s += std::string(i % 2 ? "Market buy," : "Dividend (Ordinary),") + day(i, "2024-%2$02d-%1$02d 10:00:00") +
         ",US0378331005,AAPL,Apple," + std::to_string(rng() % 100) + ".5,170.5,USD,1.08,,21.05,EUR,0.1,USD,0.05,EUR,E" +
         std::to_string(i) + "\n";
  return s;
}

std::string ibkr_text() {
  std::mt19937 rng(6);
  std::string s = "AssetClass,Symbol,Description,ISIN,TradeDate,Buy/Sell,Quantity,TradePrice,IBCommission,"
                  "IBCommissionCurrency,CurrencyPrimary,LevelOfDetail\n";
  for (int i = 0; i < ROWS / 2; ++i)
    s += "STK,AAPL,APPLE INC,US0378331005," + day(i, "2024%2$02d%1$02d;101500") + ",BUY," +
         std::to_string(1 + rng() % 100) + ",\"1,170.5\",-1,USD,USD,EXECUTION\n";
  s += "Type,Date/Time,Amount,CurrencyPrimary,ISIN,Symbol,Description,LevelOfDetail\n";
  for (int i = 0; i < ROWS / 2; ++i)
    s += "Dividends," + day(i, "2024-%2$02d-%1$02d") +
         ",2.4,USD,US0378331005,AAPL,AAPL(US0378331005) Cash Dividend USD 0.24 per Share,DETAIL\n";
  return s;
}

// Hostile statements, `n` units each. Heads: descriptions packed with order verbs whose "@"
// carries no price. Continuations: lines that grow row by row past the cell limit. Wide: rows
// of hundreds of cells full of currency-like cells for the repair to sort out.
std::string degiro_heads(int n) {
  std::string desc;
  while (desc.size() < 4000) desc += "Koop 1 Verkoop 2 2 2 @ x ";
  std::string s = "Datum,Tijd,Valutadatum,Product,ISIN,Omschrijving,FX,Mutatie,,Saldo,,Order Id\n";
  for (int i = 0; i < n; ++i) s += "01-01-2024,,,P,NL1,\"" + desc + "\",,EUR,1,EUR,,\n";
  return s;
}

std::string degiro_continuations(int n) {
  std::string s = "Datum,Tijd,Valutadatum,Product,ISIN,Omschrijving,FX,Mutatie,,Saldo,,Order Id\n";
  for (int i = 0; i < n; ++i) {
    s += "01-01-2024,,,P,NL1,Koop 1 @ 1 EUR,,EUR,1,EUR,,\n";
    for (int k = 0; k < 500; ++k) s += ",,,,,\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9,,,,,,\n";
  }
  return s;
}

std::string degiro_wide(int n) {
  std::string row = "01-01-2024,,,P,NL1";
  for (int k = 0; k < 500; ++k) row += ",EUR,1";
  row += ",o\n";
  std::string s = "Datum,Tijd,Valutadatum,Product,ISIN,Omschrijving,FX,Mutatie,,Saldo,,Order Id\n";
  for (int i = 0; i < n; ++i) s += row;
  return s;
}

using qvbench::peak_rss_mb;

template <class Parse>
void run(benchmark::State& state, const std::string& text, std::int64_t rows, Parse parse) {
  std::size_t records = 0;
  for (auto _ : state) {
    auto out = parse(text);
    records = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * rows);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["records"] = static_cast<double>(records);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

auto degiro = [](const std::string& t) { return app::parsers::parse_degiro(t, "bench"); };

void BM_DegiroStatement(benchmark::State& state) {
  static const std::string text = degiro_statement_text();
  run(state, text, ROWS, degiro);
}
void BM_DegiroBlotter(benchmark::State& state) {
  static const std::string text = degiro_blotter_text();
  run(state, text, ROWS, degiro);
}
void BM_Xtb(benchmark::State& state) {
  static const std::string text = xtb_text();
  run(state, text, ROWS, [](const std::string& t) { return app::parsers::parse_xtb(t, "bench"); });
}
void BM_Revolut(benchmark::State& state) {
  static const std::string text = revolut_text();
  run(state, text, ROWS, [](const std::string& t) { return app::parsers::parse_revolut(t, "bench"); });
}
void BM_Trading212(benchmark::State& state) {
  static const std::string text = trading212_text();
  run(state, text, ROWS, [](const std::string& t) { return app::parsers::parse_trading212(t, "bench"); });
}
void BM_Ibkr(benchmark::State& state) {
  static const std::string text = ibkr_text();
  run(state, text, ROWS, [](const std::string& t) { return app::parsers::parse_ibkr(t, "bench"); });
}

// Hostile files may be refused; the time to get there is what counts.
auto degiro_or_refusal = [](const std::string& t) {
  try {
    return app::parsers::parse_degiro(t, "bench");
  } catch (const std::invalid_argument&) {
    return std::vector<app::parsers::Transaction>{};
  }
};
void BM_DegiroHostileHeads(benchmark::State& state) {
  const std::string text = degiro_heads(static_cast<int>(state.range(0)));
  run(state, text, state.range(0), degiro_or_refusal);
}
void BM_DegiroHostileContinuations(benchmark::State& state) {
  const std::string text = degiro_continuations(static_cast<int>(state.range(0)));
  run(state, text, state.range(0) * 501, degiro_or_refusal);
}
void BM_DegiroHostileWideRows(benchmark::State& state) {
  const std::string text = degiro_wide(static_cast<int>(state.range(0)));
  run(state, text, state.range(0), degiro_or_refusal);
}

BENCHMARK(BM_DegiroStatement)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DegiroBlotter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xtb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Revolut)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trading212)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ibkr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DegiroHostileHeads)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DegiroHostileContinuations)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DegiroHostileWideRows)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
