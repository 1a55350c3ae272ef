// From a statement to the valued portfolio, the way a user meets it: a synthetic Kraken ledger
// (15,000 trades over 250 coins and twelve years = 30,000 rows, and 40,000 trades over 400 coins =
// 80,000 rows) goes through the real upload handler into the SQLite store, the owner's engine is
// built from the store with the engine cache's own services, and the summary route answers the
// holdings. The quote service is either refused at once (a closed port on 127.0.0.1) or the fake
// quote service with every coin's history already warm in the market cache.
//  - BM_UploadToSummary/<trades>/<coins>/<warm>: one iteration a fresh owner; counters split the
//    time into upload, build and first summary, with the holdings answered and the peak RSS;
//  - BM_ReadRoute/<route>: GET trades (page 1, a filtered page), trade-days, activity and a past
//    day's as-of summary on a 60,000-row ledger after its first build: the first call (counter
//    first_ms, the engine's answers cleared before it) and the later ones (the time per iteration;
//    the as-of day changes every call, so each cuts its own view).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "app/compat/csv.hpp"
#include "app/core/ctx.hpp"
#include "app/core/logging.hpp"
#include "app/db/db.hpp"
#include "app/desktop/desktop.hpp"
#include "app/formats/catalogue.hpp"
#include "app/instruments/asset_ids.hpp"
#include "app/market/foundation.hpp"
#include "app/parsers/common.hpp"
#include "app/portfolio/asof.hpp"
#include "app/portfolio/engines.hpp"
#include "app/routers/asof_api.hpp"
#include "app/routers/divuruvav_api.hpp"
#include "app/routers/divuruvav_trades.hpp"
#include "app/routers/sources.hpp"
#include "app/session/record.hpp"
#include "app/store/store.hpp"
#include "app/txstore/txstore.hpp"
#include "bench_support.hpp"
#include "fakes/fake_quote_service.hpp"
#include "importapi/served.hpp"
#include "support/test_support.hpp"

namespace {

namespace api = app::routers::divuruvav_api;
namespace src = app::routers::sources;
using importapi::Owner;  // a bound owner of its own (a fresh id per iteration: no upload repeats another's)
using qvtest::FakeQuoteService;
using Clock = std::chrono::steady_clock;

const app::series::Day FIRST = app::series::make_day(2013, 1, 2);
constexpr int YEARS = 12;

std::string coin(int i) {
  std::string c = "Q";
  c += static_cast<char>('A' + i / 26 % 26);
  c += static_cast<char>('A' + i % 26);
  return c;
}

// A Kraken ledger export: each trade a fiat leg (ZEUR) and a coin leg sharing a refid, spread
// evenly over twelve years; three buys for each sell, the sells a third of a buy, so every coin
// ends with a holding.
std::string kraken_ledger(int trades, int coins) {
  std::mt19937 rng(11);
  std::string s = "\"txid\",\"refid\",\"time\",\"type\",\"subtype\",\"aclass\",\"subclass\",\"asset\",\"wallet\",\"amount\",\"fee\",\"balance\"\n";
  s.reserve(static_cast<std::size_t>(trades) * 190);
  const long span = YEARS * 365L;
  char line[256];
  for (int i = 0; i < trades; ++i) {
    const auto day = std::chrono::year_month_day{FIRST + std::chrono::days{static_cast<long>(i) * span / trades}};
    const int c = static_cast<int>(rng() % static_cast<unsigned>(coins));
    const bool sell = i % 4 == 3;
    const double qty = (sell ? 1.0 : 3.0) * (1 + static_cast<int>(rng() % 50)) / 10.0;
    const double price = 10.0 + c + static_cast<double>(i % 97);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()), i % 24, i % 60, (i * 7) % 60);
    std::snprintf(line, sizeof line,
                  "\"L%dA\",\"R%d\",\"%s\",\"trade\",\"\",\"currency\",\"fiat\",\"ZEUR\",\"spot\",\"%.2f\",\"%.2f\",\"0\"\n",
                  i, i, stamp, sell ? qty * price : -qty * price, 0.25 + (i % 5) * 0.1);
    s += line;
    std::snprintf(line, sizeof line,
                  "\"L%dB\",\"R%d\",\"%s\",\"trade\",\"\",\"currency\",\"crypto\",\"%s\",\"spot\",\"%.4f\",\"0\",\"0\"\n", i,
                  i, stamp, coin(c).c_str(), sell ? -qty : qty);
    s += line;
  }
  return s;
}

// A port on 127.0.0.1 that was free a moment ago and that nothing listens on.
unsigned short closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The process's store, modules and the two quote services, set up once.
struct World {
  qvtest::TempDir dir;
  std::unique_ptr<FakeQuoteService> quotes;
  std::string refused_url;
  std::atomic<int> owners{0};

  World() {
    ::setenv("NO_BENCH_WARM", "1", 1);
    // Every owner of the run uploads from the same caller: the per-caller upload limit is lifted.
    ::setenv("UPLOAD_RPM_PER_ACCOUNT", "1000000", 1);
    ::setenv("UPLOAD_RPM_PER_IP", "1000000", 1);
    ::setenv("MARKET_CACHE_DIR", dir.path().c_str(), 1);
    // QV_BENCH_LOG=INFO shows the build's phase lines.
    app::logging::configure(std::getenv("QV_BENCH_LOG") ? std::getenv("QV_BENCH_LOG") : "WARNING");
    qvtest::open_sqlite_store(dir.path());
    app::formats::register_all();
    app::txstore::install();
    app::store::set_owner_id_hook([](const app::session::Session& s) { return s.id; });
    app::parsers::set_coin_resolver([](std::string_view code, app::parsers::Date when, std::string_view venue) {
      return app::asset_ids::canonical(code, when, venue);
    });
    src::set_engine_seam(app::desktop::engine_seam());
    // The cache's timer would build each owner's engine 2.5 s later on a thread of its own; here the
    // summary asks for the build itself, as a front end that polls at once does.
    auto seams = app::engines::seams();
    seams.prebuild_delay = 24 * 3600.0;
    app::engines::set_seams(seams);
    app::asof::Neighbours n;
    n.categories = [] { return app::divuruvav::Json::object(); };
    app::asof::set_neighbours(n);

    // A port nothing listens on: every quote request is refused at once.
    refused_url = "http://127.0.0.1:" + std::to_string(closed_port());
    quotes = std::make_unique<FakeQuoteService>();
    std::vector<double> closes;
    for (app::series::Day d = FIRST - std::chrono::days{10}; d <= app::series::system_clock().today(); d += std::chrono::days{1})
      if (app::series::is_business_day(d)) closes.push_back(20.0 + static_cast<double>(closes.size() % 300) / 10.0);
    const auto chart = FakeQuoteService::weekdays(FIRST - std::chrono::days{10}, closes);
    for (int i = 0; i < 400; ++i) quotes->set_chart(coin(i) + "-USD", chart);
    auto fx = chart;
    fx.currency = "USD";
    quotes->set_chart("EURUSD=X", fx);
  }
  void use_quotes(bool warm) {
    app::market::QuoteSettings q = app::market::quote_settings();
    q.chart_base_url = q.quote_base_url = warm ? quotes->base_url() : refused_url;
    app::market::set_quote_settings(q);
  }
  std::string next_owner() { return "bench-owner-" + std::to_string(++owners); }
};

World& world() {
  static World w;
  return w;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

src::UploadRequest upload_of(const std::string& text) {
  src::UploadRequest up;
  up.raw = text;
  up.filename = "kraken_ledgers.csv";
  up.declared_size = text.size();
  return up;
}

struct Phases {
  double upload = 0, build = 0, summary = 0;
  std::size_t holdings = 0;
};

// One owner's whole road: upload, build, first summary.
Phases road(const std::string& text) {
  Owner owner(world().next_owner());
  Phases p;
  auto t0 = Clock::now();
  src::sources_upload(upload_of(text));
  p.upload = ms_since(t0);
  t0 = Clock::now();
  app::engines::ensure_built();
  p.build = ms_since(t0);
  t0 = Clock::now();
  auto res = api::summary_response();
  p.summary = ms_since(t0);
  const auto body = nlohmann::json::parse(res.body);
  p.holdings = body.at("holdings").size();
  // The cache's pending timer keeps the owner's session: its engine is let go here, so the peak
  // memory is one owner's road.
  owner.session->engine.store(nullptr);
  return p;
}

void BM_UploadToSummary(benchmark::State& state) {
  const int trades = static_cast<int>(state.range(0)), coins = static_cast<int>(state.range(1));
  const bool warm = state.range(2) != 0;
  const std::string text = kraken_ledger(trades, coins);
  world().use_quotes(warm);
  if (warm) road(text);  // the first owner fills the market cache: later ones find every history warm
  Phases sum;
  for (auto _ : state) {
    const Phases p = road(text);
    sum.upload += p.upload;
    sum.build += p.build;
    sum.summary += p.summary;
    sum.holdings = p.holdings;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["upload_ms"] = sum.upload / n;
  state.counters["build_ms"] = sum.build / n;
  state.counters["summary_ms"] = sum.summary / n;
  state.counters["holdings"] = static_cast<double>(sum.holdings);
  state.counters["rows"] = 2.0 * trades;
  state.counters["text_MB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_MB"] = qvbench::peak_rss_mb();
  if (sum.holdings == 0) state.SkipWithError("the summary answered no holdings");
}
BENCHMARK(BM_UploadToSummary)
    ->ArgNames({"trades", "coins", "warm"})
    ->Args({15000, 250, 0})
    ->Args({15000, 250, 1})
    ->Args({40000, 400, 0})
    ->Args({40000, 400, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// One owner with a 60,000-row ledger, built once; its routes are then asked again and again.
struct ReadOwner {
  std::shared_ptr<app::session::Session> session;
  ReadOwner() {
    world().use_quotes(false);
    Owner owner(world().next_owner());  // bound only while the ledger is uploaded and built
    src::sources_upload(upload_of(kraken_ledger(30000, 250)));
    app::engines::ensure_built();
    session = owner.session;
  }
};

app::web::Response read_route(int route, int& day) {
  switch (route) {
    case 0:
      return api::respond(api::divuruvav_trades({}));
    case 1: {
      api::TradesQuery q;
      q.symbols = "XC:QAB,XC:QBC";
      q.side = "buy";
      q.from_ = "2016-01-01";
      q.offset = 10;
      return api::respond(api::divuruvav_trades(q));
    }
    case 2:
      return api::respond(api::trade_days_answer());
    case 3:
      return api::respond(api::divuruvav_activity());
    default: {
      // A different past day every call, so no cut view or as-of memo is reused.
      const auto d = app::series::make_day(2015, 1, 5) + std::chrono::days{7 * (day++ % 400)};
      return api::summary_response(app::series::format_day(d));
    }
  }
}

void BM_ReadRoute(benchmark::State& state) {
  static ReadOwner reader;
  // The bench thread answers as this owner.
  auto c = app::ctx::current();
  c.session = reader.session;
  app::ctx::Bind bind(std::move(c));
  const int route = static_cast<int>(state.range(0));
  int day = 0;
  // The first call after the build (nothing of the engine's answers kept yet), then the later ones.
  app::engines::_clear_engine_memo();
  const auto t0 = Clock::now();
  std::size_t bytes = read_route(route, day).body.size();
  state.counters["first_ms"] = ms_since(t0);
  for (auto _ : state) bytes = read_route(route, day).body.size();
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["peak_MB"] = qvbench::peak_rss_mb();
}
BENCHMARK(BM_ReadRoute)
    ->ArgName("route")  // 0 trades page 1, 1 trades filtered, 2 trade-days, 3 activity, 4 as-of summary
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
