// The IBKR Flex statement reader on a generated statement of 100,000 execution rows (fills of a
// few dozen instruments, one in fifty a cancellation without origTradeID, one in twenty a currency
// conversion) with cash transactions, positions and the cash report, parsed from its text each
// time; and the Kraken ledger pairing of 20,000 entries (10,000 trades of two legs each). Run one
// benchmark per process (--benchmark_filter) to read a parse's own peak_rss_mb.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/connectors/ibkr_flex.hpp"
#include "app/connectors/kraken.hpp"
#include "bench_support.hpp"

namespace {

using app::connectors::Json;

std::string flex_statement(int trades) {
  std::string xml;
  xml.reserve(static_cast<std::size_t>(trades) * 420 + 4096);
  xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FlexQueryResponse queryName=\"bench\" type=\"AF\">\n"
         "<FlexStatements count=\"1\">\n<FlexStatement accountId=\"U1234567\" fromDate=\"20230101\" "
         "toDate=\"20231231\">\n<Trades>\n";
  char row[640];
  for (int i = 0; i < trades; ++i) {
    const int day = 1 + i % 28, month = 1 + (i / 28) % 12;
    const int sym = i % 40;
    if (i % 20 == 7) {
      std::snprintf(row, sizeof row,
                    "<Trade levelOfDetail=\"EXECUTION\" assetCategory=\"CASH\" symbol=\"EUR.USD\" conid=\"12087792\" "
                    "tradeID=\"%d\" dateTime=\"2023%02d%02d;10%02d%02d\" buySell=\"BUY\" quantity=\"1000\" "
                    "tradePrice=\"1.0855\" proceeds=\"-1085.5\" currency=\"USD\" ibCommission=\"-2\" "
                    "ibCommissionCurrency=\"USD\"/>\n",
                    900000 + i, month, day, i % 60, (i / 60) % 60);
    } else if (i % 50 == 49) {
      // Cancels the previous plain fill of the same instrument, quantity and price.
      std::snprintf(row, sizeof row,
                    "<Trade levelOfDetail=\"EXECUTION\" assetCategory=\"STK\" symbol=\"SYM%d\" conid=\"%d\" "
                    "isin=\"US00000000%02d\" tradeID=\"%d\" transactionType=\"TradeCancel\" "
                    "dateTime=\"2023%02d%02d;11%02d%02d\" buySell=\"BUY (Ca.)\" quantity=\"-%d\" tradePrice=\"%d.25\" "
                    "proceeds=\"1\" currency=\"USD\" ibCommission=\"0\"/>\n",
                    (i - 40) % 40, 1000 + (i - 40) % 40, (i - 40) % 40, 900000 + i, month, day, i % 60,
                    (i / 60) % 60, 1 + ((i - 40) % 40) % 7, 10 + (i - 40) % 40);
    } else {
      std::snprintf(row, sizeof row,
                    "<Trade levelOfDetail=\"EXECUTION\" assetCategory=\"STK\" symbol=\"SYM%d\" conid=\"%d\" "
                    "isin=\"US00000000%02d\" tradeID=\"%d\" ibExecID=\"0000e%d.01.01\" "
                    "dateTime=\"2023%02d%02d;09%02d%02d\" buySell=\"%s\" quantity=\"%s%d\" tradePrice=\"%d.25\" "
                    "proceeds=\"-1,234.5\" currency=\"USD\" ibCommission=\"-1.05\" ibCommissionCurrency=\"USD\"/>\n",
                    sym, 1000 + sym, sym, 900000 + i, i, month, day, i % 60, (i / 60) % 60, i % 3 ? "BUY" : "SELL",
                    i % 3 ? "" : "-", 1 + sym % 7, 10 + sym);
    }
    xml += row;
  }
  xml += "</Trades>\n<CashTransactions>\n";
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(row, sizeof row,
                  "<CashTransaction type=\"Dividends\" isin=\"US00000000%02d\" symbol=\"SYM%d\" dateTime=\"2023%02d15\" "
                  "amount=\"%d.5\" currency=\"USD\" description=\"Cash Dividend\"/>\n",
                  i % 40, i % 40, 1 + i % 12, i % 97);
    xml += row;
  }
  xml += "</CashTransactions>\n<OpenPositions>\n";
  for (int i = 0; i < 40; ++i) {
    std::snprintf(row, sizeof row,
                  "<OpenPosition levelOfDetail=\"SUMMARY\" assetCategory=\"STK\" isin=\"US00000000%02d\" "
                  "symbol=\"SYM%d\" position=\"%d\" costBasisPrice=\"%d.5\" currency=\"USD\"/>\n",
                  i, i, 10 + i, 20 + i);
    xml += row;
  }
  xml += "</OpenPositions>\n<CashReport>\n<CashReportCurrency currency=\"BASE_SUMMARY\" endingCash=\"1\"/>\n"
         "<CashReportCurrency currency=\"USD\" endingCash=\"12345.67\"/>\n</CashReport>\n</FlexStatement>\n"
         "</FlexStatements>\n</FlexQueryResponse>\n";
  return xml;
}

void BM_FlexParse100kTrades(benchmark::State& state) {
  const std::string body = flex_statement(100'000);
  const app::connectors::ibkr_flex::IbkrFlexConnector conn;
  std::size_t rows = 0;
  for (auto _ : state) {
    pugi::xml_document doc;
    const auto root = app::connectors::ibkr_flex::_root(body, doc);
    const auto result = conn._parse(root);
    rows = result.activities.size();
    benchmark::DoNotOptimize(result.positions);
  }
  if (rows < 90'000) state.SkipWithError("the statement was not read");
  state.counters["activities"] = static_cast<double>(rows);
  state.counters["statement_mb"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  state.counters["peak_rss_mb"] = qvbench::peak_rss_mb();
}
BENCHMARK(BM_FlexParse100kTrades)->Unit(benchmark::kMillisecond);

void BM_KrakenPair20kEntries(benchmark::State& state) {
  // 10,000 trades: each a crypto leg and a EUR leg sharing a refid, newest first as Kraken pages.
  std::vector<std::pair<std::string, Json>> entries;
  entries.reserve(20'000);
  const char* assets[] = {"XXBT", "XETH", "DOT", "SOL", "USDC"};
  for (int i = 10'000; i-- > 0;) {
    const std::string ref = "TRF" + std::to_string(100000 + i);
    const double t = 1'700'000'000.0 + i * 37.5;
    entries.emplace_back("L" + std::to_string(2 * i),
                         Json{{"refid", ref}, {"time", t}, {"type", "trade"}, {"subtype", ""}, {"aclass", "currency"},
                              {"asset", assets[i % 5]}, {"amount", i % 2 ? "0.0125000000" : "-0.0125000000"},
                              {"fee", "0.0000000000"}, {"balance", "1.0"}});
    entries.emplace_back("L" + std::to_string(2 * i + 1),
                         Json{{"refid", ref}, {"time", t}, {"type", "trade"}, {"subtype", ""}, {"aclass", "currency"},
                              {"asset", "ZEUR"}, {"amount", i % 2 ? "-512.3400" : "512.3400"}, {"fee", "1.2300"},
                              {"balance", "100.0"}});
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto paired = app::connectors::kraken::_pair(entries);
    rows = paired.activities.size();
    benchmark::DoNotOptimize(paired.latest);
  }
  if (rows != 20'000) state.SkipWithError("the ledger was not paired");
  state.counters["entries"] = static_cast<double>(rows);
  state.counters["peak_rss_mb"] = qvbench::peak_rss_mb();
}
BENCHMARK(BM_KrakenPair20kEntries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
