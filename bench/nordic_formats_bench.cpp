// The four broker statement formats (Avanza, BUX, Rabobank, Saxo) on generated exports of 100,000
// rows, through detection and the registry's parse: rows per second of each, so the slowest
// reader shows. Then that reader, Saxo, on a hostile export of 10,000 rows: every cell near
// the 4,096-character cap and built to make its readers work hardest (long side words before a
// missing "@", numbers of thousands of separators, dates of thousands of hyphens, a new unknown
// type per row), all of which must still be read in linear time and refused. Peak memory is the
// process's maximum resident set so far (getrusage).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "app/compat/csv.hpp"
#include "app/formats/catalogue.hpp"

#include "bench_support.hpp"

namespace {

constexpr int ROWS = 100000;
// Hostile rows are 40 times the size of ordinary ones: fewer of them keep the file near 40 MB.
constexpr int HOSTILE_ROWS = 10000;

using qvbench::peak_rss_mb;

std::string day(int i, const char* layout) {
  char s[32];
  std::snprintf(s, sizeof s, layout, 1 + i % 28, 1 + (i / 28) % 12, 2020 + (i / 336) % 5);
  return s;
}

std::string avanza() {
  std::string s =
      "Datum;Konto;Typ av transaktion;V\xC3\xA4rdepapper/beskrivning;Antal;Kurs;Belopp;Transaktionsvaluta;"
      "Courtage (SEK);Valutakurs;Instrumentvaluta;ISIN;Resultat\n";
  const char* rows[] = {";ISK;K\xC3\xB6p;Apple Inc;4;12,00;\"-4 820,00\";SEK;2,00;10,00;USD;US0378331005;\n",
                        ";ISK;Utdelning;Apple Inc;4;0,24;9,60;SEK;;;USD;US0378331005;\n",
                        ";ISK;Ins\xC3\xA4ttning;;;;\"1 000,00\";SEK;;;;;\n"};
  for (int i = 0; i < ROWS; ++i) {
    char d[16];
    std::snprintf(d, sizeof d, "%04d-%02d-%02d", 2020 + (i / 336) % 5, 1 + (i / 28) % 12, 1 + i % 28);
    s += d;
    s += rows[i % 3];
  }
  return s;
}

std::string bux() {
  std::string s =
      "Transaction Time (CET),Transaction Category,Transaction Type,Transfer Type,Transaction Amount,"
      "Transaction Currency,Asset Id,Asset Name,Asset Quantity,Asset Price,Asset Currency,Currency Pair,"
      "Exchange Rate,Cash Balance Amount,Profit And Loss Amount,Profit And Loss Currency,Dividend Currency,"
      "Dividend Gross Amount,Dividend Net Amount,Dividend Tax Amount,Transaction Description\n";
  const char* rows[] = {" 14:22:10,Trades,BUY,,-20.00,EUR,US0378331005,Apple,2,10.5,USD,EURUSD,1.08,80.00,,,,,,,\n",
                        " 08:00:00,Dividends,DIVIDEND,,,EUR,NL0010273215,ASML,,,EUR,,,101.7,,,USD,1.5,1.2,-0.3,Div\n",
                        " 00:00:00,Fees,FEE,,, -2.50,EUR,,,,,,,,97.5,,,,,,\n"};
  for (int i = 0; i < ROWS; ++i) {
    char d[16];
    std::snprintf(d, sizeof d, "%04d-%02d-%02d", 2020 + (i / 336) % 5, 1 + (i / 28) % 12, 1 + i % 28);
    s += d;
    s += rows[i % 3];
  }
  return s;
}

std::string rabobank() {
  std::string s =
      "Portefeuille;Datum;Tijd;Type mutatie;Naam;ISIN code;Beurs;Volume;Koers;Valuta koers;Waarde;Bedrag;"
      "Valuta mutatie;Valuta kosten \xE2\x82\xAC;Valuta kosten\n";
  const char* rows[] = {";10:15;Koop;Apple Inc;US0378331005;NASDAQ;-10;170,50;USD;1.705,00;1.234,50;EUR;2,50;\n",
                        ";;Contant dividend;ASML;NL0010273215;;10;1,00;;10,00;8,50;EUR;;\n",
                        ";;Storting / opname;;;;;;;;-100,00;EUR;;\n"};
  for (int i = 0; i < ROWS; ++i) {
    s += "123456;";
    s += day(i, "%02d-%02d-%04d");
    s += rows[i % 3];
  }
  return s;
}

std::string saxo() {
  std::string s =
      "Trade Date,Value Date,Type,Event,Instrument,Instrument Symbol,Instrument ISIN,Instrument Currency,"
      "Exchange Description,Amount,Conversion Rate,Order ID,Client ID\n";
  const char* months[] = {"jan", "feb", "mrt", "apr", "mei", "jun", "jul", "aug", "sep", "okt", "nov", "dec"};
  const char* rows[] = {",,Transactie,Koop 10 @ 12.5 USD,Apple Inc.,AAPL:xnas,US0378331005,USD,NASDAQ,-125.00,0.92,1,C\n",
                        ",,Trade,\"Buy 1,000 @ 5\",ING,INGA:xams,NL0011821202,EUR,,\"-5,000.00\",,2,C\n",
                        ",,Cash Amount,Deposit,,,,EUR,,-100,,,\n"};
  for (int i = 0; i < ROWS; ++i) {
    char d[24];
    std::snprintf(d, sizeof d, "%02d-%s-%04d", 1 + i % 28, months[(i / 28) % 12], 2020 + (i / 336) % 5);
    s += d;
    s += rows[i % 3];
  }
  return s;
}

// Saxo rows whose cells come close to the 4,096-character cap, each reader's worst case.
std::string saxo_hostile() {
  std::string s =
      "Trade Date,Value Date,Type,Event,Instrument,Instrument Symbol,Instrument ISIN,Instrument Currency,"
      "Exchange Description,Amount,Conversion Rate,Order ID,Client ID\n";
  std::string hyphens;  // a date of thousands of parts
  for (int k = 0; k < 1300; ++k) hyphens += "1-a";
  const std::string letters(2000, 'B');  // a side word with no quantity after it
  std::string separators;                // a number of thousands of group marks
  for (int k = 0; k < 1300; ++k) separators += "1,0";
  const std::string short_separators = separators.substr(0, 1800);
  for (int i = 0; i < HOSTILE_ROWS; ++i) {
    // Appended piece by piece: GCC 12 misreads "literal" + std::string at -O2 as overlapping copies.
    switch (i % 3) {
      case 0:  // no day can be read
        s += hyphens;
        s += ',';
        s += hyphens;
        s += ",Trade,x,,,,,,1,,,\n";
        break;
      case 1:  // a trade event that never reaches its "@"
        s += "01-01-2024,,Trade,\"";
        s += letters;
        s += " 1 ";
        s += short_separators;
        s += "\",,X,,,,\"";
        s += separators;
        s += "\",\"";
        s += separators;
        s += "\",,\n";
        break;
      default: {  // a new unknown type every row
        std::string type = std::to_string(i);
        type.resize(4000, 'T');
        s += "01-01-2024,,";
        s += type;
        s += ",x,,,,,,1,,,\n";
      }
    }
  }
  return s;
}

void run(benchmark::State& state, const std::string& text, int rows = ROWS) {
  const auto [records, refused] = qvbench::parse_loop(state, text, [](const std::string& t) {
    return qvbench::claimed_parse(t, "no format claims the generated export");
  });
  state.counters["rows_per_s"] = qvbench::rows_rate(state, rows);
  state.counters["records"] = static_cast<double>(records);
  state.counters["refused"] = refused > 0 ? 1.0 : 0.0;
  state.counters["file_mb"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_Avanza100k(benchmark::State& state) {
  static const std::string text = avanza();
  run(state, text);
}
void BM_Bux100k(benchmark::State& state) {
  static const std::string text = bux();
  run(state, text);
}
void BM_Rabobank100k(benchmark::State& state) {
  static const std::string text = rabobank();
  run(state, text);
}
void BM_Saxo100k(benchmark::State& state) {
  static const std::string text = saxo();
  run(state, text);
}
void BM_Saxo100kHostile(benchmark::State& state) {
  static const std::string text = saxo_hostile();
  run(state, text, HOSTILE_ROWS);
}

BENCHMARK(BM_Avanza100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bux100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rabobank100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Saxo100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Saxo100kHostile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
