#include <gtest/gtest.h>

#include "app/divuruvav/analytics_benchmark.hpp"
#include "app/divuruvav/analytics_dca.hpp"
#include "app/divuruvav/analytics_performance.hpp"
#include "app/divuruvav/analytics_prices.hpp"
#include "app/divuruvav/analytics_risk.hpp"
#include "engine_fixture.hpp"

namespace {

using namespace enginetest;
using namespace app::divuruvav;

class AnalyticsEngineTest : public EngineTest {
 protected:
  // A dollar share bought in March, a dollar index, and an index listed in a currency without rates.
  void SetUp() override {
    std::vector<double> a, q, x;
    for (int i = 0; i < 75; ++i) {
      a.push_back(100 + (i % 4) * 2 + i * 0.3);
      q.push_back(300 + (i % 3) * 4 + i * 0.5);
      x.push_back(50 + i);
    }
    symbols["US0378331005"] = "AAPL";
    chart("AAPL", D("2024-03-01"), a);
    chart("QQQ", D("2024-03-01"), q);
    chart("ODD", D("2024-03-01"), x, "XYZ");
    ledger.trade("A", "2024-03-04", "US0378331005", "APPLE INC", 10, -1000, "USD", 100).broker = "ibkr";
  }
};

TEST_F(AnalyticsEngineTest, PricesRiskAndMemo) {
  auto svc = services();
  svc.quote_batch = [](const std::vector<std::string>&) {
    return std::map<std::string, app::series::SparseSeries>{{"AAPL", app::series::SparseSeries({TODAY}, {150})},
                                                            {"EURUSD=X", app::series::SparseSeries({TODAY}, {1.25})}};
  };
  auto e = Engine::make(sources(), "EUR", nullptr, {}, svc);

  // Request symbols are checked before anything is fetched or built.
  EXPECT_FALSE(price_series(*e, "../../etc/passwd"));
  EXPECT_FALSE(price_series(*e, "MANUAL:house"));
  EXPECT_FALSE(e->built());
  EXPECT_FALSE(price_series(*e, "blend:AAPL*1@weekly"));

  const auto usd = price_series(*e, "USD");
  ASSERT_TRUE(usd);
  EXPECT_DOUBLE_EQ(usd->values.at(TODAY), 1 / 1.25);
  const auto q = price_series(*e, "QQQ");
  ASSERT_TRUE(q);
  // A currency without rates is no price for that symbol alone.
  EXPECT_FALSE(price_series(*e, "ODD"));
  const auto blend = price_series(*e, "blend:QQQ*1+AAPL*1@monthly");
  ASSERT_TRUE(blend);
  EXPECT_EQ(blend->since, e->state()->index->first);  // earlier quotes carry into the first calendar day

  EXPECT_EQ(chart_start(*e, "2024-03-04T10:00:00Z"), "2024-03-04");
  EXPECT_EQ(chart_start(*e, "garbage"), "");
  EXPECT_EQ(chart_start(*e, "2030-01-01"), "2024-06-14");

  const Json descs = Json::parse(R"([{"key":"nasdaq","symbol":"QQQ","label":"Nasdaq 100"},
    {"key":"odd","symbol":"ODD","label":"Odd"}, {"key":"cb-00000001","symbol":"blend:QQQ*1+AAPL*1@monthly","label":"Mine"}])");
  const auto r1 = risk(*e, descs);
  ASSERT_FALSE((*r1)["metrics"].is_null());
  ASSERT_EQ((*r1)["benchmarks"].size(), 2u);
  EXPECT_EQ((*r1)["benchmarks"][0]["key"], "nasdaq");
  EXPECT_EQ((*r1)["benchmarks"][1]["key"], "cb-00000001");
  EXPECT_EQ(risk(*e, descs), r1);  // kept for the same state
  const auto h1 = holdings_risk(*e);
  ASSERT_TRUE(h1->contains("AAPL"));
  EXPECT_FALSE((*h1)["AAPL"]["volatility"].is_null());
  EXPECT_EQ(holdings_risk(*e), h1);
  const auto b1 = benchmark(*e, "QQQ");
  EXPECT_EQ(benchmark(*e, "QQQ"), b1);

  // New quotes: every answer computed on the old ones is recomputed.
  EXPECT_TRUE(e->refresh_quotes());
  EXPECT_NE(risk(*e, descs), r1);
  EXPECT_NE(holdings_risk(*e), h1);
  EXPECT_NE(benchmark(*e, "QQQ"), b1);

  // The currency effect rides on the risk answer; constant rates make it nil.
  const Json fx = (*risk(*e, descs))["fx"];
  ASSERT_FALSE(fx.is_null());
  EXPECT_EQ(fx["fx"], 0.0);
  EXPECT_EQ(fx["base"], "EUR");

  const Json perf = performance(*e);
  EXPECT_EQ(perf["startDate"], "2024-03-04");
  EXPECT_DOUBLE_EQ(perf["flowsIn"].get<double>(), 800.0);
  const Json hist = performance_history(*e);
  EXPECT_EQ(hist["series"][0]["date"], "2024-03-04");

  const Json plan = dca_simulation(*e, Json::parse(R"([{"symbol":"QQQ","amount":100,"periodDays":30}])"), 12, 2,
                                   Json::parse(R"([{"key":"nasdaq","symbol":"QQQ","label":"Nasdaq 100"}])"));
  EXPECT_EQ(plan["assets"][0]["name"], "QQQ Inc");
  EXPECT_FALSE(plan["summary"]["uncertainty"].is_null());
  EXPECT_TRUE(plan["series"].back().contains("bench_nasdaq"));
}

TEST_F(AnalyticsEngineTest, BenchmarkChartStartsAreBounded) {
  auto e = engine();
  std::vector<std::shared_ptr<const Json>> kept;
  for (int d = 1; d <= 9; ++d) kept.push_back(benchmark(*e, "QQQ", "2024-04-0" + std::to_string(d)));
  const auto whole = benchmark(*e, "QQQ");
  EXPECT_EQ(benchmark(*e, "QQQ", "2024-04-09"), kept[8]);
  EXPECT_EQ(benchmark(*e, "QQQ", "2024-04-02"), kept[1]);
  EXPECT_NE(benchmark(*e, "QQQ", "2024-04-01"), kept[0]);  // the oldest of nine dated starts was dropped
  EXPECT_EQ(benchmark(*e, "QQQ"), whole);
}

}  // namespace

#include "app/custom_benchmarks/registry.hpp"

namespace {

TEST_F(AnalyticsEngineTest, PreviewOfAProposal) {
  namespace cb = app::custom_benchmarks;
  cb::set_asset_search([](const std::string&) { return Json{{"results", Json::array()}}; });
  auto e = engine();
  const Json body = Json::parse(R"({"name":"","components":[{"symbol":"qqq","weight":50},{"symbol":"AAPL","weight":50}],
                                    "rebalance":"monthly"})");
  Json a = cb::preview(*e, body);
  EXPECT_EQ(a["unverified"], Json::array({"QQQ"}));  // AAPL is known from its cached history
  EXPECT_TRUE(a["series"].empty());
  EXPECT_EQ(a["calendarStart"], "2024-03-03");
  Json confirmed = body;
  confirmed["confirm"] = Json::array({" qqq "});
  a = cb::preview(*e, confirmed);
  ASSERT_FALSE(a["series"].empty());
  EXPECT_EQ(a["since"], "2024-03-03");
  EXPECT_EQ(a["series"][0]["ret"], 0.0);
  const std::size_t live = (TODAY - D("2024-03-03")).count() + 1;  // 104 days: shown whole
  EXPECT_EQ(a["series"].size(), live);
  EXPECT_EQ(a["ret"], a["series"].back()["ret"]);
  EXPECT_EQ(a["components"].size(), 2u);
  Json missing = confirmed;
  missing["components"][1]["symbol"] = "NOPE";
  missing["confirm"] = Json::array({"NOPE"});
  a = cb::preview(*e, missing);
  EXPECT_EQ(a["missing"], Json::array({"NOPE"}));
  EXPECT_THROW(cb::preview(*e, Json::parse(R"({"components":[]})")), cb::InvalidBenchmark);
  cb::set_asset_search(nullptr);
}

}  // namespace

#include "app/divuruvav/analytics_holdings.hpp"

namespace {

TEST_F(AnalyticsEngineTest, LevelMarksDrawdownsAndFirstHeldDays) {
  ledger.trade("B", "2024-04-02", "US0378331005", "APPLE INC", 5, -500, "USD", 100).broker = "ibkr";
  ledger.trade("B", "2024-04-10", "US0378331005", "APPLE INC", -5, 520, "USD", 104).broker = "ibkr";
  auto e = engine();
  const Json m0 = level_marks(*e, 0);
  EXPECT_EQ(m0["dates"].size(), 2u);
  EXPECT_EQ(m0["total"].size(), 2u);
  const Json m = level_marks(*e);
  EXPECT_EQ(m["base"], "EUR");
  EXPECT_EQ(m["dates"].back(), "2024-06-14");
  ASSERT_TRUE(m["values"].contains("AAPL"));
  EXPECT_EQ(m["values"]["AAPL"].size(), 3u);
  ASSERT_TRUE(m["prices"].contains("AAPL"));
  EXPECT_EQ(m["prices"]["AAPL"]["currency"], "USD");

  const auto dd = holdings_drawdowns(*e);
  ASSERT_FALSE((*dd)["AAPL"].is_null());
  EXPECT_LE((*dd)["AAPL"]["pct"].get<double>(), 0.0);
  EXPECT_EQ(holdings_drawdowns(*e), dd);
  EXPECT_EQ(holdings_drawdowns(*e, -5), holdings_drawdowns(*e, 0));

  const auto first = first_held_dates(*e);
  EXPECT_EQ((*first)["AAPL"], "2024-03-04");  // the earlier of the two accounts
  EXPECT_EQ(first_held_dates(*e), first);
  e->ensure_built(true);  // a rebuild publishes: both are computed again
  EXPECT_NE(first_held_dates(*e), first);
  EXPECT_NE(holdings_drawdowns(*e), dd);
}

}  // namespace

#include "app/divuruvav/analytics_group.hpp"

namespace {

TEST_F(AnalyticsEngineTest, GroupIndexFollowsTheGroupsOwnReturn) {
  ledger.trade("B", "2024-04-02", "US0378331005", "APPLE INC", 5, -500, "USD", 100).broker = "ibkr";
  auto e = engine();
  EXPECT_FALSE(group_index(*e, {"NOPE"}));
  const auto g = group_index(*e, {"AAPL", "AAPL", "NOPE"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->first_day(), D("2024-03-04"));
  EXPECT_EQ(g->last_day(), TODAY);
  // The index is the chained return of the combined value: the second purchase is no rise.
  const auto in = e->_twr_inputs();  // AAPL is the whole portfolio here
  double w = 1.0;
  for (std::size_t i = 0; i < in->r.size(); ++i)
    if (in->r.day_at(i) >= D("2024-03-04")) w *= 1.0 + in->r[i];
  EXPECT_NEAR(g->values().back(), w, 1e-12);
}

}  // namespace
