// The read-only views over engines built from small literal ledgers.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <set>
#include <thread>

#include "app/divuruvav/views.hpp"
#include "app/parsers/corrections.hpp"
#include "engine_fixture.hpp"

namespace enginetest {
namespace {

namespace v = app::divuruvav::views;
using app::divuruvav::Calendar;
using app::divuruvav::Leg;
using app::series::DaySeries;

std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, x] : o.items()) out.push_back(k);
  return out;
}

Json hist_of(const std::vector<double>& totals) {
  Json rows = Json::array();
  for (double t : totals) rows.push_back(Json{{"date", "x"}, {"total", t}, {"cash", 0.0}});
  return Json{{"series", rows}, {"sources", Json::array()}};
}

TEST(ViewsDays, ReferenceDayPassesOverUnchangedDaysAtTheEnd) {
  struct Case {
    std::vector<double> totals;
    std::optional<std::size_t> ref;
  };
  const Case cases[] = {
      {{100.0, 101.0}, 0},
      {{100.0, 100.0, 100.0}, std::nullopt},
      {{100.0}, std::nullopt},
      {{99.0, 100.0, 101.5, 101.5, 101.5}, 1},  // Thursday, Friday's move shown on Sunday
      {{99.0, 100.0, 100.0}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v::day_ref(hist_of(c.totals)), c.ref);
  }
}

TEST(ViewsDays, DayMoveLeavesFlowsAfterTheReferenceDayOut) {
  const Calendar idx{D("2024-06-10"), D("2024-06-14")};
  struct Case {
    double prev, last;
    std::vector<Leg> legs;
    double change, basis;
  };
  const Case cases[] = {
      {5000, 6020, {{D("2024-06-14"), 1000.0}}, 20, 6000},
      {5000, 4510, {{D("2024-06-14"), -500.0}}, 10, 5000},
      {5000, 5100, {{D("2024-06-12"), 700.0}}, 100, 5000},  // a leg on the reference day itself
  };
  for (const Case& c : cases) {
    DaySeries s(idx.first, {1, 1, c.prev, 1, c.last});
    auto [change, basis] = v::day_move(&s, c.legs, idx, 2);
    EXPECT_DOUBLE_EQ(change, c.change);
    EXPECT_DOUBLE_EQ(basis, c.basis);
  }
  // an absent series reads as zeros rather than failing
  auto [change, basis] = v::day_move(nullptr, {}, idx, 2);
  EXPECT_EQ(change, 0.0);
  EXPECT_EQ(basis, 0.0);
}

TEST(ViewsDays, PeriodStartsFollowCalendarMonths) {
  auto pos = [](const Calendar& idx, const char* d) { return std::optional<std::size_t>((D(d) - idx.first).count()); };
  {
    const Calendar idx{D("2024-06-05"), D("2024-06-14")};  // ten days
    auto p = v::period_starts(idx);
    EXPECT_EQ(p[0], pos(idx, "2024-06-07"));
    for (int k : {1, 2, 3, 4, 5}) EXPECT_EQ(p[k], std::nullopt) << k;
  }
  {
    const Calendar idx{D("2025-03-15") - std::chrono::days{35}, D("2026-03-15")};
    auto p = v::period_starts(idx);
    EXPECT_EQ(p[4], pos(idx, "2025-12-31"));
    EXPECT_EQ(p[5], pos(idx, "2025-03-15"));
    EXPECT_EQ(p[1], pos(idx, "2026-02-15"));
  }
  {
    const Calendar idx{D("2024-01-31"), D("2024-03-31")};
    auto p = v::period_starts(idx);
    EXPECT_EQ(p[1], pos(idx, "2024-02-29"));
    EXPECT_EQ(p[4], std::nullopt);
  }
  {
    const Calendar idx{D("2024-06-07"), D("2024-06-14")};  // anchor on the first day
    EXPECT_EQ(v::period_starts(idx)[0], std::optional<std::size_t>(0));
  }
}

class ViewsTest : public EngineTest {
 protected:
  // AAPL held in two accounts, MSFT bought and sold out, one fee, cash in A.
  void portfolio() {
    symbols["US0378331005"] = "AAPL";
    symbols["US5949181045"] = "MSFT";
    chart("AAPL", D("2024-06-03"), {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
    chart("MSFT", D("2024-06-03"), {50, 50, 50, 50, 50, 50, 50, 50, 50, 50});
    ledger.cash("A", "2024-06-03", 2000, "EUR");
    ledger.trade("A", "2024-06-04", "US0378331005", "APPLE INC", 10, -1010, "USD", 101).fee_eur = -2.0;
    ledger.trade("B", "2024-06-12", "US0378331005", "APPLE INC", 5, -535, "USD", 107);
    ledger.trade("B", "2024-06-05", "US5949181045", "MICROSOFT CORP", 4, -200, "USD", 50);
    ledger.trade("B", "2024-06-06", "US5949181045", "MICROSOFT CORP", -4, 200, "USD", 50);
  }
};

TEST_F(ViewsTest, SummaryMergesAHoldingOverItsAccountsInTheFixedKeyOrder) {
  portfolio();
  auto e = engine();
  Json s = v::summary(*e);
  EXPECT_EQ(keys(s), (std::vector<std::string>{"totalEur", "cashEur", "cashBySource", "otherAssets", "dayChangeEur",
                                               "dayIsToday", "baseCurrency", "holdings", "bySource",
                                               "bySourceDayChange", "sourceStats", "warnings", "marketUnreachable",
                                               "shortPositions", "openingBalances", "reconciledPositions",
                                               "closedPositions", "asOf", "lastUpdate"}));
  ASSERT_EQ(s["holdings"].size(), 1u);
  const Json& r = s["holdings"][0];
  EXPECT_EQ(keys(r), (std::vector<std::string>{"symbol", "key", "name", "currency", "estimated", "manual",
                                               "priceSource", "pricedBy", "quantity", "valueEur", "lastTraded",
                                               "investedEur", "dayChangeEur", "sources", "sourceValues", "price",
                                               "plEur", "returnPct", "dayChangePct", "dayBasisEur", "periodChanges",
                                               "native", "volatility", "maxDrawdown", "beta", "riskScore",
                                               "currentDrawdown", "drawdownPeak", "weight"}));
  EXPECT_EQ(r["symbol"], "AAPL");
  EXPECT_EQ(r["name"], "AAPL Inc");
  EXPECT_EQ(r["quantity"], 15.0);
  EXPECT_EQ(r["valueEur"], 15 * 109 / 1.25);
  EXPECT_EQ(r["sources"], (Json{"A", "B"}));
  EXPECT_EQ(r["sourceValues"], (Json{{"A", 10 * 109 / 1.25}, {"B", 5 * 109 / 1.25}}));
  EXPECT_EQ(r["lastTraded"], "2024-06-12");
  EXPECT_EQ(r["price"], 109.0);
  // Friday's move from Thursday: one dollar a unit
  EXPECT_EQ(s["dayIsToday"], true);
  EXPECT_DOUBLE_EQ(r["dayChangeEur"].get<double>(), 12.0);
  EXPECT_EQ(r["investedEur"], app::parsers::round_to((1010 + 535) / 1.25, 2));
  EXPECT_EQ(r["plEur"], app::parsers::round_to(15 * 109 / 1.25 - (1010 + 535) / 1.25, 2));
  // in its own currency the holding made 15 x (109 - 108) dollars today
  ASSERT_TRUE(r["native"].is_object());
  EXPECT_EQ(r["native"]["currency"], "USD");
  EXPECT_EQ(r["native"]["dayChange"], 15.0);
  EXPECT_EQ(r["native"]["rate"], 0.8);
  EXPECT_EQ(r["native"]["pl"], 15 * 109 - 1010 - 535);
  // no risk figures yet: all none
  EXPECT_TRUE(r["volatility"].is_null());
  EXPECT_TRUE(r["currentDrawdown"].is_null());
  EXPECT_EQ(s["closedPositions"], (Json{"MSFT"}));
  EXPECT_EQ(s["sourceStats"]["A"], (Json{{"feesPaid", 2.0}, {"buys", 1}, {"sells", 0}}));
  EXPECT_EQ(s["sourceStats"]["B"], (Json{{"feesPaid", 0.0}, {"buys", 2}, {"sells", 1}}));
  EXPECT_EQ(s["asOf"], "2024-06-14");
  EXPECT_EQ(s["baseCurrency"], "EUR");
  const double total = s["totalEur"].get<double>();
  EXPECT_NEAR(total, s["cashEur"].get<double>() + 15 * 109 / 1.25, 0.011);
  EXPECT_NEAR(s["bySource"]["A"].get<double>() + s["bySource"]["B"].get<double>(), total, 0.011);
  EXPECT_EQ(r["weight"], app::parsers::round_to(15 * 109 / 1.25 / total, 4));
  // the week's change: measured from 2024-06-07 (close 104); B's purchase at 107 after it is money put in
  ASSERT_TRUE(r["periodChanges"]["1W"].is_object());
  EXPECT_NEAR(r["periodChanges"]["1W"]["eur"].get<double>(), (10 * 5 + 5 * 2) / 1.25, 0.011);
  EXPECT_TRUE(r["periodChanges"]["1M"].is_null());
}

TEST_F(ViewsTest, RiskSeamAndCurrencyWithoutRatesDoNotFailThePage) {
  portfolio();
  symbols["CH0012032048"] = "ROG";
  chart("ROG", D("2024-06-03"), {200, 200, 200, 200, 200, 200, 200, 200, 200, 201}, "SEK");
  ledger.trade("A", "2024-06-04", "CH0012032048", "ROCHE", 1, -200, "SEK", 200);
  auto e = engine();
  v::Neighbours nb;
  nb.holdings_risk = [](const Engine&, const app::divuruvav::Snapshot&) {
    return Json{{"AAPL", {{"volatility", 0.2}, {"maxDrawdown", -0.1}, {"beta", 1.1}, {"riskScore", 3}}}};
  };
  nb.holdings_drawdowns = [](const Engine&, const app::divuruvav::Snapshot&, int days) {
    EXPECT_EQ(days, 365);
    return Json{{"AAPL", {{"pct", -0.05}, {"peak", "2024-06-01"}, {"peakPrice", 110.0}}}};
  };
  Json s = v::summary(*e, nb);
  const Json* aapl = nullptr;
  const Json* rog = nullptr;
  for (const Json& r : s["holdings"]) {
    if (r["key"] == "AAPL") aapl = &r;
    if (r["key"] == "ROG") rog = &r;
  }
  ASSERT_TRUE(aapl);
  EXPECT_EQ((*aapl)["beta"], 1.1);
  EXPECT_EQ((*aapl)["currentDrawdown"], -0.05);
  EXPECT_EQ((*aapl)["drawdownPeak"], "2024-06-01");
  ASSERT_TRUE(rog);
  EXPECT_TRUE((*rog)["native"].is_null());
}

TEST_F(ViewsTest, SummaryWithoutTransactionsIsEmpty) {
  ledger.rows["A"];  // an account without rows
  auto e = engine();
  Json s = v::summary(*e);
  EXPECT_TRUE(s["holdings"].empty());
  EXPECT_EQ(s["totalEur"], 0.0);
  EXPECT_EQ(s["dayChangeEur"], 0.0);
  EXPECT_TRUE(s["dayIsToday"].is_null());
  EXPECT_TRUE(s["closedPositions"].empty());
}

TEST_F(ViewsTest, HistoryLinesPerAccountAndLabelsThatNameARowField) {
  portfolio();
  ledger.cash("cash", "2024-06-03", 10, "EUR");
  auto e = engine();
  auto h = v::history(*e);
  EXPECT_EQ(keys(*h), (std::vector<std::string>{"series", "sources"}));
  EXPECT_EQ((*h)["sources"], (Json{"A", "B", "source:cash"}));
  const Json& last = (*h)["series"].back();
  EXPECT_EQ(keys(last), (std::vector<std::string>{"date", "total", "cash", "A", "B", "source:cash"}));
  EXPECT_EQ(last["date"], "2024-06-14");
  EXPECT_EQ(last["A"], 10 * 109 / 1.25);
  EXPECT_EQ(last["source:cash"], 0.0);
  EXPECT_NEAR(last["cash"].get<double>() + 15 * 109 / 1.25, last["total"].get<double>(), 0.011);
  EXPECT_EQ((*h)["series"].size(), e->state()->index->size());
  // one answer per snapshot, shared
  EXPECT_EQ(v::history(*e).get(), h.get());
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

TEST(ViewsTrades, NonTradeKindsAndDecisions) {
  auto row = [](Json raw, std::optional<double> price = 10.0, double qty = 2.0) {
    Transaction t;
    t.raw = std::move(raw);
    t.price = price;
    t.quantity = qty;
    return t;
  };
  struct Case {
    Json raw;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {Json::object(), std::nullopt},
      {Json{{"synthetic", false}}, std::nullopt},
      {Json{{"synthetic", 0}}, std::nullopt},
      {Json{{"opening", true}}, "correction"},
      {Json{{"reward", true}, {"fee", true}}, "income"},
      {Json{{"fee", true}}, "fee"},
      {Json{{"corporateAction", true}, {"internalTransfer", true}}, "internal"},
      {Json{{"corporateAction", true}}, "action"},
  };
  for (const Case& c : cases) EXPECT_EQ(v::non_trade_kind(row(c.raw)), c.kind) << c.raw.dump();

  const Transaction fee = row(Json{{"fee", true}}), buy = row(Json::object()), tiny = row(Json::object(), 1.0, 5e-13),
                    zero_price = row(Json::object(), 0.0, -3), unpriced = row(Json::object(), std::nullopt);
  auto d = v::decisions({&fee, &buy, &tiny, &zero_price, &unpriced});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].first, 1u);
  EXPECT_EQ(d[1].first, 3u);
  EXPECT_TRUE(v::decisions({}).empty());
}

TEST_F(ViewsTest, ActivityCountsPricedRowsPerMonth) {
  portfolio();
  auto e = engine();
  Json a = v::activity(*e);
  EXPECT_EQ(keys(a), (std::vector<std::string>{"years", "max", "total"}));
  ASSERT_EQ(a["years"].size(), 1u);
  EXPECT_EQ(a["years"][0]["year"], 2024);
  EXPECT_EQ(a["years"][0]["months"], (Json{0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(a["max"], 4);
  EXPECT_EQ(a["total"], 4);
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

TEST(ViewsReturns, MoneyWeightedReturn) {
  using Flows = std::vector<std::pair<Day, double>>;
  EXPECT_FALSE(v::xirr({}));
  EXPECT_FALSE(v::xirr(Flows{{D("2023-01-01"), -1000}}));
  EXPECT_FALSE(v::xirr(Flows{{D("2023-01-01"), -1000}, {D("2024-01-01"), NAN}}));
  EXPECT_FALSE(v::xirr(Flows{{D("2023-01-01"), -1000}, {D("2024-01-01"), -5}}));
  EXPECT_FALSE(v::xirr(Flows{{D("2023-01-01"), 1000}, {D("2024-01-01"), 5}}));
  auto r = v::xirr(Flows{{D("2024-01-01"), 1100}, {D("2023-01-01"), -1000}});
  ASSERT_TRUE(r);
  EXPECT_NEAR(*r, std::pow(1.1, 365.25 / 365) - 1, 1e-9);
  auto mirrored = v::xirr(Flows{{D("2024-01-01"), -1100}, {D("2023-01-01"), 1000}});
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(*mirrored, *r);
  auto flat = v::xirr(Flows{{D("2023-01-01"), -1000}, {D("2024-01-01"), 1000}});
  ASSERT_TRUE(flat);
  EXPECT_NEAR(*flat, 0.0, 1e-12);
}

TEST(ViewsReturns, RollingWindowsEndOnTheLastPoint) {
  auto series = [](std::size_t n, double r) {
    return app::series::DaySeries(D("2020-01-01"), std::vector<double>(n, r));
  };
  EXPECT_TRUE(v::rolling_12m(series(394, 0.0)).empty());
  Json rows = v::rolling_12m(series(395, 0.001));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(keys(rows[0]), (std::vector<std::string>{"date", "ret", "vol"}));
  EXPECT_EQ(rows[4]["date"], app::series::format_day(D("2020-01-01") + std::chrono::days{394}));
  EXPECT_EQ(rows[0]["date"], app::series::format_day(D("2020-01-01") + std::chrono::days{394 - 28}));
  EXPECT_EQ(rows[4]["ret"], 0.4403);
  EXPECT_EQ(rows[4]["vol"], 0.0);
  Json zero = v::rolling_12m(series(400, 0.0));
  EXPECT_FALSE(std::signbit(zero[0]["ret"].get<double>()));
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

TEST(ViewsLines, CategoryLineIdsIgnoreCase) {
  EXPECT_EQ(v::category_line_id("abc"), "ca9993e3647");
  EXPECT_EQ(v::category_line_id("ABC"), "ca9993e3647");
  EXPECT_NE(v::category_line_id(" abc"), "ca9993e3647");
}

TEST_F(ViewsTest, HistoryByAssetAndByClass) {
  portfolio();
  auto e = engine();
  {
    Json h = v::history_by_asset(*e, 20);
    EXPECT_EQ(keys(h), (std::vector<std::string>{"assets", "series"}));
    // MSFT was sold out: its whole history is in "other"
    EXPECT_EQ(h["assets"], (Json::array({Json{{"id", "a0"}, {"key", "AAPL"}, {"name", "AAPL Inc"}}})));
    const Json& last = h["series"].back();
    EXPECT_EQ(keys(last), (std::vector<std::string>{"date", "a0", "other", "cash"}));
    EXPECT_EQ(last["a0"], 15 * 109 / 1.25);
    EXPECT_EQ(last["other"], 0.0);
    EXPECT_EQ(h["series"][3]["other"], 4 * 50 / 1.25);  // MSFT held on 2024-06-05
    Json none = v::history_by_asset(*e, 0);
    EXPECT_TRUE(none["assets"].empty());
    EXPECT_EQ(none["series"].back()["other"], 15 * 109 / 1.25);
  }
  {
    int calls = 0;
    Json h = v::history_by_class(
        *e,
        [&](const std::string& symbol, const std::string& name, bool) {
          ++calls;
          EXPECT_TRUE(name == "AAPL Inc" || name == "MSFT Inc") << name;
          return std::pair<std::string, std::string>{"Stock", symbol == "AAPL" ? "Tech" : "Software"};
        },
        {{"AAPL", "Core"}});
    EXPECT_EQ(calls, 2);  // AAPL in two accounts is classified once
    EXPECT_EQ(keys(h), (std::vector<std::string>{"types", "sectors", "categories", "series"}));
    ASSERT_EQ(h["types"].size(), 2u);
    const Json& last = h["series"].back();
    EXPECT_EQ(h["types"][0]["id"], "t0");
    EXPECT_GE(last["t0"].get<double>(), last["t1"].get<double>());  // largest first
    EXPECT_EQ(last[h["types"][0]["label"] == "Stock" ? "t0" : "t1"], 15 * 109 / 1.25);
    EXPECT_EQ(last["s0"], 15 * 109 / 1.25);
    EXPECT_EQ(h["sectors"], (Json::array({Json{{"id", "s0"}, {"label", "Tech"}}, Json{{"id", "s1"}, {"label", "Software"}}})));
    std::set<std::string> cats;
    for (const Json& c : h["categories"]) cats.insert(c["label"].get<std::string>());
    EXPECT_EQ(cats, (std::set<std::string>{"Cash", "Core", "Other"}));
    EXPECT_EQ(last[v::category_line_id("core")], 15 * 109 / 1.25);
    EXPECT_EQ(last[v::category_line_id("Other")], 0.0);
    EXPECT_EQ(keys(h["series"].back()).size(), 1u + 2 + 2 + 3);
  }
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

TEST(ViewsFlows, BucketsEndWithThePeriodOfToday) {
  struct Case {
    const char* period;
    Json count;
    const char* today;
    std::size_t size;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"month", 3, "2024-03-31", 3, "2024-01-01", "2024-03-01"},
      {"week", 0, "2024-06-16", 1, "2024-06-10", "2024-06-10"},
      {"week", -5, "2024-06-16", 1, "2024-06-10", "2024-06-10"},
      {"month", 1000, "2024-03-31", 260, "2002-08-01", "2024-03-01"},
      {"month", 2.9, "2024-01-15", 2, "2023-12-01", "2024-01-01"},
      {"month", "14", "2024-01-15", 14, "2022-12-01", "2024-01-01"},
      {"year", 10, "2025-06-30", 10, "2016-01-01", "2025-01-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.period) + " " + c.count.dump());
    Json b = v::trade_flow_buckets(Json::array(), c.period, c.count, D(c.today));
    ASSERT_EQ(b.size(), c.size);
    EXPECT_EQ(b.front()["start"], c.first);
    EXPECT_EQ(b.back()["start"], c.last);
  }
  EXPECT_THROW(v::trade_flow_buckets(Json::array(), "Month", 3, D("2024-03-31")), std::invalid_argument);
  EXPECT_THROW(v::trade_flow_buckets(Json::array(), "month", "three", D("2024-03-31")), std::invalid_argument);
}

TEST(ViewsFlows, RowsCountAndSumInTheirPeriod) {
  const Json log = Json::array({
      Json{{"date", "2024-06-16"}, {"side", "buy"}, {"amount", 100.005}},
      Json{{"date", "2024-06-16"}, {"side", "sell"}, {"amount", nullptr}},
      Json{{"date", "2024-06-12"}, {"side", "SELL"}, {"amount", 50}},  // not "sell": a purchase
      Json{{"date", "2024-06-12"}, {"amount", 10}},
      Json{{"date", "2024-06-10"}, {"side", "sell"}, {"amount", 30.5}},
      Json{{"date", "2024-06-17"}, {"side", "buy"}, {"amount", 1}},    // after today
      Json{{"date", "2024-06-12T10:00:00"}, {"side", "buy"}, {"amount", 1}},
      Json{{"date", nullptr}, {"side", "buy"}, {"amount", 1}},
      Json{{"date", "2024-06-02"}, {"side", "buy"}, {"amount", 7}},
  });
  Json b = v::trade_flow_buckets(log, "week", 2, D("2024-06-16"));
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(keys(b[0]), (std::vector<std::string>{"start", "purchases", "sales", "buys", "sells", "unpriced", "net",
                                                  "trades"}));
  EXPECT_EQ(b[0], (Json{{"start", "2024-06-03"}, {"purchases", 0.0}, {"sales", 0.0}, {"buys", 0}, {"sells", 0},
                        {"unpriced", 0}, {"net", 0.0}, {"trades", 0}}));
  EXPECT_EQ(b[1]["purchases"], app::parsers::round_to(160.005, 2));
  EXPECT_EQ(b[1]["sales"], 30.5);
  EXPECT_EQ(b[1]["buys"], 3);
  EXPECT_EQ(b[1]["sells"], 2);
  EXPECT_EQ(b[1]["unpriced"], 1);
  EXPECT_EQ(b[1]["trades"], 5);
  EXPECT_EQ(b[1]["net"], app::parsers::round_to(30.5 - app::parsers::round_to(160.005, 2), 2));
  EXPECT_TRUE(b[1]["net"].is_number_float());
  EXPECT_THROW(v::trade_flow_buckets(Json::array({Json{{"date", "2024-06-12"}, {"amount", "x"}}}), "week", 2,
                                     D("2024-06-16")),
               std::invalid_argument);
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

using app::market::SplitEvent;

Json marker_rows(const std::vector<std::pair<double, std::optional<double>>>& rows) {
  Json out = Json::array();
  for (const auto& [q, p] : rows)
    out.push_back(Json{{"date", "2024-01-01"}, {"quantity", q}, {"price", p ? Json(*p) : Json(nullptr)}, {"kind", "buy"}});
  return out;
}

TEST(ViewsAsset, AverageCostOfTheUnitsStillHeld) {
  using R = std::vector<std::pair<double, std::optional<double>>>;
  struct Case {
    R rows;
    std::optional<double> avg;
  };
  const Case cases[] = {
      {{{10, 100.0}, {10, 200.0}}, 150.0},
      {{{10, 100.0}, {10, 200.0}, {-20, 150.0}}, std::nullopt},
      {{{10, 100.0}, {10, 200.0}, {-20, 150.0}, {10, 100.0}}, 100.0},
      {{{10, 100.0}, {10, std::nullopt}}, 50.0},
      {{{10, 100.0}, {-5, 120.0}, {5, 130.0}}, 115.0},
      {{{-5, 100.0}, {10, 100.0}}, 100.0},
      {{{3, 1.0}, {6, 0.5}}, 0.6667},
      {{{1e-10, 100.0}}, std::nullopt},
      {{{1, 0.0}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(v::avg_cost(marker_rows(c.rows)), c.avg) << marker_rows(c.rows).dump();
}

TEST_F(ViewsTest, ChartMarkersAreRestatedOnTheSplitAdjustedScale) {
  auto e = engine();
  const std::vector<SplitEvent> splits{SplitEvent{D("2024-06-10"), 2.0, {}, {}}};
  std::deque<Transaction> keep;
  auto tx = [&](const char* day, double qty, std::optional<double> price, Json raw = Json::object(),
                std::string ccy = "EUR") -> const Transaction* {
    Transaction& t = keep.emplace_back();
    t.date = std::chrono::year_month_day{D(day)};
    t.kind = "trade";
    t.quantity = qty;
    t.price = price;
    t.currency = ccy;
    t.amount = price ? std::optional<double>(-qty * *price) : std::nullopt;
    t.raw = std::move(raw);
    return &t;
  };
  const Transaction* late = tx("2024-06-18", 10, std::nullopt);
  const Transaction* buy = tx("2024-06-01", 10, 100.0);
  const Transaction* sell = tx("2024-06-01", -5, 100.0);
  const Transaction* on_split = tx("2024-06-10", 1, 90.0);
  const Transaction* near = tx("2024-06-17", 10, std::nullopt);
  const Transaction* action40 = tx("2024-07-20", 10, 50.0, Json{{"corporateAction", true}});
  const Transaction* action46 = tx("2024-07-26", 10, 50.0, Json{{"corporateAction", true}});
  const Transaction* usd = tx("2024-06-11", 1, 125.0, Json::object(), "USD");
  const Transaction* moved = tx("2024-06-12", 2, 100.0);
  const Transaction* fixed = tx("2024-06-13", 2, 100.0);
  v::FlowMarks marks{{moved, "transfer"}, {fixed, "correction"}};
  Json m = v::price_chart_trades(*e, {late, buy, sell, on_split, near, action40, action46, usd, moved, fixed}, "EUR",
                                 splits, marks);
  const Json want = Json::array({
      Json{{"date", "2024-06-01"}, {"quantity", 20.0}, {"price", 50.0}, {"kind", "buy"}},
      Json{{"date", "2024-06-01"}, {"quantity", -10.0}, {"price", 50.0}, {"kind", "sell"}},
      Json{{"date", "2024-06-10"}, {"quantity", 1.0}, {"price", 90.0}, {"kind", "buy"}},
      Json{{"date", "2024-06-11"}, {"quantity", 1.0}, {"price", 100.0}, {"kind", "buy"}},
      Json{{"date", "2024-06-12"}, {"quantity", 2.0}, {"price", 100.0}, {"kind", "flow"}},
      Json{{"date", "2024-06-13"}, {"quantity", 2.0}, {"price", 100.0}, {"kind", "correction"}},
      Json{{"date", "2024-06-18"}, {"quantity", 10.0}, {"price", nullptr}, {"kind", "flow"}},
      Json{{"date", "2024-07-26"}, {"quantity", 10.0}, {"price", 50.0}, {"kind", "flow"}},
  });
  EXPECT_EQ(m, want);
  // a currency without rates leaves the marker with no price instead of failing
  Json nochf = v::price_chart_trades(*e, {tx("2024-06-01", 1, 10.0, Json::object(), "SEK")}, "EUR", {}, {});
  ASSERT_EQ(nochf.size(), 1u);
  EXPECT_TRUE(nochf[0]["price"].is_null());
  EXPECT_EQ(v::split_factor_after({SplitEvent{D("2024-06-10"), 2.0, {}, {}}, SplitEvent{D("2024-06-12"), 3.0, {}, {}},
                                   SplitEvent{D("2024-06-13"), 0.0, {}, {}}},
                                  D("2024-06-01")),
            6.0);
}

TEST_F(ViewsTest, AssetDetailMergesItsAccounts) {
  portfolio();
  auto e = engine();
  EXPECT_FALSE(v::asset(*e, "NOPE"));
  auto a = v::asset(*e, "AAPL");
  ASSERT_TRUE(a);
  EXPECT_EQ(keys(*a), (std::vector<std::string>{"key", "symbol", "name", "currency", "estimated", "priceSource",
                                                "pricedBy", "quantity", "valueEur", "plEur", "dayChangeEur",
                                                "dayChangePct", "dayIsToday", "avgPrice", "priceChartTrades", "sources",
                                                "splits", "series", "transactions"}));
  EXPECT_EQ((*a)["quantity"], 15.0);
  EXPECT_EQ((*a)["valueEur"], 15 * 109 / 1.25);
  EXPECT_EQ((*a)["dayChangeEur"], 12.0);
  EXPECT_EQ((*a)["dayIsToday"], true);
  EXPECT_EQ((*a)["sources"], (Json{"A", "B"}));
  EXPECT_EQ((*a)["avgPrice"], std::floor((10 * 101 + 5 * 107) / 15.0 * 10000 + 0.5) / 10000);
  // first held on 2024-06-04: the chart starts the day before
  EXPECT_EQ((*a)["series"][0], (Json{{"date", "2024-06-03"}, {"value", 0.0}, {"quantity", 0.0}, {"price", 100.0}}));
  ASSERT_EQ((*a)["transactions"].size(), 2u);
  const Json& t0 = (*a)["transactions"][0];
  EXPECT_EQ(keys(t0), (std::vector<std::string>{"date", "source", "quantity", "price", "currency", "name", "amountBase"}));
  EXPECT_EQ(t0["amountBase"], 1010 / 1.25);
  // sold out: no quantity, the profit is what came back less what went in
  auto ms = v::asset(*e, "MSFT");
  ASSERT_TRUE(ms);
  EXPECT_EQ((*ms)["quantity"], 0.0);
  EXPECT_EQ((*ms)["series"].back()["quantity"], 0.0);
  EXPECT_TRUE((*ms)["avgPrice"].is_null());
}

TEST_F(ViewsTest, AssetStaysConsistentWhileQuotesPublish) {
  symbols["US0378331005"] = "AAPL";
  chart("AAPL", D("2024-06-03"), {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
  ledger.trade("A", "2024-06-04", "US0378331005", "Apple", 10, -1010, "USD", 101).broker = "ibkr";
  auto svc = services();
  svc.quote_batch = [&](const std::vector<std::string>&) {
    return std::map<std::string, app::series::SparseSeries>{
        {"AAPL", app::series::SparseSeries({D("2024-06-13"), TODAY}, {120, 121})},
        {"EURUSD=X", app::series::SparseSeries({TODAY}, {1.25})}};
  };
  auto e = Engine::make(sources(), "EUR", nullptr, {}, svc);
  e->ensure_built();
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0}, bad{0};
  std::thread reader([&] {
    while (!stop || seen < 3) {
      auto a = v::asset(*e, "AAPL");
      ++seen;
      // every answer comes from one snapshot: the value is the last price of that snapshot's chart
      const Json& last = (*a)["series"].back();
      const double expect = last["quantity"].get<double>() * last["price"].get<double>() / 1.25;
      if (std::fabs((*a)["valueEur"].get<double>() - app::parsers::round_to(expect, 2)) > 0.011) ++bad;
    }
  });
  EXPECT_TRUE(e->refresh_quotes());
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ((*v::asset(*e, "AAPL"))["valueEur"], 10 * 121 / 1.25);
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

TEST_F(ViewsTest, TradeLogNewestFirstWithChangeSinceEachTrade) {
  portfolio();
  ledger.add("A", "2024-06-05", "trade").raw["internalTransfer"] = true;  // never listed
  auto e = engine();
  Json log = v::trade_log(*e);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(keys(log[3]), (std::vector<std::string>{"date", "side", "key", "symbol", "name", "qty", "price", "currency",
                                                   "account", "amount", "fee", "changePct"}));
  std::vector<std::string> order;
  for (const Json& r : log) order.push_back(r["date"].get<std::string>() + " " + r["side"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"2024-06-12 buy", "2024-06-06 sell", "2024-06-05 buy", "2024-06-04 buy"}));
  EXPECT_EQ(log[3]["fee"], 2.0);
  EXPECT_EQ(log[3]["amount"], 1010 / 1.25);
  EXPECT_EQ(log[3]["changePct"], app::parsers::round_to(109.0 / 101 - 1, 6));
  EXPECT_EQ(log[1]["qty"], 4.0);
  EXPECT_EQ(log[1]["changePct"], 0.0);
  EXPECT_FALSE(log[0].contains("fee"));

  EXPECT_TRUE(v::recent_trades(*e, 0).empty());
  Json recent = v::recent_trades(*e, 1);
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(keys(recent[0]), (std::vector<std::string>{"date", "side", "symbol", "name", "qty", "account", "amountEur"}));
  EXPECT_EQ(recent[0]["date"], "2024-06-12");
  clock.set(noon(D("2024-07-05")), D("2024-07-05"));
  EXPECT_EQ(v::recent_trades(*e, 1).size(), 3u);  // from 2024-06-05 on, that day included
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

TEST_F(ViewsTest, TradeDaysKeepPricedNonTradesMarked) {
  portfolio();
  auto& moved = ledger.trade("A", "2024-06-12", "US0378331005", "APPLE INC", 1, 0, "USD", 107);
  moved.raw["internalTransfer"] = true;
  moved.amount = std::nullopt;
  auto e = engine();
  Json days = v::trade_days(*e);
  std::vector<std::string> dates;
  for (const Json& d : days) dates.push_back(d["date"]);
  EXPECT_EQ(dates, (std::vector<std::string>{"2024-06-04", "2024-06-05", "2024-06-06", "2024-06-12"}));
  EXPECT_EQ(keys(days[0]), (std::vector<std::string>{"date", "net", "trades"}));
  EXPECT_EQ(days[0]["net"], "buy");
  EXPECT_EQ(days[2]["net"], "sell");
  const Json& buy = days[0]["trades"][0];
  EXPECT_EQ(keys(buy), (std::vector<std::string>{"side", "symbol", "name", "qty", "price", "currency", "source",
                                                 "netAmount", "amountBase", "pctOfDivuruvav"}));
  EXPECT_EQ(buy["netAmount"], 1010 / 1.25);
  // the 12th: the account A transfer comes first (A's holding precedes B's) and is marked
  const Json& t12 = days[3]["trades"];
  ASSERT_EQ(t12.size(), 2u);
  EXPECT_EQ(t12[0]["flow"], "internal");
  EXPECT_EQ(t12[0]["source"], "A");
  EXPECT_FALSE(t12[1].contains("flow"));
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

TEST_F(ViewsTest, FlowDaysGroupTransfersAndCorrectionsByDay) {
  portfolio();
  ledger.cash("A", "2024-06-10", 100, "EUR");
  ledger.cash("A", "2024-06-10", -150, "EUR").raw["transfer"] = "withdrawal";
  auto e = engine();
  Json days = v::flow_days(*e);
  const Json* june10 = nullptr;
  for (const Json& d : days) {
    EXPECT_EQ(keys(d), (std::vector<std::string>{"date", "kind", "items", "net"}));
    if (d["date"] == "2024-06-10" && d["kind"] == "transfer") june10 = &d;
  }
  ASSERT_TRUE(june10);
  ASSERT_EQ((*june10)["items"].size(), 2u);
  const Json& in = (*june10)["items"][0];
  EXPECT_EQ(keys(in), (std::vector<std::string>{"dir", "kind", "symbol", "name", "qty", "value", "source", "internal",
                                                "note"}));
  EXPECT_EQ(in["dir"], "in");
  EXPECT_EQ(in["name"], "EUR");
  EXPECT_TRUE(in["symbol"].is_null());
  EXPECT_EQ((*june10)["items"][1]["value"], -150.0);
  EXPECT_EQ((*june10)["net"], "out");
  // the coverage list is the build's own, one object for every call
  EXPECT_EQ(v::source_coverage(*e).get(), v::source_coverage(*e).get());
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

TEST(ViewsDividends, TrailingDividendsRestatedForLaterSplits) {
  auto frame = [](std::vector<app::series::DatedTable::Column> cols, std::vector<Day> days) {
    return app::series::publish(app::series::DatedTable(std::move(days), std::move(cols)));
  };
  const std::vector<Day> days{D("2023-06-14"), D("2023-06-15"), D("2024-01-10"), D("2024-06-14")};
  auto h = frame({{"dividend", {5.0, 1.0, NAN, 0.5}}, {"close", {1, 50, 1, 1}}, {"close_unadj", {1, 100, 0, 1}}}, days);
  auto [total, adjusted] = v::ttm_dividend(h, D("2024-06-14"));
  EXPECT_EQ(total, 1.5);     // a year back to the day is excluded, the day itself counted
  EXPECT_EQ(adjusted, 1.0);  // 1.00 before a 2-for-1 split counts 0.50
  auto plain = frame({{"dividend", {0.0, 1.0, 0.0, 0.0}}}, days);
  EXPECT_EQ(v::ttm_dividend(plain, D("2024-06-14")), (v::RatePair{1.0, 1.0}));
  EXPECT_EQ(v::ttm_dividend(frame({{"close", {1, 1, 1, 1}}}, days), D("2024-06-14")), v::RatePair{});
  EXPECT_EQ(v::ttm_dividend(nullptr, D("2024-06-14")), v::RatePair{});
}

TEST_F(ViewsTest, DeclaredRatesFetchAtMostEightAtOnceAndAwaitEveryFetch) {
  ledger.rows["A"];
  auto e = engine();
  std::vector<std::string> syms;
  for (int i = 0; i < 20; ++i) syms.push_back("S" + std::to_string(i));
  syms.push_back("S0");
  std::atomic<int> running{0}, peak{0}, finished{0};
  auto slow = [&](const std::string& sym) {
    const int now = ++running;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    --running;
    ++finished;
    if (sym == "S3") throw std::runtime_error("metrics unavailable");
    if (sym == "S1") return Json{{"dividendYield", 0.04}};
    if (sym == "S2") return Json::object();
    return Json{{"dividendRate", 2.0}};
  };
  EXPECT_THROW(v::dividend_rates(*e, syms, TODAY, nullptr, slow), std::runtime_error);
  EXPECT_EQ(finished, 21);  // the failure waited for every other fetch
  EXPECT_LE(peak, 8);
  EXPECT_GE(peak, 2);

  syms.erase(std::find(syms.begin(), syms.end(), "S3"));
  std::map<std::string, std::optional<double>> prices{{"S1", 50.0}};
  auto rates = v::dividend_rates(*e, syms, TODAY, &prices, slow);
  ASSERT_EQ(rates.size(), 19u);  // S0 twice: one entry
  EXPECT_EQ(rates[0].first, "S0");
  EXPECT_EQ(rates[0].second, (v::RatePair{2.0, 2.0}));
  EXPECT_EQ(rates[1].second, (v::RatePair{2.0, 2.0}));  // yield x price
  EXPECT_EQ(rates[2].second, v::RatePair{});
  // without a metrics source nothing is known
  EXPECT_EQ(v::dividend_rates(*e, {"S0"}, TODAY, nullptr, {})[0].second, v::RatePair{});
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

TEST_F(ViewsTest, DividendsReceivedByMonthAndProjected) {
  portfolio();
  auto div = [&](const char* day, const std::string& key, double amount, const std::string& ccy) -> Transaction& {
    Transaction& t = ledger.add("A", day, "dividend");
    t.instrument_key = key;
    t.amount = amount;
    t.currency = ccy;
    return t;
  };
  div("2024-01-15", "US0378331005", 12.5, "USD");
  div("2024-04-15", "US0378331005", 10, "EUR");
  div("2023-06-14", "US0378331005", 1, "EUR");    // 366 days before the last day
  div("2024-02-01", "XX0000000001", 5, "EUR");     // no holding of it
  div("2024-03-01", "XX0000000002", 5, "");        // no currency: left out
  auto e = engine();
  auto metrics = [](const std::string& sym) {
    return sym == "AAPL" ? Json{{"dividendRate", 1.0}} : Json::object();
  };
  Json d = v::dividends(*e, metrics);
  EXPECT_EQ(keys(d), (std::vector<std::string>{"totalEur", "last12mEur", "projectedEur", "byMonth", "holdings"}));
  EXPECT_EQ(d["totalEur"], 10 + 10 + 1 + 5);
  EXPECT_EQ(d["last12mEur"], 10 + 10 + 5);
  ASSERT_EQ(d["byMonth"].size(), 13u);  // 2023-06 to 2024-06, empty months included
  EXPECT_EQ(d["byMonth"][0], (Json{{"month", "2023-06"}, {"eur", 1.0}}));
  EXPECT_EQ(d["byMonth"][12], (Json{{"month", "2024-06"}, {"eur", 0.0}}));
  ASSERT_EQ(d["holdings"].size(), 2u);
  const Json& aapl = d["holdings"][0];
  EXPECT_EQ(keys(aapl), (std::vector<std::string>{"key", "symbol", "name", "receivedEur", "payments", "lastPayment",
                                                  "projectedEur", "dividendYield", "yieldOnCost"}));
  EXPECT_EQ(aapl["key"], "AAPL");
  EXPECT_EQ(aapl["payments"], 3);
  EXPECT_EQ(aapl["lastPayment"], "2024-04-15");
  EXPECT_EQ(aapl["projectedEur"], 15 * 1.0 / 1.25);
  EXPECT_EQ(aapl["dividendYield"], app::parsers::round_to(1.0 / 109, 4));
  EXPECT_EQ(aapl["yieldOnCost"], app::parsers::round_to(1.0 / (std::floor((1010 + 535) / 15.0 * 1e4 + 0.5) / 1e4), 4));
  EXPECT_EQ(d["holdings"][1], (Json{{"key", "XX0000000001"}, {"symbol", "XX0000000001"}, {"name", "XX0000000001"},
                                    {"receivedEur", 5.0}, {"payments", 1}, {"lastPayment", "2024-02-01"},
                                    {"projectedEur", nullptr}, {"dividendYield", nullptr}, {"yieldOnCost", nullptr}}));
  EXPECT_EQ(d["projectedEur"], 15 * 1.0 / 1.25);
}

}  // namespace
}  // namespace enginetest
