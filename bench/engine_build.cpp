// A whole engine build of a large owner with every price already in memory: 15,000 activities
// (trades, deposits and dividends) over 250 symbols in five accounts, on a twelve-year calendar.
// The market histories are served from prepared frames, as the warm memory tier serves them, so
// the figure is the engine's own work: parsing hand-off, openings, warnings, resolution, pricing,
// flows, cash and publication. Peak resident memory is reported as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <map>

#include "app/divuruvav/engine.hpp"
#include "app/asof.hpp"
#include "app/engines.hpp"
#include "app/logging.hpp"
#include "app/market/frame.hpp"
#include "app/series/random.hpp"

namespace {

using namespace app::divuruvav;
using app::series::Day;
using app::series::make_day;

constexpr int SYMBOLS = 250;
constexpr int ACTIVITIES = 15000;
const Day TODAY = make_day(2024, 6, 14);
const Day FIRST = make_day(2012, 6, 14);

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

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_EngineBuild(benchmark::State& state) {
  static World world;
  auto svc = world.services();
  auto srcs = world.sources();
  long before = peak_kib();
  for (auto _ : state) {
    auto e = Engine::make(srcs, "EUR", nullptr, {}, svc);
    e->ensure_built();
    benchmark::DoNotOptimize(e->state()->components.size());
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib()) / 1024.0;
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_kib() - before) / 1024.0;
}
BENCHMARK(BM_EngineBuild)->Unit(benchmark::kMillisecond)->Iterations(5);

std::shared_ptr<Engine> built_engine() {
  static World world;
  static std::shared_ptr<Engine> e = [] {
    auto x = Engine::make(world.sources(), "EUR", nullptr, {}, world.services());
    x->ensure_built();
    return x;
  }();
  return e;
}

// A display-currency switch of the built engine, back and forth between EUR and USD.
void BM_Rebase(benchmark::State& state) {
  auto e = built_engine();
  bool usd = false;
  for (auto _ : state) {
    usd = !usd;
    e->set_base(usd ? "USD" : "EUR");
  }
}
BENCHMARK(BM_Rebase)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Clone(benchmark::State& state) {
  auto e = built_engine();
  for (auto _ : state) {
    auto copy = e->clone(e->sources(), {});
    benchmark::DoNotOptimize(copy->state()->components.size());
  }
}
BENCHMARK(BM_Clone)->Unit(benchmark::kMillisecond)->Iterations(10);

// A past-day view of the built engine (twelve years, 250 holdings), cut without its cache.
void BM_ViewCut(benchmark::State& state) {
  auto e = built_engine();
  e->set_base("EUR");
  const Day day = make_day(2018, 6, 14);
  for (auto _ : state) benchmark::DoNotOptimize(app::asof::engine_view(e, day));
}
BENCHMARK(BM_ViewCut)->Unit(benchmark::kMillisecond);

// Hits of one stored answer from many threads: the cost of the short guard section, the key lock
// and the look-up.
void BM_MemoHit(benchmark::State& state) {
  static auto e = built_engine();
  app::engines::Viewing v(e);
  const Json key = Json::array({"summary"});
  auto compute = [] { return std::make_shared<const Json>(Json{{"answer", 1}}); };
  app::engines::_engine_memo(key, compute);
  for (auto _ : state) benchmark::DoNotOptimize(app::engines::_engine_memo(key, compute));
}
BENCHMARK(BM_MemoHit)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
