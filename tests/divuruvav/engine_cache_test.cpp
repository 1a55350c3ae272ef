// The per-owner engine cache, its display currency, revisions and answer memo, with literal
// ledgers behind the engine's seams and owners that are not the local one.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <thread>

#include "app/core/bg.hpp"
#include "app/portfolio/engines.hpp"
#include "app/session/record.hpp"
#include "engine_fixture.hpp"

namespace enginetest {
namespace {

namespace engines = app::engines;
using app::divuruvav::Answer;
using app::session::Session;
using Surface = qvtest::FakeQuoteService::Surface;

Answer answer(Json j) { return std::make_shared<const Json>(std::move(j)); }

class EngineCacheTest : public EngineTest {
 protected:
  EngineCacheTest() {
    engines::Seams s;
    s.active_sources = [this] { return sources(version); };
    s.saved_base = [this] { return saved; };
    s.owner_sid = [] { return std::string("owner-under-test"); };
    s.tx_loader_for = [](const std::string&) { return app::divuruvav::TxLoader{}; };
    s.services = [this] { return services(); };
    s.schedule_engine = [this](const engines::EnginePtr&) { ++scheduled; };
    s.prebuild_delay = 0.2;
    engines::set_seams(s);
    ledger.trade("A", "2024-06-04", "XX1", "Own", 1, -10, "EUR", 10).broker = "ibkr";
  }
  ~EngineCacheTest() override {
    eventually([] { return engines::_background_threads() == 0; });
    engines::set_seams({});
  }

  std::shared_ptr<Session> owner = std::make_shared<Session>("0123456789abcdef0123456789abcdef", dir.path());
  std::string version = "1";
  std::string saved = "EUR";
  std::atomic<int> scheduled{0};
};

TEST_F(EngineCacheTest, SlotIsFilledOnceAndViewsOverrideIt) {
  app::session::Bind as(owner);
  std::vector<engines::EnginePtr> seen(8);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back(app::ctx::wrap([&, i] { seen[i] = engines::_engine(); }));
    for (auto& t : ts) t.join();
  }
  for (const auto& e : seen) EXPECT_EQ(e, seen[0]);
  auto e = seen[0];
  EXPECT_FALSE(e->built());
  EXPECT_EQ(e->base(), "EUR");
  EXPECT_EQ(engines::_slot_engine(*owner), e);

  auto v1 = engine(), v2 = engine();
  {
    engines::Viewing outer(v1);
    EXPECT_EQ(engines::_engine(), v1);
    {
      engines::Viewing inner(v2);
      EXPECT_EQ(engines::_engine(), v2);
    }
    EXPECT_EQ(engines::_engine(), v1);
    EXPECT_EQ(engines::_slot_engine(*owner), e);
  }
  EXPECT_EQ(engines::_engine(), e);
}

TEST_F(EngineCacheTest, BurstOfChangesBuildsOnlyTheLatestEngineOnce) {
  app::session::Bind as(owner);
  auto first = engines::_engine();
  first->ensure_built();
  engines::_rebuild_from_sources();
  auto mid = engines::_engine();
  version = "2";
  engines::_rebuild_from_sources();
  auto latest = engines::_engine();
  EXPECT_NE(mid, latest);
  EXPECT_EQ(mid->build_status()["phase"], "queued");
  EXPECT_EQ(latest->build_status()["phase"], "queued");
  ASSERT_TRUE(eventually([] { return engines::_background_threads() == 0; }));
  EXPECT_TRUE(latest->built());
  EXPECT_FALSE(mid->built());
  EXPECT_EQ(scheduled, 1);

  // A reader that builds first: the timer finds it built and still schedules the classification.
  engines::_rebuild_from_sources();
  engines::ensure_built();
  ASSERT_TRUE(eventually([] { return engines::_background_threads() == 0; }));
  EXPECT_EQ(scheduled, 2);
}

// Threads of this process now.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(EngineCacheTest, ThousandQuickChangesShareOneTimerAndOneBuild) {
  app::session::Bind as(owner);
  auto slow = engines::seams();
  slow.prebuild_delay = 1.0;  // longer than any pause between two changes of the burst
  engines::set_seams(slow);
  engines::_engine()->ensure_built();
  // The background workers run already, as they do in a service that has built once.
  app::bg::ensure();
  const std::size_t before = thread_count();
  std::size_t most = before;
  engines::EnginePtr latest;
  for (int i = 0; i < 1000; ++i) {
    version = std::to_string(i % 2 + 2);  // a toggle: the sources change back and forth
    engines::_rebuild_from_sources();
    most = std::max(most, thread_count());
    // A later change moves the one deadline: nothing is counted twice for the owner.
    EXPECT_EQ(engines::_background_threads(), 1) << i;
  }
  latest = engines::_engine();
  EXPECT_LE(most, before + 1) << "threads grew from " << before;
  ASSERT_TRUE(eventually([] { return engines::_background_threads() == 0; }));
  EXPECT_TRUE(latest->built());
  EXPECT_EQ(scheduled, 1);
  EXPECT_LE(thread_count(), before + 1);
}

TEST_F(EngineCacheTest, DayRollRenewsAndARenewalThatLostKeepsTheWinner) {
  app::session::Bind as(owner);
  auto e = engines::engine_for_today();
  EXPECT_TRUE(e->built());
  EXPECT_EQ(engines::engine_for_today(), e);
  clock.advance_days(1);
  auto today = engines::engine_for_today();
  EXPECT_NE(today, e);
  EXPECT_TRUE(today->built());
  EXPECT_EQ(today->state()->index->last, TODAY + std::chrono::days{1});
  EXPECT_EQ(engines::_renew(e), today);  // `e` left the slot already: nothing installed
}

TEST_F(EngineCacheTest, DisplayCurrencyIsAppliedAtOnceOrInTheBackground) {
  app::session::Bind as(owner);
  saved = "GBP";
  EXPECT_EQ(engines::display_base(), "GBP");  // the saved currency of a new owner's engine
  auto e = engines::_engine();
  engines::set_display_base("GBP");
  EXPECT_EQ(e->memo_epoch(), 0u);  // same currency: no rebase
  engines::set_display_base("USD");
  EXPECT_EQ(e->base(), "USD");  // free engine: switched at once

  // While a build holds the engine, the switch goes to a background thread; a newer choice made
  // while it waits wins.
  symbols["SLOWCO"] = "SLOW";
  chart("SLOW", D("2024-06-03"), std::vector<double>(10, 10.0));
  ledger.trade("A", "2024-06-05", "SLOWCO", "Slow", 1, -10, "USD", 10).broker = "ibkr";
  quotes.set_delay(Surface::history, std::chrono::milliseconds{400});
  version = "2";
  engines::_rebuild_from_sources();
  auto busy = engines::_engine();
  std::thread build([&] { busy->ensure_built(); });
  ASSERT_TRUE(eventually([&] { return busy->build_status()["phase"] == "prices"; }));
  engines::set_display_base("CHF");
  engines::set_display_base("EUR");
  EXPECT_EQ(engines::display_base(), "EUR");
  EXPECT_EQ(busy->base(), "USD");
  build.join();
  ASSERT_TRUE(eventually([] { return engines::_background_threads() == 0; }));
  EXPECT_EQ(busy->base(), "EUR");
  EXPECT_TRUE(busy->built());
}

TEST_F(EngineCacheTest, RevisionsFollowSerialClearsEpochAndCurrency) {
  app::session::Bind as(owner);
  auto e = engines::_engine();
  auto other = engine();
  const auto n = engines::_engine_serial(e);
  EXPECT_EQ(engines::_engine_serial(other), n + 1);
  EXPECT_EQ(engines::_engine_serial(e), n);
  const std::string s = std::to_string(n);
  EXPECT_EQ(engines::_divuruvav_rev(), s + ".0.0.EUR");
  e->ensure_built();
  EXPECT_EQ(engines::rev_of(e), s + ".0.0.EUR");
  e->set_base("USD");
  EXPECT_EQ(engines::rev_of(e), s + ".0.4.USD");
  EXPECT_EQ(engines::_divuruvav_shape_rev(), s + ".USD");
  engines::_clear_memo_on(e);
  engines::_clear_engine_memo();
  EXPECT_EQ(engines::_divuruvav_rev(), s + ".2.4.USD");
  EXPECT_EQ(engines::_divuruvav_shape_rev(), s + ".USD");
}

// ---- The answer memo ------------------------------------------------------------------------------

TEST_F(EngineCacheTest, SingleFlightUnderSixtyFourCallers) {
  auto e = engine();
  engines::Viewing v(e);
  std::atomic<int> computes{0};
  std::barrier start(64);
  std::vector<Answer> got(64);
  std::vector<std::thread> ts;
  for (int i = 0; i < 64; ++i)
    ts.emplace_back(app::ctx::wrap([&, i] {
      start.arrive_and_wait();
      got[i] = engines::_engine_memo(Json::array({"summary"}), [&] {
        ++computes;
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        return answer(Json{{"n", 1}});
      });
    }));
  for (auto& t : ts) t.join();
  EXPECT_EQ(computes, 1);
  for (const auto& a : got) EXPECT_EQ(a, got[0]);
  EXPECT_TRUE(engines::_memo_has(Json::array({"summary"})));
}

TEST_F(EngineCacheTest, EpochRuleRefusesStoresAcrossAChange) {
  auto e = engine();
  engines::Viewing v(e);
  const Json key = Json::array({"history"});
  struct Case {
    const char* name;
    int rebases_during;  // rebases run inside each compute, for this many computes
    int computes;
    bool stored;
  };
  for (const Case& c : {Case{"steady", 0, 1, true}, Case{"moved once", 1, 2, true}, Case{"moved thrice", 3, 3, false}}) {
    SCOPED_TRACE(c.name);
    engines::_clear_memo_on(e);
    int calls = 0;
    Answer out = engines::_engine_memo(key, [&] {
      if (calls++ < c.rebases_during) e->set_base(calls % 2 ? "USD" : "EUR");
      return answer(Json{{"call", calls}});
    });
    EXPECT_EQ(calls, c.computes);
    EXPECT_EQ((*out)["call"], c.computes);
    EXPECT_EQ(engines::_memo_has(key), c.stored);
    EXPECT_EQ(engines::_memo_lock_count(e), c.stored ? 1u : 0u);
  }
  // An odd epoch refuses a store even when it did not move.
  {
    app::divuruvav::MemoWrite w(e.get(), 1);
    EXPECT_FALSE(w.keep());
  }
}

TEST_F(EngineCacheTest, ErrorsAreNotMemoisedAndLeaveNoLock) {
  auto e = engine();
  engines::Viewing v(e);
  const Json key = Json::array({"risk", "x"});
  EXPECT_THROW(engines::_engine_memo(key, []() -> Answer { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(engines::_memo_has(key));
  EXPECT_EQ(engines::_memo_lock_count(e), 0u);
  int n = 0;
  engines::_engine_memo(key, [&] { return answer(++n); });
  engines::_engine_memo(key, [&] { return answer(++n); });
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(engines::_memo_peek(e, Json::array({"nope"})));

  auto entries = engines::memo_entries(e);
  ASSERT_EQ(entries.size(), 1u);
  auto copy = engine();
  engines::adopt_memo(copy, entries);
  engines::Viewing vc(copy);
  EXPECT_EQ(engines::_engine_memo(key, [&] { return answer(++n); }), entries[0].second);
  EXPECT_EQ(n, 1);
  engines::_drop_engine_memo_where([](const Json& k) { return k[0] == "risk"; });
  EXPECT_FALSE(engines::_memo_has(key));
}

TEST_F(EngineCacheTest, KeepsEightChartStartsPerPrefix) {
  auto e = engine();
  engines::Viewing v(e);
  auto store = [&](Json key) { engines::_engine_memo(key, [&] { return answer(key); }, true); };
  store(Json::array({"benchmark", "SPY", nullptr}));
  store(Json::array({"benchmark", "QQQ", "2020-01-01"}));
  store(Json::array({"inflation", "2020-01-01"}));
  for (int i = 1; i <= 9; ++i) store(Json::array({"benchmark", "SPY", "2020-01-0" + std::to_string(i)}));
  EXPECT_FALSE(engines::_memo_has(Json::array({"benchmark", "SPY", "2020-01-01"})));
  for (int i = 2; i <= 9; ++i)
    EXPECT_TRUE(engines::_memo_has(Json::array({"benchmark", "SPY", "2020-01-0" + std::to_string(i)})));
  EXPECT_TRUE(engines::_memo_has(Json::array({"benchmark", "SPY", nullptr})));
  EXPECT_TRUE(engines::_memo_has(Json::array({"benchmark", "QQQ", "2020-01-01"})));
  EXPECT_TRUE(engines::_memo_has(Json::array({"inflation", "2020-01-01"})));
  EXPECT_EQ(engines::_memo_lock_count(e), 11u);

  // Storing a kept start again makes it the newest: the next eviction takes the one after it.
  app::divuruvav::AnswerMap m;
  for (int i = 1; i <= 8; ++i)
    app::divuruvav::keep_chart_start(m, Json::array({"p", i}), answer(i));
  app::divuruvav::keep_chart_start(m, Json::array({"p", 1}), answer(1));
  auto gone = app::divuruvav::keep_chart_start(m, Json::array({"p", 9}), answer(9));
  EXPECT_EQ(gone, std::vector<Json>{Json::array({"p", 2})});
}

// Readers memoise an answer of the published state while quote refreshes publish new prices: once
// a refresh has returned, no answer of an earlier state is handed out.
TEST_F(EngineCacheTest, NoStaleAnswerAfterAQuoteRefresh) {
  symbols["US0378331005"] = "AAPL";
  chart("AAPL", D("2024-06-03"), {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
  ledger.trade("A", "2024-06-04", "US0378331005", "Apple", 10, -1010, "USD", 101).broker = "ibkr";
  auto svc = services();
  std::atomic<int> price{120};
  svc.quote_batch = [&](const std::vector<std::string>&) {
    return std::map<std::string, app::series::SparseSeries>{
        {"AAPL", app::series::SparseSeries({TODAY}, {static_cast<double>(price.load())})},
        {"EURUSD=X", app::series::SparseSeries({TODAY}, {1.25})}};
  };
  auto e = Engine::make(sources(), "EUR", nullptr, {}, svc);
  e->ensure_built();
  const Json key = Json::array({"last"});
  auto value_now = [&] {
    auto s = e->state();
    const auto& v = s->component({"A", "AAPL"})->price_native;
    return (*v)[v->size() - 1];
  };
  auto compute = [&] {
    double v = value_now();
    std::this_thread::sleep_for(std::chrono::microseconds{200});
    return answer(v);
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      while (!stop) app::divuruvav::state_memo(*e, key, compute);
    });
  for (int round = 0; round < 40; ++round) {
    ++price;
    EXPECT_TRUE(e->refresh_quotes());
    const double now = value_now();
    EXPECT_DOUBLE_EQ(now, static_cast<double>(price.load()));
    EXPECT_EQ(app::divuruvav::state_memo(*e, key, compute)->get<double>(), now) << "round " << round;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(e->memo_epoch(), 80u);
}

}  // namespace
}  // namespace enginetest
