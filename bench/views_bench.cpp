// The read-only views over a built engine of a large owner: 20,000 activities over 400 symbols in
// five accounts on a twenty-year calendar (7,305 days), every price already in memory. The build
// runs once, outside the timings; each figure is a view's own work.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <map>

#include "app/divuruvav/engine.hpp"
#include "app/divuruvav/views.hpp"
#include "app/logging.hpp"
#include "app/market/frame.hpp"
#include "app/series/random.hpp"

namespace {

using namespace app::divuruvav;
using app::series::Day;
using app::series::make_day;

constexpr int SYMBOLS = 400;
constexpr int ACTIVITIES = 20000;
const Day TODAY = make_day(2024, 6, 14);
const Day FIRST = make_day(2004, 6, 15);

class Clock final : public app::series::Clock {
 public:
  app::series::Instant now() const override { return app::series::Instant{std::chrono::duration_cast<std::chrono::microseconds>(TODAY.time_since_epoch() + std::chrono::hours{12})}; }
  Day today() const override { return TODAY; }
};

struct World {
  std::map<std::string, Txs> rows;
  std::map<std::string, app::market::Frame> frames;
  std::map<std::string, std::string> ccy;
  app::series::SparseSeries usd;
  Clock clock;

  World() {
    app::series::Pcg64 rng(7);
    std::vector<Day> days;
    for (Day d = FIRST - std::chrono::days{20}; d <= TODAY; d += std::chrono::days{1})
      if (app::series::is_business_day(d)) days.push_back(d);
    for (int s = 0; s < SYMBOLS; ++s) {
      std::string sym = "SYM" + std::to_string(s);
      std::vector<double> close(days.size()), unadj(days.size()), tr(days.size()), split(days.size(), 0.0);
      double p = 20 + s;
      for (std::size_t i = 0; i < days.size(); ++i) {
        p *= 1.0 + 0.01 * rng.standard_normal();
        close[i] = unadj[i] = tr[i] = p;
      }
      frames[sym] = app::series::publish(app::series::DatedTable(
          days, {{"close", close}, {"close_unadj", unadj}, {"close_tr", tr}, {"split", split}}));
      ccy[sym] = s % 5 < 3 ? "USD" : "EUR";
    }
    std::vector<double> rate(days.size());
    for (std::size_t i = 0; i < days.size(); ++i) rate[i] = 1.1 + 0.05 * std::sin(static_cast<double>(i) / 200.0);
    usd = app::series::SparseSeries(days, rate);

    const long span = (TODAY - FIRST).count();
    for (int i = 0; i < ACTIVITIES; ++i) {
      int s = (i * 7919) % SYMBOLS;
      std::string label = "Account " + std::to_string(s % 5);
      Transaction t;
      Day d = FIRST + std::chrono::days{static_cast<long>(i) * span / ACTIVITIES};
      t.date = std::chrono::year_month_day{d};
      t.source = label;
      t.broker = "revolut";
      std::string key = "ISIN" + std::to_string(s);
      if (i % 7 == 6) {
        t.kind = i % 14 == 6 ? "cash" : "dividend";
        t.amount = i % 14 == 6 ? 5000.0 : 12.5;
        t.currency = "EUR";
        if (t.kind == "cash") t.raw["transfer"] = "deposit";
        else t.instrument_key = key;
      } else {
        t.kind = "trade";
        t.instrument_key = key;
        t.name = "Company " + std::to_string(s);
        t.quantity = i % 4 == 3 ? -1.0 : 3.0;
        t.currency = ccy["SYM" + std::to_string(s)];
        t.price = 50.0;
        t.amount = -t.quantity * 50.0;
      }
      rows[label].push_back(std::move(t));
    }
  }

  Services services() {
    Services s = default_services();
    s.clock = &clock;
    s.parse = [this](const std::string&, std::string_view, const std::string& label, const Json*) { return rows.at(label); };
    s.resolve = [](const std::string& key, const std::string&, const std::string&) -> std::optional<std::string> {
      return "SYM" + key.substr(4);
    };
    s.history = [this](const std::string& sym, const std::string&) { return frames.at(sym); };
    s.currency = [this](const std::string& sym) -> std::optional<std::string> { return ccy.at(sym); };
    s.shortname = [](const std::string&) { return std::string(); };
    s.fx_rate_on = [](const std::string& c, Day) { return c == "EUR" ? 1.0 : 1.1; };
    s.fx_series = [this](const std::string& c) {
      if (c != "USD") throw std::runtime_error("No FX data for EUR" + c);
      return usd;
    };
    s.submit = [](std::string, std::function<void()>) { return true; };
    return s;
  }

  std::vector<Source> sources() const {
    std::vector<Source> out;
    for (const auto& [label, r] : rows)
      out.push_back(Source::from_json(Json{{"label", label}, {"kind", "revolut"}, {"content", label}}));
    return out;
  }
};

std::shared_ptr<Engine> built() {
  static World world;
  static std::shared_ptr<Engine> e = [] {
    auto made = Engine::make(world.sources(), "EUR", nullptr, {}, world.services());
    made->ensure_built();
    return made;
  }();
  return e;
}

void BM_SummaryCold(benchmark::State& state) {
  auto e = built();
  for (auto _ : state) {
    state.PauseTiming();
    // a fresh snapshot each round, so the value history is computed again
    auto copy = e->fresh();
    copy->ensure_built();
    state.ResumeTiming();
    benchmark::DoNotOptimize(views::summary(*copy));
  }
}
BENCHMARK(BM_SummaryCold)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SummaryWarm(benchmark::State& state) {
  auto e = built();
  views::summary(*e);
  for (auto _ : state) benchmark::DoNotOptimize(views::summary(*e));
}
BENCHMARK(BM_SummaryWarm)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HistoryUncached(benchmark::State& state) {
  auto e = built();
  auto s = e->state();
  for (auto _ : state) benchmark::DoNotOptimize(views::history_uncached(e->sources(), *s));
}
BENCHMARK(BM_HistoryUncached)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HistoryByAsset(benchmark::State& state) {
  auto e = built();
  for (auto _ : state) benchmark::DoNotOptimize(views::history_by_asset(*e, 20));
}
BENCHMARK(BM_HistoryByAsset)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Asset(benchmark::State& state) {
  auto e = built();
  views::history(*e);  // the reference day reads the memoised history, as after the first page
  for (auto _ : state) benchmark::DoNotOptimize(views::asset(*e, "SYM7"));
}
BENCHMARK(BM_Asset)->Unit(benchmark::kMillisecond)->Iterations(10);

// The money-weighted return over every flow of the portfolio.
void BM_Xirr(benchmark::State& state) {
  auto e = built();
  std::vector<std::pair<Day, double>> flows;
  for (const auto& [k, c] : e->state()->components)
    for (const auto& [d, a] : c->flow_legs) flows.emplace_back(d, -a);
  double value = 0.0;
  for (const auto& [k, c] : e->state()->components)
    if (c->value_eur && !c->value_eur->empty()) value += (*c->value_eur)[c->value_eur->size() - 1];
  flows.emplace_back(TODAY, value);
  for (auto _ : state) benchmark::DoNotOptimize(views::xirr(flows));
  state.counters["flows"] = static_cast<double>(flows.size());
}
BENCHMARK(BM_Xirr)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
