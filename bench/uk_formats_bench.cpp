// The six broker statement readers of the UK and North American batch (Disnat, eToro, Freetrade,
// InvestEngine, Investimental, Schwab) on generated exports of 100,000 data rows each, through
// the registry's parse of the format. Each benchmark reports data rows per second and the extra
// peak resident memory of one parse, measured in a forked child (its peak less its resident size
// before the parse), so the figures do not mix between benchmarks. After
// the run the slowest reader is named. The slowest reader is also run on a hostile export: every
// row's text cells stretched to nearly the longest cell a statement may hold and filled with what
// its value readers search (ISIN-like words, markers, glyphs, type words, grouping commas); the
// reader that came out slowest varies between runs on a busy machine (Disnat, Freetrade or eToro,
// within a few tens of per cent), so Disnat, Freetrade and InvestEngine (whose readers run
// patterns) each get one.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "app/formats/catalogue.hpp"

namespace {

constexpr int ROWS = 100000;
constexpr int HOSTILE_ROWS = 1000;  // rows of about 30 KB each

std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

std::string two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

std::string disnat() {
  std::string s =
      "Date de transaction,Date de r\u00e8glement,Type de transaction,Classe d'actif,Symbole,March\u00e9,"
      "Description,Quantit\u00e9,Prix,Devise du prix,Commission pay\u00e9e,Montant de l'op\u00e9ration,Devise du compte\n";
  const char* types[] = {"Achat", "Vente", "Dividende", "Int\u00e9r\u00eat", "Cotisation", "Frais de garde"};
  for (int i = 0; i < ROWS; ++i) {
    const int t = i % 6;
    const std::string day = "2024-" + two(1 + i % 12) + "-" + two(1 + i % 28);
    s += day + "," + two(1 + i % 28) + "/" + two(1 + i % 12) + "/2024," + types[t] + ",Actions,XIU-C,TSX,";
    s += t == 3 ? "Int\u00e9r\u00eat sur solde" : "ISHARES S&P/TSX 60 INDEX ETF";
    s += "," + std::to_string(1 + i % 50) + ",\"" + num(30 + i % 7) + "\",CAN,\"9,95\",\"-1 234,56\",CAN\n";
  }
  return s;
}

std::string etoro() {
  std::string s = "Date,Type,Details,Amount,Units,Realized Equity Change,Realized Equity,Balance,Position ID,Asset type,NWA\n";
  const char* types[] = {"Open Position", "Position closed", "Dividend", "Overnight fee", "Deposit", "Open Position"};
  const char* details[] = {"AAPL/USD", "MSFT/USD", "BTC/USD", "US500/USD"};
  const char* assets[] = {"Stocks", "ETF", "Crypto", "CFD"};
  for (int i = 0; i < ROWS; ++i) {
    const int k = i % 4;
    s += two(1 + i % 28) + "/" + two(1 + i % 12) + "/2024 10:15:00," + types[i % 6] + "," + details[k] + "," +
         num(100.5 + i % 100) + "," + num(0.5 + i % 9) + ",0.00,1000.00,\"1.234,56\"," + std::to_string(100000 + i) +
         "," + assets[k] + ",0.00\n";
  }
  return s;
}

std::string freetrade() {
  std::string s =
      "Title,Type,Timestamp,Account Currency,Total Amount,Buy / Sell,Ticker,ISIN,Price per Share in Account "
      "Currency,Stamp Duty,Quantity,Venue,Order ID,Order Type,Instrument Currency,Total Shares Amount,Price per "
      "Share,FX Rate,Base FX Rate,FX Fee (BPS),FX Fee Amount,Dividend Ex Date,Dividend Pay Date,Dividend Eligible "
      "Quantity,Dividend Amount Per Share,Dividend Gross Distribution Amount,Dividend Net Distribution Amount,Dividend "
      "Withheld Tax Percentage,Dividend Withheld Tax Amount\n";
  for (int i = 0; i < ROWS; ++i) {
    const std::string ts = "2024-" + two(1 + i % 12) + "-" + two(1 + i % 28) + "T10:00:00.000Z";
    switch (i % 4) {
      case 0:
      case 1:
        s += "Apple Inc,ORDER," + ts + ",GBP,\"1,500.00\"," + (i % 4 ? "SELL" : "BUY") +
             ",AAPL,US0378331005,150.00,0.00,10,XNAS,O" + std::to_string(i) +
             ",BASIC,USD,1900.00,190.00,1.27,1.26,45,2.25,,,,,,,,\n";
        break;
      case 2:
        s += "Microsoft,DIVIDEND," + ts +
             ",GBP,12.34,,MSFT,US5949181045,,,40,,,,USD,,,,,,,2024-02-14,2024-03-08,40,0.75,14.19,12.34,15,1.85\n";
        break;
      default:
        s += ",TOP_UP," + ts + ",GBP,500,,,,,,,,,,,,,,,,,,,,,,,,\n";
    }
  }
  return s;
}

std::string investengine() {
  std::string s = "Security / ISIN,Transaction Type,Quantity,Share Price,Total Trade Value,Trade Date/Time,Settlement Date,Broker\n";
  const char* types[] = {"Buy", "Sell", "Dividend", "Platform fee", "Deposit", "Partial Sale"};
  for (int i = 0; i < ROWS; ++i) {
    s += "Vanguard FTSE Global All Cap Index Fund / ISIN IE00B3RBWM25,";
    s += types[i % 6];
    s += "," + std::to_string(1 + i % 40) + ",\u00a3" + num(5 + i % 9) + ",\"\u00a3" + num(1234.5 + i % 100) + "\"," +
         two(1 + i % 28) + "/" + two(1 + i % 12) + "/24 15:18:12," + two(1 + i % 28) + "/" + two(1 + i % 12) +
         "/24,Winterflood\n";
  }
  return s;
}

std::string investimental() {
  std::string s =
      "Account Name,Order ID,Order Number,Side,Symbol,Exchange,Market,Price,Volume,Value,Fee,Status,Update Type,Update "
      "Time,Last Trade ID,Last Trade Ticket\n";
  // Orders of four rows: creation, a change, a partial fill and the closing fill.
  for (int i = 0; i < ROWS; ++i) {
    const int order = i / 4;
    const char* side = order % 2 ? "Sell" : "Buy";
    const std::string head = "Cont principal [ron]," + std::to_string(order) + ",," + side + ",TLV,BVB,REGS,25.5,";
    const std::string time = ",2024-" + two(1 + order % 12) + "-" + two(1 + order % 28) + " 10:15:00,";
    switch (i % 4) {
      case 0: s += head + "100,2550,5,Active,New" + time + "0,\n"; break;
      case 1: s += head + "100,2550,5,Active,Chg" + time + "0,\n"; break;
      case 2: s += head + "60,1530,3,Active,Fil" + time + "T" + std::to_string(i) + ",K\n"; break;
      default: s += head + "0,0,0,Inactive,Fil" + time + "T" + std::to_string(i) + ",K\n";
    }
  }
  return s;
}

std::string schwab() {
  std::string s = "\"Transactions  for account XXXX-1234 as of 01/31/2024\"\n\n"
                  "\"Date\",\"Action\",\"Symbol\",\"Description\",\"Quantity\",\"Price\",\"Fees & Comm\",\"Amount\"\n";
  const char* actions[] = {"Buy", "Sell", "Qualified Dividend", "Journaled Shares", "Wire Funds", "Margin Interest"};
  for (int i = 0; i < ROWS; ++i) {
    const std::string day = two(1 + i % 12) + "/" + two(1 + i % 28) + "/2024";
    s += "\"" + (i % 5 ? day : day + " as of " + day) + "\",\"" + actions[i % 6] + "\",\"AAPL\",\"APPLE INC\",\"" +
         std::to_string(1 + i % 30) + "\",\"$185.00\",\"$0.65\",\"-$1,850.65\"\n";
  }
  s += "\"Transactions Total\",\"\",\"\",\"\",\"\",\"\",\"\",\"-$900.00\"\n";
  return s;
}

// InvestEngine's value readers search its text cells with patterns, decode them to code points
// and scan them for glyphs: every cell here is about 4,000 characters of near-misses.
std::string investengine_hostile() {
  std::string s = "Security / ISIN,Transaction Type,Quantity,Share Price,Total Trade Value,Trade Date/Time,Settlement Date,Broker\n";
  std::string security, type, money, date;
  while (security.size() < 3900) security += "ISIN : ISIN IE00B3RBWM2X ";
  security += "ISIN IE00B3RBWM25";
  while (type.size() < 3900) type += "buyback resale sol ";
  money.assign(3900, '0');
  money += "\u00a312.50";  // the glyph comes last: the whole cell is scanned before it decides
  date = "23/12/24";
  while (date.size() < 3900) date += " 23/12/2";
  for (int i = 0; i < HOSTILE_ROWS; ++i)
    s += "\"" + security + "\",\"" + type + " buy\",1,\"" + money + "\",\"" + money + "\",\"" + date +
         "\",\"" + date + "\"," + security + "\n";
  return s;
}

// Freetrade, the slowest reader of the ordinary files: orders whose text cells are about 4,000
// characters and whose number cells are thousands of grouping commas before a small value.
std::string freetrade_hostile() {
  std::string s =
      "Title,Type,Timestamp,Account Currency,Total Amount,Buy / Sell,Ticker,ISIN,Price per Share in Account "
      "Currency,Stamp Duty,Quantity,Venue,Order ID,Order Type,Instrument Currency,Total Shares Amount,Price per "
      "Share,FX Rate,Base FX Rate,FX Fee (BPS),FX Fee Amount\n";
  std::string text, number, stamp = "2024-03-05T";
  while (text.size() < 3900) text += "Apple Inc ORDER BUY ";
  while (number.size() < 3900) number += "0,";
  number += "1.5";
  while (stamp.size() < 3900) stamp += "10:00:00.000Z";
  const std::string t = "\"" + text + "\"";
  const std::string n = "\"" + number + "\"";
  for (int i = 0; i < HOSTILE_ROWS; ++i)
    s += t + ",ORDER," + stamp + ",GBP," + n + ",BUY " + text + "," + t + "," + t + "," + n + "," + n + "," + n + "," +
         t + "," + t + "," + t + ",USD," + n + "," + n + "," + n + "," + n + "," + n + "," + n + "\n";
  return s;
}

// Disnat: type and description cells of about 4,000 accented characters (folded through the
// Unicode decomposition and searched for every word list) and numbers of thousands of grouping
// spaces.
std::string disnat_hostile() {
  std::string s =
      "Date de transaction,Type de transaction,Symbole,Description,Quantit\u00e9,Montant de l'op\u00e9ration,"
      "Devise du compte\n";
  std::string words, number;
  while (words.size() < 3900) words += "R\u00e9mun\u00e9ration p\u00e9riodique \u00e9mise ";
  while (number.size() < 3900) number += "0\u00a0";
  number += "1,5";
  for (int i = 0; i < HOSTILE_ROWS; ++i)
    s += "2024-03-15," + words + ",XIU," + words + "," + number + "," + number + ",CAN\n";
  return s;
}

std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

// Through the registry as an upload goes, by the format's id: the catalogue's detection reads the
// first line only, and a history that opens with its title line is the reader's own business.
std::size_t parse_once(const std::string& id, const std::string& text) {
  return app::formats::parser_for(id)(text, "bench", {}).size();
}

// A figure of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return -1;
}

// One parse in a forked child: freed heap handed back and the peak reset first, then the peak
// resident size during the parse less the resident size before it.
double child_extra_peak_mb(const std::string& id, const std::string& text) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = status_mb("VmRSS");
    parse_once(id, text);
    const double extra = status_mb("VmHWM") - before;
    (void)!write(fds[1], &extra, sizeof extra);
    _exit(0);
  }
  close(fds[1]);
  double extra = -1;
  if (read(fds[0], &extra, sizeof extra) != sizeof extra) extra = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return extra;
}

void run(benchmark::State& state, const std::string& name, const std::string& id, const std::string& text, int rows) {
  app::formats::register_all();
  std::size_t records = 0;
  double best = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    records = parse_once(id, text);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, rows / took.count());
    benchmark::ClobberMemory();
  }
  rates()[name] = best;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["records"] = static_cast<double>(records);
  state.counters["file_mb"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["extra_peak_mb"] = child_extra_peak_mb(id, text);
}

#define UK_BENCH(fmt)                                        \
  void BM_##fmt(benchmark::State& state) {                   \
    static const std::string text = fmt();                   \
    run(state, #fmt, #fmt, text, ROWS);                            \
  }                                                          \
  BENCHMARK(BM_##fmt)->Unit(benchmark::kMillisecond)

UK_BENCH(disnat);
UK_BENCH(etoro);
UK_BENCH(freetrade);
UK_BENCH(investengine);
UK_BENCH(investimental);
UK_BENCH(schwab);

void BM_investengine_hostile(benchmark::State& state) {
  static const std::string text = investengine_hostile();
  run(state, "investengine_hostile", "investengine", text, HOSTILE_ROWS);
}
BENCHMARK(BM_investengine_hostile)->Unit(benchmark::kMillisecond);

void BM_disnat_hostile(benchmark::State& state) {
  static const std::string text = disnat_hostile();
  run(state, "disnat_hostile", "disnat", text, HOSTILE_ROWS);
}
BENCHMARK(BM_disnat_hostile)->Unit(benchmark::kMillisecond);

void BM_freetrade_hostile(benchmark::State& state) {
  static const std::string text = freetrade_hostile();
  run(state, "freetrade_hostile", "freetrade", text, HOSTILE_ROWS);
}
BENCHMARK(BM_freetrade_hostile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string slowest;
  for (const auto& [name, rate] : rates())
    if (name.find("hostile") == std::string::npos && (slowest.empty() || rate < rates()[slowest])) slowest = name;
  if (!slowest.empty()) std::printf("slowest reader: %s at %.0f rows/s (best run)\n", slowest.c_str(), rates()[slowest]);
  return 0;
}
