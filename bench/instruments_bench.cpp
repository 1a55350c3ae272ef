// Company-name matching: throughput of the name routines on statement names as brokers write
// them, and their cost on hostile names (a long run of legal-form words, thousands of words to
// match), set against the legal-form pattern searched as a regular expression over the same text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/compat/regex.hpp"
#include "app/instruments/instruments.hpp"

namespace {

using namespace app::instruments;

const std::vector<std::string>& statement_names() {
  static const std::vector<std::string> names = {
      "Acme Widgets Inc Class A", "ACME PLC ORD SHS", "Nordwind A/S", "Acme Holdings Group Ltd.",
      "iShares Core S&P 500 UCITS ETF USD (Acc)", "Rheinmetall AG", "B\u00e9lair Foods SA",
      "Alpha Inc Common Stock", "Vanguard FTSE All-World UCITS ETF", "Acme - Non Tradeable",
      "Koninklijke Widget N.V.", "Global Tech Corp ADR ON", "Commonfield Energy Plc", "7X Co",
      "Nova Pharmaceutical Company Limited", "ALPHA INC-CL A"};
  return names;
}

const std::vector<std::string>& hit_names() {
  static const std::vector<std::string> names = {
      "Acme Widget Corporation", "ACME WIDG", "Acme Technologies Inc.", "International Business Machines",
      "Rheinmetall AG", "Nordwind A/S", "Global Tech Corporation", "iShares Core S&P 500"};
  return names;
}

void BM_NameWords(benchmark::State& state) {
  const auto& names = statement_names();
  for (auto _ : state)
    for (const auto& n : names) benchmark::DoNotOptimize(_name_words(n));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_NameWords);

void BM_NameVariants(benchmark::State& state) {
  const auto& names = statement_names();
  for (auto _ : state)
    for (const auto& n : names) benchmark::DoNotOptimize(_name_variants(n));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_NameVariants);

// One statement name against eight hit names, as one US-listing search pass judges them.
void BM_NamesMatch(benchmark::State& state) {
  std::vector<std::vector<std::string>> words;
  for (const auto& n : statement_names()) words.push_back(_name_words(n));
  const auto& hits = hit_names();
  for (auto _ : state)
    for (const auto& w : words)
      for (const auto& h : hits) benchmark::DoNotOptimize(_names_match(w, h));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words.size() * hits.size()));
}
BENCHMARK(BM_NamesMatch);

std::string legal_run(std::int64_t n) {
  std::string name = "Acme";
  for (std::int64_t i = 0; i < n; ++i) name += " Inc";
  return name + " x";  // the run never reaches the end
}

void BM_NameWordsHostile(benchmark::State& state) {
  const std::string name = legal_run(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(_name_words(name));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(name.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NameWordsHostile)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

// The legal-form ending found by searching the pattern itself: every blank before an "Inc" starts
// a match attempt that runs to the "x", so the time grows with the square of the run.
void BM_LegalFormPatternHostile(benchmark::State& state) {
  static const app::compat::regex::Regex re(
      R"((\s+(LTD|LIMITED|INC|CORP|CORPORATION|PLC|S\.?A|A\.?G|N\.?V|HOLDINGS?|CO|COMPANY|GROUP)\.?)+$)",
      app::compat::regex::IGNORECASE);
  const std::string name = legal_run(state.range(0));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(re.search(name));
    } catch (const app::compat::regex::Error&) {
      state.SkipWithError("the pattern gave up (match limit)");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(name.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LegalFormPatternHostile)->RangeMultiplier(4)->Range(1 << 10, 1 << 12)->Complexity();

void BM_NamesMatchHostile(benchmark::State& state) {
  const std::vector<std::string> words(static_cast<std::size_t>(state.range(0)), "WIDGETS");
  std::string hit;
  for (std::int64_t i = 0; i < state.range(0); ++i) hit += "WIDG" + std::to_string(i) + " ";
  hit += "WIDGETSX";
  for (auto _ : state) benchmark::DoNotOptimize(_names_match(words, hit));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NamesMatchHostile)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

}  // namespace

BENCHMARK_MAIN();
