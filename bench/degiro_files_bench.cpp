// The DEGIRO account envelope on generated 100,000-row files: the merge of a statement and a
// blotter (parsed once, merge alone), the whole envelope parse, and join planning with the parse
// cache cold (both files parsed) and warm (both served from the cache). An adversarial pair at two
// sizes shows the matching stays linear: every trade of one instrument, quantity and day, order ids
// of thousands of separators that never agree. Peak memory is the process's maximum resident set so
// far (getrusage), reported after each run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/imports/degiro_files.hpp"

namespace {

namespace df = app::degiro_files;

constexpr int ROWS = 100000;

const char* STATEMENT_HEADER = "Datum,Tijd,Valutadatum,Product,ISIN,Omschrijving,FX,Mutatie,,Saldo,,Order Id\n";
const char* BLOTTER_HEADER =
    "Datum,Tijd,Product,ISIN,Beurs,Uitvoeringsplaats,Aantal,Koers,,Waarde lokaal,,Waarde,,Transactiekosten,,Totaal,"
    "Order ID\n";

std::string day(int i, int year = 2024) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%d", 1 + (i / 300) % 28, 1 + (i / 9000) % 12, year);
  return buf;
}

std::string order_id(int i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4000-8000-%012d", 0x1000000u + static_cast<unsigned>(i) * 7919u,
                i % 65536, i);
  return buf;
}

std::string statement_trade(int i) {
  const int qty = 1 + i % 50;
  const std::string d = day(i);
  return d + ",09:00," + d + ",ACME NV,NL00000000" + std::to_string(10 + i % 40) + ",\"Koop " + std::to_string(qty) +
         " @ 10,00 EUR\",,EUR,\"-" + std::to_string(qty * 10) + ",00\",EUR,\"0,00\"," + order_id(i) + "\n";
}

std::string blotter_trade(int i, int year = 2024) {
  const int qty = 1 + i % 50;
  const std::string value = "-" + std::to_string(qty * 10) + ",00";
  return day(i, year) + ",09:00,ACME NV,NL00000000" + std::to_string(10 + i % 40) + ",EAM,XAMS," + std::to_string(qty) +
         ",\"10,00\",EUR,\"" + value + "\",EUR,\"" + value + "\",EUR,\"-2,00\",EUR,\"" + value + "\"," + order_id(i) +
         "\n";
}

// Half trades (their twins are in the blotter), 40% fee lines of those trades, 10% dividends.
const std::string& statement_text() {
  static const std::string s = [] {
    std::string out = STATEMENT_HEADER;
    for (int i = 0; i < ROWS; ++i) {
      if (i % 10 < 5) {
        out += statement_trade(i);
      } else if (i % 10 < 9) {
        const int t = i - 5;  // the fee of a trade of this block
        const std::string d = day(t);
        out += d + ",09:00," + d + ",ACME NV,NL0000000010,DEGIRO Transactiekosten,,EUR,\"-1,00\",EUR,\"0,00\"," +
               order_id(t) + "\n";
      } else {
        const std::string d = day(i);
        out += d + ",09:00," + d + ",US CORP,US0000000001,Dividend,,USD,\"3,00\",USD,\"0,00\",\n";
      }
    }
    return out;
  }();
  return s;
}

// Every statement trade's twin, and as many trades of the following year, which the statement does
// not reach yet.
const std::string& blotter_text() {
  static const std::string s = [] {
    std::string out = BLOTTER_HEADER;
    for (int i = 0; i < ROWS; ++i) out += i % 10 < 5 ? blotter_trade(i) : blotter_trade(ROWS + i, 2025);
    return out;
  }();
  return s;
}

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void report(benchmark::State& state, std::size_t rows) {
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_Merged(benchmark::State& state) {
  const std::vector<df::ParsedPtr> parsed = {
      std::make_shared<const df::_Parsed>(df::_parse_file({"", "", statement_text()}, "acct")),
      std::make_shared<const df::_Parsed>(df::_parse_file({"", "", blotter_text()}, "acct")),
  };
  std::size_t out = 0;
  for (auto _ : state) {
    auto merged = df::_merged(parsed);
    out = merged.size();
    benchmark::DoNotOptimize(merged.data());
  }
  state.counters["records"] = static_cast<double>(out);
  report(state, 2 * ROWS);
}
BENCHMARK(BM_Merged)->Unit(benchmark::kMillisecond);

// The two heaviest steps of the merge on their own.
void BM_MatchAndFees(benchmark::State& state) {
  const auto statement = df::_parse_file({"", "", statement_text()}, "acct");
  const auto blotter = df::_parse_file({"", "", blotter_text()}, "acct");
  const auto st = statement.rows();
  const auto bl = blotter.rows();
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto pairs = df::match_trades(bl, st);
      benchmark::DoNotOptimize(pairs.data());
    } else {
      auto fees = df::_covered_fees(bl, st);
      benchmark::DoNotOptimize(fees.data());
    }
  }
  report(state, 2 * ROWS);
}
BENCHMARK(BM_MatchAndFees)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ParseEnvelope(benchmark::State& state) {
  const auto envelope = df::encode({{"statement", "Account.csv", statement_text()},
                                    {"transactions", "Transactions.csv", blotter_text()}});
  for (auto _ : state) {
    auto merged = df::parse(envelope, "acct");
    benchmark::DoNotOptimize(merged.data());
  }
  state.counters["bytes"] = static_cast<double>(envelope.size());
  report(state, 2 * ROWS);
}
BENCHMARK(BM_ParseEnvelope)->Unit(benchmark::kMillisecond);

// Eight small files read last leave none of the large ones in the cache.
void flush_cache() {
  for (int d = 1; d <= static_cast<int>(df::_READ_MAX); ++d) df::_read({"", "", BLOTTER_HEADER + blotter_trade(d * 300)});
}

void plan(benchmark::State& state, const std::string& upload, const std::string& stored, bool cold) {
  const std::vector<nlohmann::ordered_json> targets = {
      {{"label", "acct"}, {"kind", "degiro"}, {"filename", "Account.csv"}, {"content", stored}}};
  const auto first = df::plan_join(upload, "Transactions.csv", targets);
  if (!std::holds_alternative<df::Join>(first)) state.SkipWithError("no join planned");
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      flush_cache();
      state.ResumeTiming();
    }
    auto got = df::plan_join(upload, "Transactions.csv", targets);
    benchmark::DoNotOptimize(&got);
  }
}

void BM_PlanJoinCold(benchmark::State& state) {
  plan(state, blotter_text(), statement_text(), true);
  report(state, 2 * ROWS);
}
BENCHMARK(BM_PlanJoinCold)->Unit(benchmark::kMillisecond);

void BM_PlanJoinWarm(benchmark::State& state) {
  plan(state, blotter_text(), statement_text(), false);
  report(state, 2 * ROWS);
}
BENCHMARK(BM_PlanJoinWarm)->Unit(benchmark::kMillisecond);

// --- Adversarial ---------------------------------------------------------------------------------

// All trades of one instrument on one day (the last on a later day, so the contradiction test has a
// window), order ids of `dashes` separators with a tail of their own: no blotter id agrees with a
// statement line of its trade's group, and every id has thousands of cut forms. The statement also
// names each blotter order on another instrument, and every other blotter trade has a quantity the
// statement never holds, so the contradiction test looks up every incoming fill.
std::pair<std::string, std::string> hostile_pair(int n, int dashes) {
  const std::string run(static_cast<std::size_t>(dashes), '-');
  std::string statement = STATEMENT_HEADER, blotter = BLOTTER_HEADER;
  for (int i = 0; i < n; ++i) {
    const std::string d = i + 1 == n ? "09-01-2024" : "02-01-2024";
    const std::string line = d + ",09:00," + d + ",ACME NV,";
    statement += line + "NL0000000010,\"Koop 1 @ 10,00 EUR\",,EUR,\"-10,00\",EUR,\"0,00\"," + run + "s" +
                 std::to_string(i) + "\n";
    statement += line + "NL0000000099,\"Koop 1 @ 10,00 EUR\",,EUR,\"-10,00\",EUR,\"0,00\"," + run + "b" +
                 std::to_string(i) + "\n";
    const bool odd = i % 2 == 1;
    const std::string value = odd ? "-20,00" : "-10,00";
    blotter += d + ",09:00,ACME NV,NL0000000010,EAM,XAMS," + (odd ? "2" : "1") + ",\"10,00\",EUR,\"" + value +
               "\",EUR,\"" + value + "\",EUR,\"-2,00\",EUR,\"" + value + "\"," + run + (odd ? "s" : "b") +
               std::to_string(i) + "\n";
  }
  return {statement, blotter};
}

void BM_HostileMatch(benchmark::State& state) {
  const auto [statement, blotter] = hostile_pair(static_cast<int>(state.range(0)), 2000);
  const std::vector<df::ParsedPtr> parsed = {
      std::make_shared<const df::_Parsed>(df::_parse_file({"", "", statement}, "acct")),
      std::make_shared<const df::_Parsed>(df::_parse_file({"", "", blotter}, "acct")),
  };
  for (auto _ : state) {
    auto merged = df::_merged(parsed);
    benchmark::DoNotOptimize(merged.data());
  }
  state.counters["bytes_per_s"] = benchmark::Counter(
      static_cast<double>(statement.size() + blotter.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  report(state, 2 * static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_HostileMatch)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_HostilePlanJoinWarm(benchmark::State& state) {
  const auto [statement, blotter] = hostile_pair(static_cast<int>(state.range(0)), 2000);
  const std::vector<nlohmann::ordered_json> targets = {{{"label", "acct"}, {"kind", "degiro"}, {"content", statement}}};
  for (auto _ : state) {
    auto got = df::plan_join(blotter, "Transactions.csv", targets, true);
    benchmark::DoNotOptimize(&got);
  }
  state.counters["bytes_per_s"] = benchmark::Counter(
      static_cast<double>(statement.size() + blotter.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  report(state, 2 * static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_HostilePlanJoinWarm)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
