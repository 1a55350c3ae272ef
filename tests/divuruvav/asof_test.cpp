// Past-day views of literal engines: part parsing, day refusals, the cut, its cache, the
// selectable range, the day summary and open accounts, and the memoised as-of answers.
#include <gtest/gtest.h>

#include <thread>

#include "app/portfolio/asof.hpp"
#include "app/divuruvav/views.hpp"
#include "app/compat/numbers.hpp"
#include "app/session/record.hpp"
#include "engine_fixture.hpp"

namespace enginetest {
namespace {

namespace asof = app::asof;
using app::series::format_day;

std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const asof::AsOfError& e) {
    EXPECT_EQ(e.status, 400);
    return e.what();
  }
  return "<no refusal>";
}

double last(const app::series::SharedDaySeries& s) { return (*s)[s->size() - 1]; }

TEST(AsOfParts, ParsesKnownPartsAndRefusesUnknownOnes) {
  struct Case {
    std::optional<std::string> text;
    std::vector<std::string> parts;
    std::string refusal;
  };
  const std::string choose = " (choose from summary, performance, contributions, breakdown, risk, dividends).";
  const std::vector<Case> cases{
      {std::nullopt, {"summary", "performance", "contributions", "breakdown"}, ""},
      {"", {"summary", "performance", "contributions", "breakdown"}, ""},
      {"risk, summary,risk", {"summary", "risk"}, ""},
      {" , ,", {}, ""},
      {"summary,Risk", {}, "Unknown part(s): Risk" + choose},
      {"zeta, summary, alpha", {}, "Unknown part(s): alpha, zeta" + choose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    if (c.refusal.empty()) EXPECT_EQ(asof::parse_parts(c.text), c.parts);
    else EXPECT_EQ(refusal([&] { asof::parse_parts(c.text); }), c.refusal);
  }
}

TEST(AsOfRuns, StretchesOfTrueDays) {
  const Day d1 = D("2024-01-01");
  auto day = [&](int i) { return d1 + std::chrono::days{i - 1}; };
  using Runs = std::vector<std::pair<Day, Day>>;
  EXPECT_EQ(asof::_runs(d1, {false, true, true, false, true}), (Runs{{day(2), day(3)}, {day(5), day(5)}}));
  EXPECT_EQ(asof::_runs(d1, {false, false}), Runs{});
  EXPECT_EQ(asof::_runs(d1, {}), Runs{});
  EXPECT_EQ(asof::_runs(d1, {true, true, true}), (Runs{{day(1), day(3)}}));
}

TEST(AsOfBasis, RanksEachWayAHoldingIsPriced) {
  using app::divuruvav::Component;
  Transaction priced, unpriced;
  priced.price = 12.0;
  unpriced.price = 0.0;
  auto days = [](std::vector<const char*> texts) {
    std::vector<Day> out;
    for (auto t : texts) out.push_back(D(t));
    return std::make_shared<const std::vector<Day>>(std::move(out));
  };
  // Daily quotes up to 06-03: the allowed gap is the floor of 3 days.
  auto daily = days({"2024-05-30", "2024-05-31", "2024-06-01", "2024-06-02", "2024-06-03"});
  struct Case {
    const char* name;
    std::string source;
    std::shared_ptr<const std::vector<Day>> obs;
    bool trade_price;
    const char* day;
    std::string basis;
    std::optional<Day> price_day;
  };
  const std::vector<Case> cases{
      {"manual", "manual", nullptr, true, "2024-06-05", "model", D("2024-06-05")},
      {"trades with a price", "trades", daily, true, "2024-06-05", "trade-price", std::nullopt},
      {"no quotes, no price", "market", nullptr, false, "2024-06-05", "none", std::nullopt},
      {"empty quotes", "exchange", days({}), false, "2024-06-05", "none", std::nullopt},
      {"before the first quote", "market", daily, false, "2024-05-20", "back-filled", std::nullopt},
      {"before the first quote, traded", "market", daily, true, "2024-05-20", "trade-price", std::nullopt},
      {"within the gap", "market", daily, false, "2024-06-06", "close", D("2024-06-03")},
      {"beyond the gap", "market", daily, true, "2024-06-07", "carried", D("2024-06-03")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Component comp;
    comp.price_source = c.source;
    comp.price_obs_days = c.obs;
    comp.txs = {&unpriced};
    if (c.trade_price) comp.txs.push_back(&priced);
    auto [basis, day] = asof::_basis(comp, D(c.day));
    EXPECT_EQ(basis, c.basis);
    EXPECT_EQ(day, c.price_day);
  }
}

class AsOfTest : public EngineTest {
 protected:
  void SetUp() override {
    mixed_ledger();
  }
};

TEST_F(AsOfTest, ViewCutsSeriesRowsAndFlowsAtTheDay) {
  auto e = engine();
  e->ensure_built();
  auto live = e->state();
  ASSERT_EQ(live->index->first, D("2024-06-03"));
  struct Case {
    const char* day;
    std::size_t days;
    double qty;
    std::size_t legs;
    double cash_c;
  };
  for (const Case& c : {Case{"2024-06-03", 1, 0, 0, 0}, Case{"2024-06-07", 5, 10, 1, 100},
                        Case{"2024-06-11", 9, 6, 2, 100}, Case{"2024-06-14", 12, 6, 2, 150}}) {
    SCOPED_TRACE(c.day);
    auto v = asof::engine_view(e, D(c.day));
    auto s = v->state();
    EXPECT_TRUE(v->built());
    EXPECT_EQ(v->memo_epoch(), 0u);
    EXPECT_EQ(s->index->last, D(c.day));
    EXPECT_EQ(s->cash_eur->size(), c.days);
    EXPECT_EQ(s->cash_true.at("C")->size(), c.days);
    const auto& a = *s->component({"A", "AAPL"});
    EXPECT_EQ(a.qty->size(), c.days);
    EXPECT_DOUBLE_EQ(last(a.qty), c.qty);
    // The cut shares the live values rather than copying them.
    EXPECT_EQ(a.qty->values().data(), live->component({"A", "AAPL"})->qty->values().data());
    EXPECT_EQ(a.flow_legs.size(), c.legs);
    EXPECT_EQ(a.flow_events.size(), c.legs);
    EXPECT_EQ(std::tuple(a.flows_eur, a.invested_eur), app::divuruvav::_flow_totals(a.flow_legs));
    if (a.price_asof) {
      EXPECT_LE(*a.price_asof, D(c.day));
    }
    EXPECT_DOUBLE_EQ(last(s->cash_by_label.at("C")), c.cash_c);
    for (const auto* t : s->cash_rows_all) EXPECT_LE(app::divuruvav::day_of(*t), D(c.day));
    EXPECT_EQ(s->short_positions, live->short_positions);  // the whole ledger's reports are shared
  }
  // The live engine is untouched.
  EXPECT_EQ(e->state(), live);

  for (const char* outside : {"2024-06-02", "2024-06-15"})
    EXPECT_EQ(refusal([&] { asof::engine_view(e, D(outside)); }),
              std::string(outside) + " is outside the portfolio's calendar (2024-06-03 \u2013 2024-06-14).");
}

TEST_F(AsOfTest, ViewCacheKeepsFourDaysPerRevision) {
  auto e = engine();
  auto v5 = asof::view_for(e, D("2024-06-05"));
  EXPECT_EQ(asof::view_for(e, D("2024-06-05")), v5);
  for (const char* d : {"2024-06-06", "2024-06-07", "2024-06-08"}) asof::view_for(e, D(d));
  asof::view_for(e, D("2024-06-05"));  // a hit makes it the most recent
  asof::view_for(e, D("2024-06-09"));  // evicts 06-06
  std::vector<std::string> days;
  for (const auto& [d, v] : asof::cuts_of(e)) days.push_back(d);
  EXPECT_EQ(days, (std::vector<std::string>{"2024-06-07", "2024-06-08", "2024-06-05", "2024-06-09"}));

  e->set_base("USD");  // a new revision: the cache no longer answers
  EXPECT_TRUE(asof::cuts_of(e).empty());
  auto again = asof::view_for(e, D("2024-06-05"));
  EXPECT_NE(again, v5);
  EXPECT_EQ(again->base(), "USD");
  EXPECT_EQ(asof::cuts_of(e).size(), 1u);
}

TEST_F(AsOfTest, ScopeHandsOutThePastDaysViewOnlyInsideIt) {
  auto owner = std::make_shared<app::session::Session>("abcdefabcdefabcdefabcdefabcdef01", dir.path());
  app::engines::Seams seams;
  seams.active_sources = [this] { return sources(); };
  seams.saved_base = [] { return std::string("EUR"); };
  seams.owner_sid = [] { return std::string("asof-owner"); };
  seams.tx_loader_for = [](const std::string&) { return app::divuruvav::TxLoader{}; };
  seams.services = [this] { return services(); };
  app::engines::set_seams(seams);
  {
    app::session::Bind as(owner);
    auto live = app::engines::_engine();
    {
      asof::Scope none(std::nullopt);
      EXPECT_FALSE(none.day());
      EXPECT_EQ(app::engines::_engine(), live);
    }
    {
      asof::Scope latest("2024-06-14");
      EXPECT_FALSE(latest.day());
      EXPECT_EQ(app::engines::_engine(), live);
    }
    {
      asof::Scope past("2024-06-07");
      EXPECT_EQ(past.day(), D("2024-06-07"));
      auto v = app::engines::_engine();
      EXPECT_NE(v, live);
      EXPECT_EQ(v->state()->index->last, D("2024-06-07"));
      EXPECT_EQ(v, asof::view_for(live, D("2024-06-07")));
    }
    EXPECT_EQ(app::engines::_engine(), live);
    EXPECT_THROW(asof::Scope("2024-06-20"), asof::AsOfError);
  }
  app::engines::set_seams({});
}

TEST_F(AsOfTest, ResolveDayAndItsRefusals) {
  auto e = engine();
  auto r = asof::resolve_day(e, std::nullopt);
  EXPECT_EQ(r.day, TODAY);
  EXPECT_TRUE(r.live);
  r = asof::resolve_day(e, " 2024-06-07T10:00:00+02:00 ");
  EXPECT_EQ(r.day, D("2024-06-07"));
  EXPECT_FALSE(r.live);
  EXPECT_TRUE(asof::resolve_day(e, "2024-06-14").live);
  // The other ISO 8601 day forms: basic, and week dates (a week alone is its Monday).
  for (const char* text : {"20240607", "2024-W23-5", "2024W235"})
    EXPECT_EQ(asof::resolve_day(e, std::string(text)).day, D("2024-06-07")) << text;
  EXPECT_EQ(asof::resolve_day(e, std::string("2024-W24")).day, D("2024-06-10"));
  struct Case {
    const char* text;
    std::string detail;
  };
  for (const Case& c : {Case{"latest", "'latest' is not a date (expected YYYY-MM-DD)."},
                        Case{"2024-02-30", "'2024-02-30' is not a date (expected YYYY-MM-DD)."},
                        Case{"2024-W54-1", "'2024-W54-1' is not a date (expected YYYY-MM-DD)."},
                        Case{"2024-W53-1", "'2024-W53-1' is not a date (expected YYYY-MM-DD)."},
                        Case{"20240607T10:30", "'20240607T10:30' is not a date (expected YYYY-MM-DD)."},
                        Case{"2024-06-15", "2024-06-15 is in the future."},
                        Case{"2024-06-01",
                             "2024-06-01 is before the earliest day the price data supports for this portfolio "
                             "(2024-06-04)."}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal([&] { asof::resolve_day(e, std::string(c.text)); }), c.detail);
  }
}

TEST_F(AsOfTest, SelectableRangeReportsHeldDaysAndGaps) {
  auto e = engine();
  Json r = *asof::cached_range(e);
  EXPECT_EQ(r["earliest"], "2024-06-04");
  EXPECT_EQ(r["latest"], "2024-06-14");
  EXPECT_EQ(r["firstTransaction"], "2024-06-04");
  EXPECT_EQ(r["granularity"], "1d");
  EXPECT_EQ(r["snap"], std::string(asof::SNAP_NOTE));
  ASSERT_EQ(r["assets"].size(), 2u);
  EXPECT_EQ(r["assets"][0]["key"], "AAPL");
  EXPECT_EQ(r["assets"][0]["firstHeld"], "2024-06-04");
  EXPECT_EQ(r["assets"][0]["lastHeld"], "2024-06-14");
  EXPECT_EQ(r["assets"][0]["firstQuote"], "2024-06-03");
  // The trades-priced holding has no market data for every held day.
  const Json& own = r["assets"][1];
  EXPECT_EQ(own["priceSource"], "trades");
  EXPECT_TRUE(own["firstQuote"].is_null());
  Json gap{{"key", own["key"]}, {"name", own["name"]}, {"kind", "no-market-data"}, {"from", "2024-06-06"},
           {"to", "2024-06-14"}};
  EXPECT_EQ(r["gaps"], Json::array({gap}));
  EXPECT_EQ(*asof::cached_range(e), r);
}

TEST_F(AsOfTest, PriceBasisOfTheLiveEngineAndOfAView) {
  auto e = engine();
  e->ensure_built();
  Json live = asof::price_basis(*e, TODAY);
  EXPECT_EQ(live["holdings"].dump(),
            R"({"AAPL":{"basis":"close","priceDay":"2024-06-14"},"UNPRICED:OWN1":{"basis":"trade-price","priceDay":null}})");
  const double aapl = 6 * 109 / 1.25, own = 2 * 10;
  EXPECT_DOUBLE_EQ(live["estimatedShare"].get<double>(), app::compat::numbers::round(own / (aapl + own), 4));
  // Before the second account bought anything, only the market holding counts.
  auto v = asof::view_for(e, D("2024-06-05"));
  Json past = asof::price_basis(*v, D("2024-06-05"));
  EXPECT_EQ(past["holdings"].dump(), R"({"AAPL":{"basis":"close","priceDay":"2024-06-05"}})");
  EXPECT_EQ(past["estimatedShare"], 0.0);
}

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(AsOfStrip, FairValuesLeaveAndTheInputStays) {
  const Json b{{"pending", false},
               {"assetClasses", {{"Equity", {{"value", 10}, {"fairValue", 12}, {"pct", 1}}}, {"Cash", {{"value", 2}}}}},
               {"classification", "metadata"}};
  const Json before = b;
  Json s = asof::strip_fair_value(b);
  EXPECT_EQ(s.dump(),
            R"({"pending":false,"assetClasses":{"Equity":{"value":10,"pct":1},"Cash":{"value":2}},"classification":"current"})");
  EXPECT_EQ(b, before);
  EXPECT_EQ(asof::strip_fair_value(Json{{"x", 1}}).dump(), R"({"x":1,"assetClasses":{},"classification":"current"})");
  EXPECT_THROW(asof::strip_fair_value(Json{{"assetClasses", {{"Equity", 3}}}}), std::exception);
}

TEST(AsOfMemo, KeepsTheMostRecent24AndNoLockOfAFailure) {
  asof::clear_cache();
  int computed = 0;
  auto answer = [&](int i) {
    return asof::_memoized(Json::array({"t", i}), [&] {
      ++computed;
      return std::make_shared<const Json>(i);
    });
  };
  for (int i = 0; i < 24; ++i) answer(i);
  answer(0);  // a hit: 0 becomes the most recent
  EXPECT_EQ(computed, 24);
  answer(24);  // evicts 1, the least recently used
  EXPECT_EQ(asof::_memo_lock_count(), 24u);
  answer(0);
  EXPECT_EQ(computed, 25);
  answer(1);
  EXPECT_EQ(computed, 26);

  asof::clear_cache();
  EXPECT_EQ(asof::_memo_lock_count(), 0u);
  EXPECT_THROW(asof::_memoized(Json::array({"bad"}), []() -> asof::Answer { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(asof::_memo_lock_count(), 0u);
  EXPECT_EQ(*asof::_memoized(Json::array({"bad"}), [] { return std::make_shared<const Json>(1); }), 1);

  // Callers arriving together for one key share one computation.
  std::atomic<int> runs{0};
  std::vector<asof::Answer> got(64);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 64; ++i)
      threads.emplace_back([&, i] {
        got[i] = asof::_memoized(Json::array({"once"}), [&] {
          ++runs;
          std::this_thread::sleep_for(std::chrono::milliseconds{20});
          return std::make_shared<const Json>("x");
        });
      });
  }
  EXPECT_EQ(runs.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  asof::clear_cache();
}

class AsOfStateTest : public AsOfTest {
 protected:
  void SetUp() override {
    AsOfTest::SetUp();
    auto& m = ledger.cash("M", "2024-06-10", 500, "EUR");
    m.broker = "manual";
    m.raw = Json{{"manual", true}, {"manualId", "cash1"}, {"transfer", "deposit"}};
    ledger.add("D", "2024-06-05", "dividend").amount = 3;
    ledger.rows["D"].back().currency = "EUR";
    asof::clear_cache();
    asof::Neighbours n;
    n.categories = [this] { return categories; };
    n.decorate = [this](const Json& s, const asof::EnginePtr& live) {
      decorated_live.push_back(live != nullptr);
      Json out = s;
      out["categoryStatus"] = Json{{"pending", live != nullptr}};
      return out;
    };
    n.schedule = [this](const asof::EnginePtr&) { ++scheduled; };
    n.risk = [this] {
      ++risk_runs;
      return Json{{"on", format_day(app::engines::_engine()->state()->index->last)}};
    };
    n.breakdown = [this] {
      if (fail_breakdown) throw std::runtime_error("breakdown failed");
      return Json{{"assetClasses", {{"Equity", {{"value", 1}, {"fairValue", 2}}}}}};
    };
    asof::set_neighbours(n);
  }
  void TearDown() override {
    asof::set_neighbours({});
    asof::clear_cache();
  }

  Json categories = Json::object();
  std::vector<bool> decorated_live;
  std::atomic<int> scheduled{0}, risk_runs{0};
  bool fail_breakdown = false;
};

TEST_F(AsOfStateTest, PastDayAnswerIsTheDaysAndIsMemoised) {
  auto e = engine();
  auto a = asof::state(e, "2024-06-05", {"risk"});
  EXPECT_EQ(keys(*a), (std::vector<std::string>{"asOf", "live", "baseCurrency", "granularity", "risk", "coverage",
                                                "accounts", "currentOnly"}));
  EXPECT_EQ((*a)["asOf"], "2024-06-05");
  EXPECT_EQ((*a)["live"], false);
  EXPECT_EQ((*a)["baseCurrency"], "EUR");
  EXPECT_EQ((*a)["risk"]["on"], "2024-06-05");  // computed on the view of the day
  EXPECT_EQ((*a)["accounts"], Json::array({"A", "C", "D"}));  // B buys on 06-06, M on 06-10
  EXPECT_EQ((*a)["currentOnly"], asof::CURRENT_ONLY());
  EXPECT_EQ((*a)["coverage"]["holdings"].dump(), R"({"AAPL":{"basis":"close","priceDay":"2024-06-05"}})");
  EXPECT_EQ(asof::state(e, "2024-06-05", {"risk"}), a);
  EXPECT_EQ(risk_runs.load(), 1);
  EXPECT_EQ(scheduled.load(), 0);

  // Other parts, or changed categories, are new keys; the parts keep the fixed order.
  auto b = asof::state(e, "2024-06-05", {"risk", "dividends"});
  EXPECT_NE(b, a);
  EXPECT_EQ(keys(*b)[4], "risk");
  EXPECT_EQ(keys(*b)[5], "dividends");
  categories = Json{{"AAPL", "Tech"}};
  EXPECT_NE(asof::state(e, "2024-06-05", {"risk"}), a);

  auto none = asof::state(e, "2024-06-05", {});
  EXPECT_EQ(keys(*none), (std::vector<std::string>{"asOf", "live", "baseCurrency", "granularity", "coverage",
                                                   "accounts", "currentOnly"}));
}

TEST_F(AsOfStateTest, LiveDayIsComputedAfreshAndSchedulesClassification) {
  auto e = engine();
  for (const char* day : {"", "2024-06-14"}) {
    SCOPED_TRACE(day);
    auto a = asof::state(e, std::string(day), {"summary", "breakdown"});
    EXPECT_EQ((*a)["live"], true);
    EXPECT_EQ((*a)["asOf"], "2024-06-14");
    EXPECT_EQ((*a)["breakdown"]["assetClasses"]["Equity"]["fairValue"], 2);  // live keeps fair values
    EXPECT_EQ((*a)["summary"]["categoryStatus"]["pending"], true);
    EXPECT_NE(asof::state(e, std::string(day), {"summary", "breakdown"}), a);
  }
  EXPECT_EQ(scheduled.load(), 4);
  EXPECT_EQ(asof::_memo_lock_count(), 0u);  // neither the range nor a day was memoised

  auto past = asof::state(e, "2024-06-07", {"summary", "breakdown"});
  EXPECT_EQ((*past)["breakdown"]["assetClasses"]["Equity"].dump(), R"({"value":1})");
  EXPECT_EQ((*past)["breakdown"]["classification"], "current");
  EXPECT_EQ((*past)["summary"]["categoryStatus"]["pending"], false);
  EXPECT_EQ(decorated_live, (std::vector<bool>{true, true, true, true, false}));
}

TEST_F(AsOfStateTest, FailedPartStoresNothingAndRefusalsComputeNothing) {
  auto e = engine();
  fail_breakdown = true;
  EXPECT_THROW(asof::state(e, "2024-06-07", {"breakdown"}), std::runtime_error);
  fail_breakdown = false;
  auto a = asof::state(e, "2024-06-07", {"breakdown"});
  EXPECT_EQ((*a)["breakdown"]["classification"], "current");

  struct Case {
    const char* day;
    std::string detail;
  };
  for (const Case& c : {Case{"2024-13-01", "'2024-13-01' is not a date (expected YYYY-MM-DD)."},
                        Case{"07.06.2024", "'07.06.2024' is not a date (expected YYYY-MM-DD)."},
                        Case{"2024-06-20", "2024-06-20 is in the future."},
                        Case{"2024-06-03",
                             "2024-06-03 is before the earliest day the price data supports for this portfolio "
                             "(2024-06-04)."}}) {
    SCOPED_TRACE(c.day);
    EXPECT_EQ(refusal([&] { asof::state(e, std::string(c.day), {"risk"}); }), c.detail);
  }
  EXPECT_EQ(risk_runs.load(), 0);
}

TEST_F(AsOfStateTest, DaySummaryKeepsTheOpenAccountsAndAcquiredAssets) {
  auto e = engine();
  e->ensure_built();
  struct Case {
    const char* day;
    std::vector<std::string> open;
    std::vector<std::string> others;
  };
  for (const Case& c : {Case{"2024-06-05", {"A", "C", "D"}, {}}, Case{"2024-06-07", {"A", "B", "C", "D"}, {}},
                        Case{"2024-06-11", {"A", "B", "C", "D", "M"}, {"cash1"}}}) {
    SCOPED_TRACE(c.day);
    auto v = asof::view_for(e, D(c.day));
    EXPECT_EQ(asof::accounts_open(*v), c.open);
    auto whole = app::divuruvav::views::summary_shared(*v);
    EXPECT_EQ(app::divuruvav::views::summary_shared(*v), whole);  // a view's summary is computed once
    const Json before = *whole;
    Json s = asof::day_summary(*v);
    EXPECT_EQ(keys(s["bySource"]), c.open);
    EXPECT_EQ(keys(s["sourceStats"]).size() <= c.open.size(), true);
    for (const auto& [label, _] : s["cashBySource"].items())
      EXPECT_NE(std::find(c.open.begin(), c.open.end(), label), c.open.end()) << label;
    std::vector<std::string> ids;
    for (const Json& o : s["otherAssets"]) ids.push_back(o["id"]);
    EXPECT_EQ(ids, c.others);
    EXPECT_EQ(*app::divuruvav::views::summary_shared(*v), before);  // the shared summary is unchanged
    EXPECT_EQ(v->dividend_rate_basis(), "ttm");
  }
  EXPECT_EQ(e->dividend_rate_basis(), "declared");
  EXPECT_NE(app::divuruvav::views::summary_shared(*e), app::divuruvav::views::summary_shared(*e));
}

}  // namespace
}  // namespace enginetest
