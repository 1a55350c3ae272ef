// The portfolio engine built from small literal ledgers, with the fake quote service behind the
// market data road and constant exchange rates.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "app/divuruvav/memo.hpp"
#include "app/divuruvav/views.hpp"
#include "engine_fixture.hpp"

namespace enginetest {
namespace {

using app::divuruvav::Component;
using app::divuruvav::Components;
using app::divuruvav::ComponentKey;
using Surface = qvtest::FakeQuoteService::Surface;

const Component& only(const Engine& e) {
  auto s = e.state();
  EXPECT_EQ(s->components.size(), 1u);
  return *s->components.front().second;
}

double last(const app::series::SharedDaySeries& s) { return (*s)[s->size() - 1]; }

std::vector<double> values(const app::series::SharedDaySeries& s) { return {s->values().begin(), s->values().end()}; }

TEST_F(EngineTest, ForeignCurrencyBuyAndSellInEachDisplayCurrency) {
  symbols["US0378331005"] = "AAPL";
  chart("AAPL", D("2024-06-03"), {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
  ledger.trade("A", "2024-06-04", "US0378331005", "APPLE INC", 10, -1010, "USD", 101).broker = "ibkr";
  ledger.trade("A", "2024-06-10", "US0378331005", "APPLE INC", -4, 420, "USD", 105).broker = "ibkr";

  struct Case {
    std::string base;
    double rate;  // display units per EUR
  };
  for (const Case& c : {Case{"EUR", 1.0}, Case{"USD", 1.25}}) {
    SCOPED_TRACE(c.base);
    auto e = engine(c.base);
    e->ensure_built();
    auto s = e->state();
    ASSERT_TRUE(s->index);
    EXPECT_EQ(s->index->first, D("2024-06-03"));
    EXPECT_EQ(s->index->last, TODAY);
    EXPECT_EQ(s->hist_start, "2024-05-25");
    const Component& a = only(*e);
    EXPECT_EQ(a.symbol, "AAPL");
    EXPECT_EQ(a.currency, "USD");
    EXPECT_EQ(a.price_source, "market");
    EXPECT_FALSE(a.estimated);
    EXPECT_DOUBLE_EQ(last(a.qty), 6.0);
    EXPECT_DOUBLE_EQ(last(a.price_native), 109.0);
    EXPECT_DOUBLE_EQ(last(a.value_eur_true), 6 * 109 / 1.25);
    EXPECT_DOUBLE_EQ(last(a.value_eur), 6 * 109 / 1.25 * c.rate);
    ASSERT_EQ(a.flow_events.size(), 2u);
    EXPECT_EQ(a.flow_events[0].kind, "trade");
    EXPECT_NEAR(a.flow_events[0].amount, 1010 / 1.25 * c.rate, 1e-9);
    EXPECT_NEAR(a.flow_events[1].amount, -420 / 1.25 * c.rate, 1e-9);
    EXPECT_NEAR(a.flows_eur, (-1010 + 420) / 1.25 * c.rate, 1e-9);
    EXPECT_NEAR(a.invested_eur, 1010 / 1.25 * c.rate, 1e-9);
    EXPECT_TRUE(s->warnings->texts().empty());

    auto in = e->_twr_inputs();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->start, D("2024-06-04"));
    EXPECT_NEAR(in->F.at(D("2024-06-10")), -420 / 1.25 * c.rate, 1e-9);
  }
}

TEST_F(EngineTest, SplitCreditMakesNoFlowAndValueStaysContinuous) {
  symbols["SPLITCO"] = "SPL";
  auto c = qvtest::FakeQuoteService::weekdays(D("2024-06-03"), {100, 100, 100, 100, 100, 101, 102, 103, 104, 105});
  c.currency = "EUR";
  c.splits.push_back({qvtest::FakeQuoteService::at_utc(D("2024-06-10"), 13, 30), 2.0, 1.0});
  quotes.set_chart("SPL", c);
  ledger.trade("A", "2024-06-04", "SPLITCO", "Split Co", 5, -1000, "EUR", 200).broker = "ibkr";
  auto& credit = ledger.trade("A", "2024-06-10", "SPLITCO", "Split Co", 5, 0, "EUR");
  credit.broker = "ibkr";
  credit.amount.reset();
  credit.currency.reset();
  credit.raw["corporateAction"] = true;

  auto e = engine();
  e->ensure_built();
  const Component& a = only(*e);
  ASSERT_EQ(a.splits.size(), 1u);
  EXPECT_DOUBLE_EQ(a.splits[0].ratio, 2.0);
  EXPECT_DOUBLE_EQ(a.value_eur_true->at(D("2024-06-07")), 1000.0);  // 5 units at 200 as traded
  EXPECT_DOUBLE_EQ(a.value_eur_true->at(D("2024-06-10")), 1010.0);  // 10 units at 101
  EXPECT_DOUBLE_EQ(last(a.qty), 10.0);
  ASSERT_EQ(a.flow_events.size(), 1u);
  EXPECT_DOUBLE_EQ(a.invested_eur, 1000.0);
}

TEST_F(EngineTest, DividendAndCashOfAnExportingAccount) {
  symbols["DIVCO"] = "DIV";
  chart("DIV", D("2024-06-03"), std::vector<double>(10, 100.0), "EUR");
  ledger.cash("R", "2024-06-03", 2000, "EUR");
  ledger.trade("R", "2024-06-04", "DIVCO", "Div Co", 10, -1000, "EUR", 100);
  auto& d = ledger.add("R", "2024-06-12", "dividend");
  d.instrument_key = "DIVCO";
  d.amount = 15;
  d.currency = "EUR";

  auto e = engine();
  e->ensure_built();
  auto s = e->state();
  EXPECT_EQ(s->dividend_txs.size(), 1u);
  EXPECT_EQ(s->cash_rows_all.size(), 3u);  // deposit, dividend, then the cash-moving trade
  EXPECT_EQ(s->cash_rows_all.back()->kind, "trade");
  const auto& cash = *s->cash_true.at("R");
  EXPECT_DOUBLE_EQ(cash.at(D("2024-06-03")), 2000.0);
  EXPECT_DOUBLE_EQ(cash.at(D("2024-06-04")), 1000.0);
  EXPECT_DOUBLE_EQ(cash.at(TODAY), 1015.0);
  EXPECT_DOUBLE_EQ(last(s->cash_eur), 1015.0);
  auto flows = e->_cash_flow_events();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].kind, "transfer");
  EXPECT_DOUBLE_EQ(flows[0].amount, 2000.0);
  EXPECT_FALSE(s->opening_balances);
}

TEST_F(EngineTest, CashMovesInTheCurrencyItIsKeptIn) {
  // A euro account's purchase kept in the share's dollars: its amount is euros, and so is its cash.
  symbols["USCO"] = "USC";
  chart("USC", D("2024-06-03"), std::vector<double>(10, 100.0), "EUR");
  ledger.cash("T", "2024-06-03", 500, "EUR").broker = "trading212";
  auto& buy = ledger.trade("T", "2024-06-04", "USCO", "US Co", 1, -100, "USD", 125);
  buy.broker = "trading212";
  buy.amount_eur = -100;
  buy.raw["movesCash"] = true;
  buy.raw["cashCcy"] = "EUR";

  auto e = engine();
  e->ensure_built();
  auto s = e->state();
  EXPECT_DOUBLE_EQ(last(s->cash_true.at("T")), 400.0);
  EXPECT_TRUE(s->implied.empty());
  EXPECT_TRUE(s->warnings->texts().empty()) << s->warnings->texts().front();
}

TEST_F(EngineTest, ImpliedOpeningsWarnAndReport) {
  symbols["XYZ"] = "XYZ";
  chart("XYZ", D("2024-06-03"), std::vector<double>(10, 50.0), "EUR");
  ledger.trade("B", "2024-06-05", "XYZ", "XYZ CORP", -10, 500, "EUR", 50).broker = "ibkr";
  // Revolut cash that is spent before it arrives.
  ledger.cash("C", "2024-06-06", -300, "EUR").raw.erase("transfer");
  ledger.cash("C", "2024-06-07", 100, "EUR");

  auto e = engine();
  e->ensure_built();
  auto s = e->state();
  ASSERT_EQ(s->implied.size(), 2u);
  EXPECT_EQ(s->implied[0]->quantity, 10.0);
  EXPECT_EQ(s->implied[0]->date, std::chrono::year_month_day{D("2024-06-04")});
  EXPECT_EQ(s->implied[1]->amount, 300.0);
  auto w = s->warnings->texts();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0],
            "B: the export sells more than it ever shows being bought \u2014 assumed a pre-existing balance of XYZ CORP "
            "(10), short from 2024-06-05, dated just before each holding's first row, so no position goes negative. "
            "Each is valued at that day's market price; the real purchase price is not known, so add an opening-balance "
            "lot on the Taxes tab to fix the holding period and the taxable gain.");
  EXPECT_EQ(w[1],
            "C: the export spends more than it ever shows arriving \u2014 assumed an opening cash balance of EUR 300.00, "
            "short from 2024-06-06 before the export starts, so the balance never goes negative. Cash is worth its face "
            "value on every day, so the whole history moves up by that amount and by no more.");
  ASSERT_TRUE(s->opening_balances);
  const Json& ob = *s->opening_balances;
  EXPECT_EQ(ob["instruments"], 1);
  EXPECT_EQ(ob["from"], "2024-06-05");
  EXPECT_EQ(ob["symbols"][0].dump(),
            R"({"key":"XYZ","symbol":"XYZ","name":"XYZ Inc","source":"B","from":"2024-06-05","assumedOn":"2024-06-04","qty":10.0})");
  EXPECT_EQ(ob["cash"][0].dump(), R"({"source":"C","currency":"EUR","amount":300.0,"from":"2024-06-06"})");
  EXPECT_FALSE(s->short_positions);
  EXPECT_DOUBLE_EQ(last(s->cash_true.at("C")), 100.0);  // the opening makes the balance whole
}

TEST_F(EngineTest, SmallCashOpeningIsDroppedWithItsWarning) {
  ledger.cash("C", "2024-06-06", -0.5, "EUR").raw.erase("transfer");
  ledger.cash("C", "2024-06-07", 100, "EUR");
  auto e = engine();
  e->ensure_built();
  auto s = e->state();
  EXPECT_TRUE(s->warnings->texts().empty());
  EXPECT_FALSE(s->opening_balances);
}

TEST_F(EngineTest, ShortPositionsSumOverAccounts) {
  Engine& e = *engine();
  auto comp = [](std::string src, std::string sym, std::vector<double> q, bool est = false) {
    auto c = std::make_shared<Component>();
    c->source = src;
    c->symbol = sym;
    c->name = "SOME COIN";
    c->estimated = est;
    c->qty = app::series::publish(app::divuruvav::DaySeries(D("2024-06-01"), std::move(q)));
    return std::make_pair(ComponentKey{src, sym}, app::divuruvav::ComponentPtr(c));
  };
  EXPECT_FALSE(e._detect_short_positions({comp("A", "BTC-USD", {-2, -2}), comp("B", "BTC-USD", {5, 5})}));
  EXPECT_FALSE(e._detect_short_positions({comp("A", "X", {0, -0.000001})}));
  auto r = e._detect_short_positions({comp("A", "MANUAL:7", {1, -0.0000011}), comp("A", "ETH-USD", {-3, -1}, true)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(),
            R"({"instruments":2,"from":"2024-06-01","symbols":[{"symbol":null,"key":"ETH-USD","name":"SOME COIN","from":"2024-06-01","shortQty":3.0},)"
            R"({"symbol":null,"key":"MANUAL:7","name":"SOME COIN","from":"2024-06-02","shortQty":1e-06}]})");
}

TEST_F(EngineTest, ManualCashGrowsAtItsYield) {
  struct Case {
    double apy;
    long days;
    double want;
  };
  app::divuruvav::Calendar cal{D("2024-01-01"), D("2026-01-01")};
  Transaction t;
  t.date = std::chrono::year_month_day{D("2024-01-01")};
  t.broker = "manual";
  t.kind = "cash";
  t.amount = 100;
  t.currency = "EUR";
  t.raw = Json{{"manual", true}};
  for (const Case& c : {Case{0.05, 0, 100.0}, Case{0.05, 1, 100.01335891116064}, Case{0.05, 365, 104.99649357857777},
                        Case{0.05, 730, 110.24263663796323}, Case{-0.5, 730, 25.023732927336155}}) {
    t.raw["apy"] = c.apy;
    EXPECT_DOUBLE_EQ(app::divuruvav::manual_cash_balance(t, cal)[c.days], c.want) << c.apy << " " << c.days;
  }
  t.raw["apy"] = "0.05";
  EXPECT_DOUBLE_EQ(app::divuruvav::manual_cash_balance(t, cal)[365], 104.99649357857777);
  t.broker = "Manual";
  EXPECT_FALSE(app::divuruvav::is_manual_cash(t));

  // In the engine: a growing EUR asset and a CHF one in a hand-entered account.
  for (auto [ccy, amount] : {std::pair{"EUR", 100.0}, std::pair{"CHF", 90.0}}) {
    auto& m = ledger.cash("M", "2024-06-03", amount, ccy);
    m.broker = "manual";
    m.raw = Json{{"apy", 0.05}, {"manual", true}, {"manualId", ccy}, {"transfer", "deposit"}};
  }
  auto e = engine();
  e->ensure_built();
  auto mc = e->manual_cash();
  ASSERT_EQ(mc.size(), 2u);
  double grown = 100 * std::pow(1.05, 11 / 365.25);
  EXPECT_DOUBLE_EQ(mc[0].second.at(TODAY), grown);
  EXPECT_NEAR(mc[1].second.at(TODAY), grown, 1e-9);  // 90 CHF at 0.9 per EUR
  EXPECT_NEAR(last(e->state()->cash_true.at("M")), 2 * grown, 1e-9);
}

TEST_F(EngineTest, FailedCurrencyConversionLeavesTheAmountOutAndNamesIt) {
  ledger.cash("A", "2024-06-05", 500, "XYZ");
  ledger.cash("A", "2024-06-05", 100, "USD");
  auto e = engine("ZZZ");
  e->ensure_built();
  auto s = e->state();
  // Neither 500 XYZ nor 80 EUR is a sum of ZZZ: both are left out and named in their own currency.
  EXPECT_DOUBLE_EQ(last(s->cash_true.at("A")), 100 / 1.25);
  EXPECT_DOUBLE_EQ(last(s->cash_eur), 0.0);
  EXPECT_FALSE(s->market_unreachable);
  auto w = s->warnings->texts();
  EXPECT_EQ(w, (std::vector<std::string>{
                   "No exchange rate: EUR 80.00 and XYZ 500.00 could not be converted to ZZZ and are left out of "
                   "every total, as are the purchases, fees and dividends in those currencies; each account and "
                   "holding keeps its own-currency figures."}));
}

TEST_F(EngineTest, UnmatchedInstrumentIsPricedFromItsTradesWithAWarning) {
  ledger.trade("A", "2024-06-04", "XX0000000001", "Mystery Fund", 3, -30, "EUR", 10).broker = "ibkr";
  ledger.trade("A", "2024-06-06", "XX0000000001", "Mystery Fund", 1, -12, "EUR", 12).broker = "ibkr";
  auto e = engine();
  e->ensure_built();
  const Component& a = only(*e);
  EXPECT_EQ(a.symbol, "UNPRICED:XX0000000001");
  EXPECT_EQ(a.price_source, "trades");
  EXPECT_TRUE(a.estimated);
  EXPECT_DOUBLE_EQ(a.price_native->at(D("2024-06-03")), 10.0);
  EXPECT_DOUBLE_EQ(last(a.value_eur_true), 48.0);
  EXPECT_EQ(e->state()->warnings->texts(),
            std::vector<std::string>{"Could not match 'Mystery Fund' (XX0000000001) to live market data; using its own "
                                     "transaction prices instead."});
}

TEST_F(EngineTest, StatusFollowsASlowBuild) {
  auto e = engine();
  Json idle = e->build_status();
  EXPECT_EQ(idle.dump(),
            R"({"building":false,"phase":"idle","done":0,"total":0,"accounts":{},"elapsed":null,"stage":"idle","marketUnreachable":false,"detail":null})");
  e->mark_queued();
  EXPECT_EQ(e->build_status()["stage"], "queued");

  symbols["SLOWCO"] = "SLOW";
  chart("SLOW", D("2024-06-03"), std::vector<double>(10, 10.0));
  ledger.trade("A", "2024-06-04", "SLOWCO", "Slow Co", 1, -10, "USD", 10).broker = "ibkr";
  quotes.set_delay(Surface::history, std::chrono::milliseconds{400});
  e = engine();
  std::thread t([&] { e->ensure_built(); });
  Json seen;
  ASSERT_TRUE(eventually([&] {
    seen = e->build_status();
    return seen["phase"] == "prices" && seen["accounts"]["A"]["active"].contains("SLOW");
  }));
  // Twelve seconds pass while the slow history is fetched.
  clock.set(clock.now() + std::chrono::seconds{12}, TODAY);
  t.join();
  EXPECT_EQ(seen["stage"], "prices");
  EXPECT_EQ(seen["detail"], "0/1");
  EXPECT_EQ(seen["accounts"]["A"]["stage"], "prices");
  EXPECT_EQ(seen["accounts"]["A"]["active"]["SLOW"], "prices");
  EXPECT_TRUE(seen["elapsed"].is_number());
  Json done = e->build_status();
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["done"], 1);
  EXPECT_EQ(done["accounts"]["A"].dump(), R"({"stage":"done","done":1,"total":1,"active":{}})");
  // The finished build keeps its duration, and it stays as it was while time goes on.
  EXPECT_EQ(done["elapsed"], 12.0) << done.dump();
  clock.set(clock.now() + std::chrono::seconds{60}, TODAY);
  EXPECT_EQ(e->build_status()["elapsed"], 12.0);
  EXPECT_TRUE(done["detail"].is_null());
}

TEST_F(EngineTest, QuoteRefreshNeverWritesIntoAnOlderSnapshotOrTheSourceOfACopy) {
  symbols["US0378331005"] = "AAPL";
  chart("AAPL", D("2024-06-03"), {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
  ledger.trade("A", "2024-06-04", "US0378331005", "Apple", 10, -1010, "USD", 101).broker = "ibkr";
  auto svc = services();
  std::atomic<int> batches{0};
  svc.quote_batch = [&](const std::vector<std::string>& syms) {
    ++batches;
    EXPECT_EQ(syms, (std::vector<std::string>{"AAPL", "EURUSD=X"}));
    return std::map<std::string, app::series::SparseSeries>{
        {"AAPL", app::series::SparseSeries({D("2024-06-13"), TODAY}, {120, 121})},
        {"EURUSD=X", app::series::SparseSeries({TODAY}, {1.1})}};
  };
  auto e = Engine::make(sources(), "EUR", nullptr, {}, svc);
  e->ensure_built();
  auto old = e->state();
  const Component& before = *old->components[0].second;
  auto native0 = values(before.price_native), true0 = values(before.value_eur_true);
  auto copy = e->clone(e->sources(), {});
  EXPECT_EQ(copy->state()->components[0].second->price_native, before.price_native);  // shared until written

  // Readers of the old snapshot while the refresh publishes.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto s = e->state();
      volatile double x = last(s->components[0].second->value_eur_true);
      (void)x;
    }
  });
  EXPECT_TRUE(e->refresh_quotes());
  stop = true;
  reader.join();
  EXPECT_EQ(values(before.price_native), native0);
  EXPECT_EQ(values(before.value_eur_true), true0);
  const Component& after = *e->state()->components[0].second;
  EXPECT_DOUBLE_EQ(last(after.price_native), 121.0);
  EXPECT_DOUBLE_EQ(after.price_native->at(D("2024-06-13")), 120.0);  // spliced from the day bars
  EXPECT_DOUBLE_EQ(last(after.value_eur_true), 10 * 121 / 1.1);
  EXPECT_FALSE(e->refresh_quotes(60.0));  // inside the window: no call
  EXPECT_EQ(batches, 1);

  // The copy refreshes privately; its source keeps its series.
  auto src_native = values(e->state()->components[0].second->price_native);
  svc.quote_batch = [](const std::vector<std::string>&) {
    return std::map<std::string, app::series::SparseSeries>{{"AAPL", app::series::SparseSeries({TODAY}, {200})},
                                                            {"EURUSD=X", app::series::SparseSeries({TODAY}, {1.0})}};
  };
  auto copy2 = Engine::make(sources(), "EUR", nullptr, {}, svc);
  copy2->ensure_built();
  auto c3 = copy2->clone(copy2->sources(), {});
  auto src_before = values(copy2->state()->components[0].second->price_native);
  EXPECT_TRUE(c3->refresh_quotes());
  EXPECT_DOUBLE_EQ(last(c3->state()->components[0].second->price_native), 200.0);
  EXPECT_EQ(values(copy2->state()->components[0].second->price_native), src_before);
  EXPECT_EQ(values(e->state()->components[0].second->price_native), src_native);
}

TEST_F(EngineTest, RefreshWithNothingToFetchKeepsValuesAndDropsMemoisedAnswers) {
  ledger.trade("A", "2024-06-04", "XX1", "Own", 1, -10, "EUR", 10).broker = "ibkr";
  auto e = engine();  // the default quote client refuses every call
  e->ensure_built();
  auto before = e->state();
  before->memo->put(Json::array({"benchmark"}), std::make_shared<const Json>(1));
  clock.set(clock.now() + std::chrono::seconds{30}, TODAY);
  EXPECT_TRUE(e->refresh_quotes(60.0));  // the first refresh of an engine always runs
  auto after = e->state();
  EXPECT_FALSE(after->memo->contains(Json::array({"benchmark"})));
  EXPECT_EQ(after->last_update, before->last_update);
  EXPECT_EQ(e->memo_epoch(), 0u);
  EXPECT_EQ(after->components[0].second, before->components[0].second);
  EXPECT_EQ(e->quotes_at(), std::optional<double>(
                                std::chrono::duration<double>(clock.now().time_since_epoch()).count()));
  EXPECT_FALSE(e->refresh_quotes(60.0));
}

TEST_F(EngineTest, ReuseTakesOverParsesResolutionsAndComponents) {
  symbols["US0378331005"] = "AAPL";
  chart("AAPL", D("2024-06-03"), std::vector<double>(10, 100.0));
  ledger.trade("A", "2024-06-04", "US0378331005", "Apple", 1, -100, "USD", 100).broker = "ibkr";
  ledger.trade("B", "2024-06-04", "US0378331005", "Apple", 2, -200, "USD", 100).broker = "ibkr";
  auto e1 = engine();
  e1->ensure_built();
  EXPECT_EQ(parses, 2);
  EXPECT_EQ(resolves, 1);

  auto e2 = engine("EUR", e1);
  e2->ensure_built();
  EXPECT_EQ(parses, 2);
  EXPECT_EQ(resolves, 1);
  auto a1 = e1->state()->component({"A", "AAPL"}), a2 = e2->state()->component({"A", "AAPL"});
  EXPECT_EQ(a1->value_eur_true, a2->value_eur_true);  // taken over, not priced again
  EXPECT_NE(a1->txs[0], nullptr);

  // A changed statement is parsed again and its account priced again.
  auto srcs = sources();
  srcs[1] = Source::from_json(Json{{"label", "B"}, {"kind", "revolut"}, {"content", "B2"}});
  auto e3 = Engine::make(srcs, "EUR", e2, {}, services());
  e3->ensure_built();
  EXPECT_EQ(parses, 3);
  EXPECT_EQ(e3->state()->component({"A", "AAPL"})->value_eur_true, a2->value_eur_true);
  EXPECT_NE(e3->state()->component({"B", "AAPL"})->value_eur_true, e2->state()->component({"B", "AAPL"})->value_eur_true);
}

TEST_F(EngineTest, SourcePathsComeOnlyFromBuiltInDefaults) {
  ledger.cash("F", "2024-06-05", 10, "EUR");
  Source stored = Source::from_json(Json{{"label", "S"}, {"kind", "revolut"}, {"path", "/etc/passwd"}});
  EXPECT_FALSE(stored.path());
  std::string file = (dir.path() / "default.csv").string();
  std::ofstream(file) << "statement";
  std::string seen;
  auto svc = services();
  auto inner = svc.parse;
  svc.parse = [&](const std::string& kind, std::string_view content, const std::string& label, const Json* o) {
    if (label == "F") seen = std::string(content);
    return label == "F" ? inner(kind, content, label, o) : throw std::runtime_error("no such statement");
  };
  auto e = Engine::make({stored, Source::builtin_file("F", "revolut", file)}, "EUR", nullptr, {}, svc);
  e->ensure_built();
  EXPECT_EQ(seen, "statement");
  EXPECT_EQ(e->state()->warnings->texts(), std::vector<std::string>{"Could not parse S: the source holds no statement"});
  EXPECT_EQ(e->parse_cache().count(file), 1u);
}

TEST_F(EngineTest, FirstFailureEndsTheBuildAndDropsUnstartedTasks) {
  for (int i = 0; i < 40; ++i) {
    std::string k = "K" + std::to_string(100 + i);
    ledger.trade("A", "2024-06-04", k, k, 1, -1, "EUR", 1).broker = "ibkr";
  }
  auto svc = services();
  std::atomic<int> calls{0};
  svc.resolve = [&](const std::string& key, const std::string&, const std::string&) -> std::optional<std::string> {
    ++calls;
    if (key == "K100") throw std::runtime_error("resolver down");
    std::this_thread::sleep_for(std::chrono::milliseconds{30});
    return std::nullopt;
  };
  auto e = Engine::make(sources(), "EUR", nullptr, {}, svc);
  e->ensure_built();
  EXPECT_LT(calls, 40);
  // Nothing was built before: the failure leaves an empty portfolio that says why, not a build
  // that every read starts again.
  EXPECT_TRUE(e->built());
  Json st = e->build_status();
  EXPECT_EQ(st["phase"], "error");
  EXPECT_EQ(st["stage"], "error");
  EXPECT_EQ(st["error"], "resolver down");
  ASSERT_TRUE(e->state()->index);
  EXPECT_EQ(e->state()->index->size(), 2u);
  EXPECT_TRUE(e->state()->components.empty());
  EXPECT_EQ(e->state()->warnings->texts(), std::vector<std::string>{"The portfolio could not be built: resolver down"});
  const int after = calls;
  e->ensure_built();
  EXPECT_EQ(calls, after);
}

TEST_F(EngineTest, AFailedRebuildServesTheLastGoodStateAndIsNotRetriedByReads) {
  symbols["US0378331005"] = "AAPL";
  chart("AAPL", D("2024-06-03"), {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
  ledger.trade("A", "2024-06-04", "US0378331005", "APPLE INC", 10, -1010, "USD", 101).broker = "ibkr";
  auto good = engine();
  good->ensure_built();
  ASSERT_EQ(good->state()->components.size(), 1u);
  const auto good_total = good->state()->components[0].second->qty->values().back();

  ledger.trade("B", "2024-06-05", "BAD", "Bad row", 1, -1, "EUR", 1).broker = "ibkr";
  auto svc = services();
  std::atomic<int> calls{0};
  svc.resolve = [&](const std::string& key, const std::string&, const std::string&) -> std::optional<std::string> {
    ++calls;
    if (key == "BAD") throw std::bad_alloc();
    return symbols.count(key) ? std::optional<std::string>(symbols[key]) : std::nullopt;
  };
  auto next = Engine::make(sources("2"), "EUR", good, {}, svc);
  next->ensure_built();
  ASSERT_TRUE(next->built());
  const auto st = next->build_status();
  EXPECT_EQ(st["phase"], "error");
  EXPECT_EQ(st["building"], false);
  EXPECT_EQ(st["error"], "std::bad_alloc");
  const auto snap = next->state();
  ASSERT_EQ(snap->components.size(), 1u);
  EXPECT_EQ(snap->components[0].second->qty->values().back(), good_total);
  EXPECT_EQ(snap->warnings->texts().back(),
            "The portfolio could not be rebuilt (std::bad_alloc); it shows the last build that succeeded.");
  // Reads find it built: the failing build does not run again until the sources change.
  const int after = calls;
  next->ensure_built();
  EXPECT_EQ(calls, after);
  // A later build that succeeds clears the error.
  ledger.rows.erase("B");
  auto fixed = Engine::make(sources("3"), "EUR", next, {}, services());
  fixed->ensure_built();
  EXPECT_EQ(fixed->build_status()["phase"], "done");
  EXPECT_FALSE(fixed->build_status().contains("error"));
}

// Rows stored before the readers refused such days (or brought by a connection) never start the
// daily calendar: memory would follow instruments x days back to year 1.
TEST_F(EngineTest, RowsDatedOutsideTheReadableDaysNeverStartTheCalendar) {
  using namespace std::chrono;
  ledger.cash("A", "2024-06-03", 100, "EUR");
  ledger.cash("A", "2024-06-04", 5, "EUR").date = year_month_day{year{1}, January, day{1}};
  ledger.trade("A", "2024-06-04", "OWN1", "Own", 1, -10, "EUR", 10).date = year_month_day{year{1899}, December, day{31}};
  ledger.cash("A", "2024-06-04", 7, "EUR").date = year_month_day{year{9999}, January, day{1}};
  ledger.cash("B", "2024-06-05", 1, "EUR").date = year_month_day{year{1900}, January, day{1}};
  auto e = engine();
  e->ensure_built();
  const auto s = e->state();
  ASSERT_TRUE(s->index);
  EXPECT_EQ(s->index->first, D("1899-12-31"));  // the day before the earliest row kept: 1900-01-01
  EXPECT_EQ(s->index->last, TODAY);
  EXPECT_TRUE(s->components.empty());
  const auto w = s->warnings->texts();
  EXPECT_NE(std::find(w.begin(), w.end(),
                      "A: left out 3 rows dated before 1900-01-01 or more than a year from today \u2014 no account "
                      "holds such a day; correct the dates in the statement and upload it again."),
            w.end());
}

// The synthetic kinds of hand-entered holdings are read by their own readers and valued: a manual
// asset is an other asset of the summary, a cash entry its cash, both in the total.
TEST_F(EngineTest, HandEnteredAssetsAreValuedInTheSummary) {
  auto svc = services();
  svc.parse = app::divuruvav::default_services().parse;
  const std::string manual = R"([
    {"id": "a1", "name": "Flat", "date": "2024-06-03", "price": 5000, "currency": "EUR", "assetClass": "Real estate"},
    {"id": "c1", "name": "Savings", "date": "2024-06-03", "price": 700, "currency": "EUR", "assetClass": "Cash"}
  ])";
  auto e = Engine::make({Source::from_json(Json{{"label", "group:Other assets 1"}, {"kind", "manual"}, {"content", manual}})},
                        "EUR", nullptr, {}, svc);
  e->ensure_built();
  for (const auto& w : e->state()->warnings->texts()) EXPECT_EQ(w.find("Could not parse"), std::string::npos) << w;
  const Json s = app::divuruvav::views::summary(*e);
  EXPECT_DOUBLE_EQ(s["totalEur"].get<double>(), 5700.0);
  ASSERT_EQ(s["otherAssets"].size(), 2u);
  EXPECT_EQ(s["otherAssets"][0]["id"], "a1");
  EXPECT_DOUBLE_EQ(s["otherAssets"][0]["valueEur"].get<double>(), 5000.0);
  EXPECT_EQ(s["otherAssets"][1]["id"], "c1");
  EXPECT_EQ(s["otherAssets"][1]["cash"], true);
}

TEST_F(EngineTest, EmptyAndUnparseableSourcesPublishAnEmptyPortfolio) {
  auto e = Engine::make({Source::from_json(Json{{"label", "Z"}, {"kind", "revolut"}, {"content", "x"}})}, "EUR", nullptr,
                        {}, services());
  e->ensure_built();
  auto s = e->state();
  ASSERT_TRUE(s->index);
  EXPECT_EQ(s->index->size(), 2u);
  EXPECT_EQ(s->index->last, TODAY);
  EXPECT_EQ(values(s->cash_eur), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(s->warnings->texts(), std::vector<std::string>{"Could not parse Z: unreadable statement"});
  EXPECT_FALSE(s->hist_start);
  EXPECT_THROW(engine()->clone({}, {}), std::runtime_error);
  auto f = e->fresh();
  EXPECT_FALSE(f->built());
  EXPECT_EQ(f->sources().size(), 1u);
}

TEST_F(EngineTest, DayRollRebuildsBeforeRefreshing) {
  ledger.trade("A", "2024-06-04", "XX1", "Own", 1, -10, "EUR", 10).broker = "ibkr";
  auto e = engine();
  e->ensure_built();
  EXPECT_FALSE(e->day_rolled());
  clock.advance_days(1);
  EXPECT_TRUE(e->day_rolled());
  EXPECT_TRUE(e->refresh_quotes());  // only a trades-priced holding: nothing fetched
  EXPECT_EQ(e->state()->index->last, TODAY + std::chrono::days{1});
  EXPECT_EQ(e->state()->base_epoch, 2u);
}

}  // namespace
}  // namespace enginetest
