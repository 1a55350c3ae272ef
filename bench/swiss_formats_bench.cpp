// The five statement formats of Swiss, German and Italian brokers on generated exports of 100,000
// movement rows, through the catalogue's detection and the detected format's parse, reported as
// rows per second. Parqet is the slowest of them per row (fifteen columns, eight numbers and a
// German day per row); Directa, which looks for its table below a banner and folds every type
// text through Unicode decomposition, comes next. Both also read hostile files: for Parqet, rows
// whose every cell is just under the cell limit (long numbers, a non-ASCII asset type that still
// marks a coin, a long coin code); for Directa, type texts made of combining marks that a
// normaliser must reorder, and rows whose every cell is over-long (all left out, the file
// refused). Peak memory is measured in a child process that parses the file once: its growth of
// resident size over the text it was handed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "app/compat/csv.hpp"
#include "app/formats/catalogue.hpp"

#include "bench_support.hpp"

namespace {

constexpr int ROWS = 100000;
// Rows of the hostile files: each is some 16 kB (long cells) or 5 kB (over-long cells).
constexpr int HOSTILE_ROWS = 2000;

std::string day(int i, const char* layout) {
  char buf[32];
  const int d = 1 + i % 28, m = 1 + (i / 28) % 12;
  if (layout[0] == 'Y')
    std::snprintf(buf, sizeof buf, "2024-%02d-%02d", m, d);
  else if (layout[0] == '.')
    std::snprintf(buf, sizeof buf, "%02d.%02d.2024", d, m);
  else
    std::snprintf(buf, sizeof buf, "%02d-%02d-2024", d, m);
  return buf;
}

std::string directa() {
  const char* types[] = {"Acquisto", "Vendita", "Dividendo", "Rit. dividendo", "Bonifico", "Commissioni"};
  std::string s = "Conto : 12345,,,,,,,,,,,\n,,,,,,,,,,,\n"
                  "Data operazione,Data valuta,Tipo operazione,Ticker,Isin,Protocollo,Descrizione,Quantit\u00e0,"
                  "Importo euro,Importo divisa,Divisa,Riferimento ordine\n";
  for (int i = 0; i < ROWS; ++i) {
    const auto d = day(i, "d");
    s += d + "," + d + "," + types[i % 6] + ",AAPL,US0378331005,P" + std::to_string(i) + ",APPLE INC," +
         std::to_string(1 + i % 50) + ",\"-1.234,56\",\"-1.345,67\",USD,R" + std::to_string(i) + "\n";
  }
  return s;
}

// Purchases whose type and number cells are just under the cell limit: the type text carries runs
// of combining marks of alternating classes and characters that decompose into such runs (what
// makes a normaliser's reordering quadratic), and still folds to "acquisto"; the numbers are
// thousands of digits long.
std::string directa_marks() {
  std::string type = "Acquisto";
  for (int i = 0; i < 1000; ++i) type += "\u0316\u0301";
  for (int i = 0; i < 1000; ++i) type += "\u0F73";
  const std::string amount = "-" + std::string(300, '9') + "," + std::string(3700, '9');
  const std::string quantity = "1," + std::string(4000, '0');
  std::string s = "Data operazione;Tipo operazione;Importo euro;Quantit\u00e0;Isin\n";
  for (int i = 0; i < HOSTILE_ROWS; ++i) s += day(i, "d") + ";" + type + ";" + amount + ";" + quantity + ";X\n";
  return s;
}

// Purchases whose fifteen cells are each just under the cell limit.
std::string parqet_long_cells() {
  std::string asset;
  for (int i = 0; i < 2000; ++i) asset += "\u00c4";
  asset += "crypto";
  const std::string number = "0," + std::string(4000, '5');
  const std::string coin(4000, 'b');
  const std::string name(4000, 'n');
  std::string s = "date;datetime;type;holdingname;identifier;assettype;currency;amount;price;shares;tax;fee;"
                  "realizedgains;avgholdingperiod;fxrate\n";
  for (int i = 0; i < HOSTILE_ROWS / 4; ++i) {
    s += day(i, ".") + ";" + day(i, "Y") + "T10:00:00.000Z" + std::string(4000, ' ') + ";Buy;" + name + ";" + coin +
         ";" + asset + ";EUR";
    for (int k = 0; k < 8; ++k) s += ";" + number;
    s += "\n";
  }
  return s;
}

// Every movement row holds a cell over the limit: each is left out, and the file refused.
std::string directa_long_cells() {
  const std::string pad(5000, 'x');
  std::string s = "Data operazione;Tipo operazione;Importo euro\n";
  for (int i = 0; i < HOSTILE_ROWS; ++i) s += "01-01-2024;Bonifico;" + pad + "\n";
  return s;
}

std::string finpension() {
  const char* cats[] = {"Buy", "Sell", "Dividend", "Deposit", "Flat-rate Administrative Fee", "Interests"};
  std::string s = "Date;Category;Asset Name;ISIN;Number of Shares;Asset Currency;Currency Rate;Asset Price in CHF;"
                  "Cash Flow;Balance\n";
  for (int i = 0; i < ROWS; ++i)
    s += day(i, "Y") + ";" + cats[i % 6] + ";CSIF World;CH0000000001;2;USD;0.91;50.25;-100.5;1000\n";
  return s;
}

std::string parqet() {
  const char* types[] = {"Buy", "Sell", "Dividend", "Deposit", "Interest", "Withdrawal"};
  std::string s = "date;datetime;type;holdingname;identifier;assettype;currency;amount;price;shares;tax;fee;"
                  "realizedgains;avgholdingperiod;fxrate\n";
  for (int i = 0; i < ROWS; ++i)
    s += day(i, ".") + ";" + day(i, "Y") + "T10:00:00.000Z;" + types[i % 6] +
         ";Apple Inc.;US0378331005;Security;EUR;1.234,56;61,73;20;1,5;1;12,5;30;1\n";
  return s;
}

std::string swissquote() {
  const char* types[] = {"Buy", "Sell", "Dividend", "Custody Fees", "Forex credit", "Credit"};
  std::string s = "Date;Order #;Transaction;Symbol;Name;ISIN;Quantity;Unit price;Costs;Accrued Interest;Net Amount;"
                  "Balance;Currency\n";
  for (int i = 0; i < ROWS; ++i)
    s += day(i, "d") + " 10:23:45;12345678;" + types[i % 6] +
         ";ABC;ABC Corp;US0000000001;2;50.00;5.00;0;-1'105.00;1000.00;USD\n";
  return s;
}

std::string traderepublic() {
  const char* types[] = {"Kauf", "Verkauf", "Dividende", "Zinsen", "Einzahlung", "Kartenzahlung"};
  std::string s = "Datum;Typ;Wert;Notiz;ISIN;Anzahl;Geb\u00fchren;Steuern\n";
  for (int i = 0; i < ROWS; ++i)
    s += day(i, "Y") + "T10:22:33;" + types[i % 6] + ";-1.001,00;Apple Inc.;US0378331005;10;1,00;0,50\n";
  return s;
}

// Detection on the first line, then the detected format's parse; the number of records.
std::size_t road(const std::string& text) {
  return qvbench::claimed_parse(text, "no format claims the generated file");
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Growth of the resident size while a child parses the text once (the parent's figures would
// mix in the other benchmarks' texts).
double child_growth_mib(const std::string& text) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const long before = rss_kib();
    try {
      road(text);
    } catch (const std::invalid_argument&) {
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const long growth = ru.ru_maxrss - before;
    (void)!write(fds[1], &growth, sizeof growth);
    _exit(0);
  }
  close(fds[1]);
  long growth = -1;
  (void)!read(fds[0], &growth, sizeof growth);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return static_cast<double>(growth) / 1024.0;
}

void run(benchmark::State& state, const std::string& text, int rows) {
  const auto [records, refused] = qvbench::parse_loop(state, text, road);
  state.counters["rows_per_s"] = qvbench::rows_rate(state, rows);
  state.counters["records"] = static_cast<double>(records);
  state.counters["refused"] = refused > 0 ? 1.0 : 0.0;
  state.counters["file_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["peak_growth_MiB"] = child_growth_mib(text);
}

#define SWISS_BENCH(name, make, rows)                \
  void name(benchmark::State& state) {               \
    static const std::string text = make();          \
    run(state, text, rows);                          \
  }                                                  \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)

SWISS_BENCH(BM_Directa, directa, ROWS);
SWISS_BENCH(BM_DirectaCombiningMarks, directa_marks, HOSTILE_ROWS);
SWISS_BENCH(BM_DirectaEveryRowOverLong, directa_long_cells, HOSTILE_ROWS);
SWISS_BENCH(BM_Finpension, finpension, ROWS);
SWISS_BENCH(BM_Parqet, parqet, ROWS);
SWISS_BENCH(BM_ParqetLongCells, parqet_long_cells, HOSTILE_ROWS / 4);
SWISS_BENCH(BM_Swissquote, swissquote, ROWS);
SWISS_BENCH(BM_TradeRepublic, traderepublic, ROWS);

}  // namespace

BENCHMARK_MAIN();
