// Throughput and peak memory of the IBKR Activity Statement reader: a generated 100,000-row
// statement of every section it reads, and hostile statements at two sizes each (one symbol listed
// under thousands of ISINs with thousands of identifier switches; a header line before every data
// line; cells just under and over the cell limit), to show the time per row stays flat.
// peak_rss_mb is the process's maximum resident set so far: run one benchmark per process
// (--benchmark_filter) to read a statement's own peak.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "app/formats/ibkr_statement.hpp"
#include "app/parsers/common.hpp"

namespace {

namespace ib = app::formats::ibkr_statement;

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

std::string day(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "2024-%02d-%02d", 1 + (i / 2800) % 12, 1 + (i / 100) % 28);
  return buf;
}

std::string isin_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "US%010d", i);
  return buf;
}

constexpr const char* HEAD = "Statement,Header,Field Name,Field Value\nStatement,Data,Title,Activity Statement\n"
                             "Account Information,Header,Field Name,Field Value\n"
                             "Account Information,Data,Account,U1111111\n";

// Ten sections in equal shares: instruments, trades, conversions, corporate actions, transfers,
// dividends, taxes, fees, interest, deposits.
std::string statement(int rows) {
  const int share = rows / 10;
  std::string s = HEAD;
  s += "Financial Instrument Information,Header,Asset Category,Symbol,Description,Conid,Security ID,Listing Exch\n";
  for (int i = 0; i < share; ++i)
    s += "Financial Instrument Information,Data,Stocks,S" + std::to_string(i) + ",COMPANY " + std::to_string(i) +
         "," + std::to_string(i) + "," + isin_of(i) + ",NASDAQ\n";
  s += "Trades,Header,DataDiscriminator,Asset Category,Currency,Account,Symbol,Date/Time,Quantity,T. Price,Proceeds,"
       "Comm/Fee\n";
  for (int i = 0; i < share; ++i)
    s += "Trades,Data,Order,Stocks,USD,U1111111,S" + std::to_string(i) + ",\"" + day(i) + ", 10:00:00\"," +
         std::to_string(1 + i % 50) + ",12.5,-125,-1\n";
  for (int i = 0; i < share; ++i)
    s += "Trades,Data,Order,Forex,USD,U1111111,EUR.USD,\"" + day(i) + ", 10:00:00\",1000,1.1,-1100,-2\n";
  s += "Corporate Actions,Header,Asset Category,Currency,Account,Report Date,Date/Time,Description,Quantity,Proceeds\n";
  for (int i = 0; i < share; ++i)
    s += "Corporate Actions,Data,Stocks,USD,U1111111," + day(i) + ",," + "\"S" + std::to_string(i) + "(" +
         isin_of(i) + ") Split 2 for 1 (S" + std::to_string(i) + ", COMPANY, " + isin_of(i) + ")\",10,0\n";
  s += "Transfers,Header,Asset Category,Currency,Symbol,Date,Type,Direction,Xfer Company,Xfer Account,Qty,Market "
       "Value\n";
  for (int i = 0; i < share; ++i)
    s += "Transfers,Data,Stocks,USD,S" + std::to_string(i) + "," + day(i) + ",Internal,Out,--,U2222222,100,350.5\n";
  const char* cash[] = {"Dividends", "Withholding Tax", "Fees", "Interest", "Deposits & Withdrawals"};
  for (const char* section : cash) {
    s += std::string(section) + ",Header,Currency,Date,Description,Amount\n";
    for (int i = 0; i < share; ++i)
      s += std::string(section) + ",Data,USD," + day(i) + ",S" + std::to_string(i) + "(" + isin_of(i) +
           ") Cash Dividend USD 0.25 per Share to U2222222,12.5\n";
  }
  return s;
}

// One symbol listed under `n` ISINs, each ISIN switched to the next, and `n` trades of that symbol:
// every trade looks the symbol up among all its ISINs and all switches.
std::string switches(int n) {
  std::string s = HEAD;
  s += "Financial Instrument Information,Header,Symbol,Description,Security ID,Listing Exch\n";
  for (int i = 0; i < n; ++i) s += "Financial Instrument Information,Data,SYM,D,"  + isin_of(i) + ",NYSE\n";
  s += "Corporate Actions,Header,Asset Category,Currency,Report Date,Description,Quantity,Proceeds\n";
  for (int i = n - 1; i > 0; --i)
    s += "Corporate Actions,Data,Bonds,USD," + day(i) + ",\"SYM(" + isin_of(i - 1) + ") Change (SYM, D, " +
         isin_of(i) + ")\",1,0\n";
  s += "Trades,Header,Asset Category,Currency,Symbol,Date/Time,Quantity,T. Price\n";
  for (int i = 0; i < n; ++i) s += "Trades,Data,Stocks,USD,SYM," + day(i) + ",1,1\n";
  return s;
}

// A header line before every data line, so every row opens a block of its own.
std::string headers(int n) {
  std::string s = HEAD;
  for (int i = 0; i < n; ++i)
    s += "Interest,Header,Currency,Date,Description,Amount\nInterest,Data,EUR," + day(i) + ",x,1\n";
  return s;
}

// Long descriptions: half just under the cell limit, half over it (dropped and counted).
std::string long_cells(int n) {
  std::string s = HEAD;
  s += "Interest,Header,Currency,Date,Description,Amount\n";
  const std::string under(app::parsers::CELL_MAX - 1, 'x'), over(app::parsers::CELL_MAX + 1, 'x');
  for (int i = 0; i < n; ++i) s += "Interest,Data,EUR," + day(i) + ",\"" + (i % 2 ? over : under) + "\",1\n";
  return s;
}

void run(benchmark::State& state, const std::string& text, long rows) {
  ib::IbkrStatement format;
  std::size_t made = 0;
  for (auto _ : state) {
    auto txs = format.parse(text, "bench");
    made = txs.size();
    benchmark::DoNotOptimize(txs);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
  state.counters["records"] = static_cast<double>(made);
  state.counters["input_mb"] = static_cast<double>(text.size()) / 1048576.0;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_Statement100k(benchmark::State& state) { run(state, statement(100000), 100000); }
void BM_HostileSwitches(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  run(state, switches(n), 3L * n);
}
void BM_HostileHeaders(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  run(state, headers(n), 2L * n);
}
void BM_HostileLongCells(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  run(state, long_cells(n), n);
}

BENCHMARK(BM_Statement100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileSwitches)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileHeaders)->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileLongCells)->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
