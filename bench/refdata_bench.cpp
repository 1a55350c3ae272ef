// The reference series on a large filer: the split-adjusted EPS history (200 filing days, 2,000
// EPS facts), the as-of metrics of every day of a 2,520-day record, reading a 20 MB company-facts
// cache file (time and the heap's peak growth against the file's size), and the inflation chart
// and real returns over a 20-year calendar.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "app/market/foundation.hpp"
#include "app/refdata/historical_data.hpp"
#include "app/refdata/inflation.hpp"
#include "app/series/calendar.hpp"
#include "heap_meter.hpp"
#include "support/test_support.hpp"


namespace {

using namespace app;
using historical_data::Json;
using series::Day;
using series::make_day;

// A fact entry as the SEC writes it.
Json entry(Day start, Day end, double val, Day filed, int n, const char* form = "10-Q") {
  Json f = Json::object();
  f["start"] = series::format_day(start);
  f["end"] = series::format_day(end);
  f["val"] = val;
  f["accn"] = "0000320193-" + std::to_string(10 + n % 80) + "-" + std::to_string(100000 + n);
  f["fy"] = 2000 + n / 4;
  f["fp"] = "Q" + std::to_string(n % 4 + 1);
  f["form"] = form;
  f["filed"] = series::format_day(filed);
  f["frame"] = "CY" + std::to_string(1975 + n / 4) + "Q" + std::to_string(n % 4 + 1);
  return f;
}

Day quarter_start(int k) { return series::add_months(make_day(1975, 1, 1), 3 * k); }
Day quarter_end(int k) { return quarter_start(k + 1) - std::chrono::days{1}; }
Day filed_on(int k) { return quarter_end(k) + std::chrono::days{40}; }

// 200 quarterly filings; each files `per` facts of `tag`: its own quarter and the quarters before
// it again (comparatives), and, for instants, the period end alone.
void add_filer_tag(Json& doc, const char* taxonomy, const char* tag, const char* unit, int per, bool instant,
                   int filings = 200) {
  Json& list = doc["facts"][taxonomy][tag]["units"][unit];
  int n = 0;
  for (int k = 0; k < filings; ++k)
    for (int back = 0; back < per && back <= k; ++back) {
      Json e = entry(quarter_start(k - back), quarter_end(k - back), 1.0 + 0.01 * (k - back), filed_on(k), n++);
      if (instant) e.erase("start");
      list.push_back(std::move(e));
    }
}

Json large_filer() {
  Json doc = Json{{"cik", 320193}, {"entityName", "Large Filer"}, {"facts", Json::object()}};
  add_filer_tag(doc, "us-gaap", "EarningsPerShareDiluted", "USD/shares", 10, false);
  for (const char* t : {"Revenues", "NetIncomeLoss", "NetCashProvidedByUsedInOperatingActivities",
                        "PaymentsToAcquirePropertyPlantAndEquipment"})
    add_filer_tag(doc, "us-gaap", t, "USD", 5, false);
  for (const char* t : {"CashAndCashEquivalentsAtCarryingValue", "StockholdersEquity", "LongTermDebtNoncurrent",
                        "LongTermDebtCurrent"})
    add_filer_tag(doc, "us-gaap", t, "USD", 2, true);
  add_filer_tag(doc, "dei", "EntityCommonStockSharesOutstanding", "shares", 1, true);
  return doc;
}

void BM_EpsTtmSeries(benchmark::State& state) {
  const Json doc = large_filer();
  std::size_t points = 0;
  for (auto _ : state) {
    const Json s = historical_data::eps_ttm_series(doc);
    points = s["series"].size();
    benchmark::DoNotOptimize(points);
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_EpsTtmSeries)->Unit(benchmark::kMillisecond);

void BM_MetricsAsofEveryDay(benchmark::State& state) {
  historical_data::SymbolHistory rec;
  rec.symbol = "LRG";
  const Day last = make_day(2024, 12, 31);
  const Day first = last - std::chrono::days{2519};
  std::vector<Day> days;
  std::vector<double> price, split, dividend, usd_fx;
  for (Day d = first; d <= last; d += std::chrono::days{1}) {
    days.push_back(d);
    price.push_back(100.0 + static_cast<double>(days.size() % 50));
    split.push_back(days.size() == 1500 ? 4.0 : 0.0);
    dividend.push_back(days.size() % 91 == 0 ? 0.24 : 0.0);
    usd_fx.push_back(0.92);
  }
  rec.history = series::DatedTable(days, {{"price", price}, {"split", split}, {"dividend", dividend}, {"usd_fx", usd_fx}});
  rec.coverage = {{"baseCurrency", "EUR"}};
  const Json facts = large_filer();
  std::size_t keys = 0;
  for (auto _ : state) {
    // A new document object each run: nothing is remembered from the run before.
    state.PauseTiming();
    rec.facts = std::make_shared<const Json>(facts);
    state.ResumeTiming();
    for (Day d : days) keys += historical_data::metrics_asof(rec, d).size();
    benchmark::DoNotOptimize(keys);
  }
  state.counters["days"] = static_cast<double>(days.size());
}
BENCHMARK(BM_MetricsAsofEveryDay)->Unit(benchmark::kMillisecond);

void BM_CompanyFactsFile(benchmark::State& state) {
  qvtest::TempDir dir;
  market::set_cache_root(dir.path());
  // Tags of a large filer until the document passes 20 MB; the module downloads it once and
  // writes its own cache file, which every iteration then reads.
  Json doc = large_filer();
  std::size_t bytes = 0;
  for (int t = 0; bytes < 20u << 20; ++t) {
    add_filer_tag(doc, "us-gaap", ("ExtraTag" + std::to_string(t)).c_str(), "USD", 10, false);
    if (t % 10 == 9) bytes = doc.dump().size();
  }
  auto body = std::make_shared<std::string>(doc.dump());
  doc = Json();
  historical_data::EdgarSeam seam;
  seam.cik_for = [](const std::string&) -> std::optional<std::int64_t> { return 1; };
  seam.get = [body](const std::string&) { return *body; };
  historical_data::set_edgar(seam);
  historical_data::_clear_state();
  historical_data::company_facts("LRG");
  body.reset();
  seam.get = {};
  historical_data::set_edgar(seam);
  const auto file_bytes = std::filesystem::file_size(historical_data::_facts_file(1));
  double ratio = 0;
  std::size_t tags = 0;
  for (auto _ : state) {
    historical_data::_clear_state();
    const std::int64_t before = heap_meter::reset_peak();
    auto got = historical_data::company_facts("LRG");
    ratio = static_cast<double>(heap_meter::peak.load() - before) / static_cast<double>(file_bytes);
    tags = got->at("facts").at("us-gaap").size();
    state.PauseTiming();
    historical_data::_clear_state();
    got.reset();
    state.ResumeTiming();
  }
  historical_data::set_edgar({});
  state.counters["file_MB"] = static_cast<double>(file_bytes) / (1 << 20);
  state.counters["peak_x_file"] = ratio;
  state.counters["tags"] = static_cast<double>(tags);
}
BENCHMARK(BM_CompanyFactsFile)->Unit(benchmark::kMillisecond)->Iterations(5);

// A 20-year calendar with a flow every month and levels of 240 months.
struct TwentyYears {
  divuruvav::Calendar cal{make_day(2005, 1, 1), make_day(2024, 12, 31)};
  divuruvav::Engine::TwrInputs in;
  inflation::Months months;
  Json perf = {{"startDate", "2005-01-01"}, {"years", 20.0}, {"twr", 1.8}, {"twrAnnual", 0.053}, {"irr", 0.06}};
  TwentyYears() {
    const std::size_t n = cal.size();
    std::vector<double> V(n), F(n, 0.0), r(n, 0.0001);
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 30 == 0) F[i] = 500;
      V[i] = 500.0 * static_cast<double>(i / 30 + 1) * 1.2;
    }
    in.V = series::DaySeries(cal.first, V);
    in.F = series::DaySeries(cal.first, F);
    in.r = series::DaySeries(cal.first, r);
    in.start = cal.first;
    for (int m = 0; m < 240; ++m) {
      const Day d = series::add_months(make_day(2005, 1, 1), m);
      months.emplace_back(series::format_day(d).substr(0, 7), 100.0 * (1 + 0.002 * m));
    }
  }
};

void BM_ChartPayload20Years(benchmark::State& state) {
  const TwentyYears t;
  for (auto _ : state) {
    Json a = inflation::chart_answer("USD", t.months, "static", t.in, t.cal, std::string("2010-06-01"));
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_ChartPayload20Years)->Unit(benchmark::kMillisecond);

void BM_RealReturns20Years(benchmark::State& state) {
  const TwentyYears t;
  for (auto _ : state) {
    Json a = inflation::real_answer("USD", t.months, "static", t.perf, t.in, t.cal);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_RealReturns20Years)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
