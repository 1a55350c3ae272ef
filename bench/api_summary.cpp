// The portfolio summary route on the build benchmark's owner (15,000 activities over 250 symbols in
// five accounts on a twelve-year calendar, every price in memory), with a real SQLite store for the
// owner's categories, account names and platforms:
//  - BM_SummaryMemoised: the route's answer (handler and JSON text) when another module has stored the
//    engine's summary (the common case), per-call p50 and p99 as counters;
//  - BM_SummaryCold: the first summary of a freshly built engine (nothing stored);
//  - BM_SummaryWrk/N: the same route over HTTP through the launch guard, wrk at N (1, 16, 64)
//    connections for 5 s (skipped when wrk is missing), p50/p99 and requests per second as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app/db/db.hpp"
#include "app/security/desktop_security.hpp"
#include "app/divuruvav/views.hpp"
#include "app/portfolio/engines.hpp"
#include "app/core/logging.hpp"
#include "app/routers/divuruvav_api.hpp"
#include "app/session/record.hpp"
#include "app/store/store.hpp"
#include "app/web/server.hpp"
#include "support/served_app.hpp"
#include "support/test_support.hpp"
#include "synthetic_portfolio.hpp"
#include "wrk.hpp"

namespace {

using namespace bench_portfolio;
namespace api = app::routers::divuruvav_api;
namespace engines = app::engines;

constexpr int SYMBOLS = 250;
constexpr int ACTIVITIES = 15000;
const Day FIRST = make_day(2012, 6, 14);
const std::string SECRET(48, 'b');

struct Setup {
  qvtest::TempDir dir;
  World world{SYMBOLS, ACTIVITIES, FIRST};
  std::shared_ptr<Engine> engine;

  Setup() {
    app::logging::configure("WARNING");
    app::db::configure("sqlite:///" + (dir.path() / "main.db").string());
    app::db::upgrade(*app::db::get_engine(), qvtest::source_dir() / "backend" / "alembic");
    app::store::set_owner_id_hook([](const app::session::Session& s) { return s.id; });
    engine = Engine::make(world.sources(), "EUR", nullptr, {}, world.services());
    engine->ensure_built();
  }
  // The built engine as the local owner's, with its summary stored as the alert digests store it.
  void install_memoised() {
    engines::_set_engine(engine);
    engines::_engine_memo(api::memo_key("summary"), [this] { return api::share(app::divuruvav::views::summary(*engine)); });
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_SummaryMemoised(benchmark::State& state) {
  setup().install_memoised();
  std::vector<double> us;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = api::summary_response();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    bytes = res.body.size();
  }
  state.counters["p50_us"] = pct(us, 0.50);
  state.counters["p99_us"] = pct(us, 0.99);
  state.counters["body_KiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_SummaryMemoised)->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_SummaryCold(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = s.engine->fresh();
    fresh->ensure_built();
    engines::_set_engine(fresh);
    state.ResumeTiming();
    benchmark::DoNotOptimize(api::summary_response());
  }
}
BENCHMARK(BM_SummaryCold)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SummaryWrk(benchmark::State& state) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    state.SkipWithError("wrk is not installed");
    return;
  }
  auto& s = setup();
  s.install_memoised();
  qvtest::GuardedApp served(SECRET, [](app::web::App& web) { app::web::include_flat(web, api::router()); });
  const auto script = s.dir.path() / "secret.lua";
  qvtest::write_file(script, "wrk.headers[\"" + std::string(app::desktop_security::SECRET_HEADER) + "\"] = \"" +
                                 SECRET + "\"\n");
  const std::string url = "http://127.0.0.1:" + std::to_string(served.port()) + "/api/divuruvav/summary";
  qvbench::Figures f;
  for (auto _ : state) f = qvbench::run_wrk(url, static_cast<int>(state.range(0)), 5, script);
  state.counters["p50_ms"] = f.p50_ms;
  state.counters["p99_ms"] = f.p99_ms;
  state.counters["req_per_s"] = f.rps;
  state.counters["non2xx"] = static_cast<double>(f.non2xx);
}
BENCHMARK(BM_SummaryWrk)->Unit(benchmark::kSecond)->Iterations(1)->Arg(1)->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
