// A small statement whose rows are dated far back: the reader and the engine build of a Revolut
// statement of 1 or 200 rows (one instrument each) dated in year 1 or in 1900. The engine's daily
// calendar starts at the earliest row, so memory follows instruments x days; a day before the
// readers' floor is refused before any build. Run one case per process
// (--benchmark_filter=BM_HostileDates/1/200) to read its own peak resident memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "app/divuruvav/engine.hpp"
#include "app/formats/catalogue.hpp"
#include "app/series/calendar.hpp"
#include "app/txstore/txstore.hpp"
#include "bench_support.hpp"

namespace {

using app::divuruvav::Engine;
using app::divuruvav::Source;
using Json = nlohmann::ordered_json;

std::string statement(int year, int rows) {
  std::string out = "Date,Ticker,Type,Quantity,Price per share,Total Amount,Currency,FX Rate\n";
  char line[160];
  for (int i = 0; i < rows; ++i) {
    std::snprintf(line, sizeof line, "%04d-01-%02dT10:00:00Z,T%03d,BUY - MARKET,1,USD 10,USD 10,USD,1\n", year,
                  i % 28 + 1, i);
    out += line;
  }
  return out;
}

// No outbound request: nothing resolves to a market symbol, and US dollars have one fixed rate.
app::divuruvav::Services offline() {
  auto s = app::divuruvav::default_services();
  s.resolve = [](const std::string&, const std::string&, const std::string&) -> std::optional<std::string> {
    return std::nullopt;
  };
  s.history = [](const std::string& sym, const std::string&) -> app::market::Frame {
    throw std::runtime_error("no history for " + sym);
  };
  s.currency = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  s.shortname = [](const std::string&) { return std::string(); };
  s.fx_rate_on = [](const std::string& c, app::series::Day) { return c == "EUR" ? 1.0 : 1.1; };
  s.fx_series = [](const std::string&) {
    return app::series::SparseSeries({app::series::make_day(2020, 1, 1)}, {1.1});
  };
  s.submit = [](std::string, std::function<void()>) { return true; };
  return s;
}

void BM_HostileDates(benchmark::State& state) {
  app::formats::register_all();
  const int year = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  const std::string text = statement(year, rows);
  double refused = 0, days = 0, components = 0;
  for (auto _ : state) {
    try {
      // What an upload does first: the statement's reader.
      app::txstore::parse_content("revolut", text, "hostile", std::nullopt);
    } catch (const std::exception&) {
      refused = 1;
      continue;
    }
    auto e = Engine::make({Source::from_json(Json{{"label", "hostile"}, {"kind", "revolut"}, {"content", text}})}, "EUR",
                          nullptr, {}, offline());
    e->ensure_built();
    const auto snap = e->state();
    days = snap->index ? static_cast<double>(snap->index->size()) : 0.0;
    components = static_cast<double>(snap->components.size());
  }
  state.counters["refused"] = refused;
  state.counters["calendar_days"] = days;
  state.counters["components"] = components;
  state.counters["peak_MB"] = qvbench::peak_rss_mb();
}
BENCHMARK(BM_HostileDates)
    ->Args({1, 1})
    ->Args({1, 200})
    ->Args({1900, 1})
    ->Args({1900, 200})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
