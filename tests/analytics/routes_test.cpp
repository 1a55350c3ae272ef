// The analytics behind the portfolio routes over HTTP with the launch secret, on the local
// owner's engine built from a small literal ledger priced by the fake quote service: the as-of
// breakdown, the diversification history and the savings plan's day scores.
#include <gtest/gtest.h>

#include "app/analytics/analytics.hpp"
#include "app/db/db.hpp"
#include "app/market/metrics.hpp"
#include "app/portfolio/asof.hpp"
#include "app/portfolio/engines.hpp"
#include "app/routers/asof_api.hpp"
#include "app/routers/divuruvav_api.hpp"
#include "app/routers/divuruvav_simulate.hpp"
#include "app/session/record.hpp"
#include "app/store/store.hpp"
#include "divuruvav/engine_fixture.hpp"
#include "support/served_app.hpp"

namespace enginetest {
namespace {

namespace engines = app::engines;
namespace api = app::routers::divuruvav_api;

const std::string SECRET(48, 's');

nlohmann::json wrapped(double v) { return nlohmann::json{{"raw", v}, {"fmt", std::to_string(v)}}; }

class AnalyticsRoutes : public EngineTest {
 protected:
  void SetUp() override {
    qvtest::open_sqlite_store(dir.path());
    app::store::set_owner_id_hook([](const app::session::Session& s) { return s.id; });
    app::asof::clear_cache();
    app::market::_clear_metrics_state();
    quotes.set_summary("AAPL", nlohmann::json{{"price", {{"symbol", "AAPL"}, {"shortName", "Apple"}, {"currency", "USD"},
                                                         {"exchange", "NMS"}, {"regularMarketPrice", wrapped(109)},
                                                         {"quoteType", "EQUITY"}}},
                                              {"summaryDetail", {{"marketCap", wrapped(3e12)}}},
                                              {"assetProfile", {{"sector", "Technology"}, {"country", "United States"}}}});
    symbols["US0378331005"] = "AAPL";
    chart("AAPL", D("2024-06-03"), {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
    ledger.trade("A", "2024-06-04", "US0378331005", "APPLE INC", 10, -1010, "USD", 101).broker = "ibkr";
    ledger.trade("B", "2024-06-06", "OWN1", "Own Thing", 2, -20, "EUR", 10).broker = "ibkr";
    ledger.cash("C", "2024-06-05", 100, "EUR");

    api::SimulationNeighbours sim;
    sim.dca_diversification = [](Json& record) { app::analytics::_dca_diversification(record); };
    api::set_simulation_neighbours(std::move(sim));
    served = std::make_unique<qvtest::GuardedApp>(SECRET, [](app::web::App& a) {
      app::web::include_flat(a, app::routers::asof_api::router());
      app::web::include_flat(a, api::router());
    });
    engines::_set_engine(Engine::make(sources(), "EUR", nullptr, {}, services()));
  }
  void TearDown() override {
    served.reset();
    api::set_simulation_neighbours({});
    engines::_set_engine(Engine::make({}, "EUR"));
    app::asof::set_neighbours({});
    app::asof::clear_cache();
    app::market::_clear_metrics_state();
    app::db::get_engine()->dispose();
  }

  qvtest::HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    qvtest::HttpRequest rq;
    rq.method = method;
    rq.path = path;
    rq.body = body;
    if (!body.empty()) rq.content_type = "application/json";
    return served->call(rq);
  }

  std::unique_ptr<qvtest::GuardedApp> served;
};

TEST_F(AnalyticsRoutes, AsOfBreakdownHasNoFairValueAndIsCurrent) {
  const auto r = call("GET", "/api/divuruvav/asof?date=2024-06-07&parts=breakdown");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const auto& b = r.body["breakdown"];
  ASSERT_TRUE(b.is_object()) << r.body.dump();
  EXPECT_EQ(b["classification"], "current");
  EXPECT_EQ(r.body.dump().find("fairValue"), std::string::npos);
  EXPECT_GT(b["totalEur"].get<double>(), 0.0);
  EXPECT_EQ(b["sectors"][0]["label"], "Technology") << b.dump();
  // The live answer with the default parts carries the breakdown too, kept on the live engine.
  const auto live = call("GET", "/api/divuruvav/asof");
  ASSERT_EQ(live.status, 200) << live.body.dump();
  EXPECT_TRUE(live.body["breakdown"].is_object()) << live.body.dump();
  EXPECT_TRUE(live.body["breakdown"]["pending"].is_null()) << live.body["breakdown"]["pending"].dump();
}

TEST_F(AnalyticsRoutes, DiversificationHistoryRoute) {
  const auto r = call("GET", "/api/divuruvav/diversification-history");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const auto& series = r.body["series"];
  ASSERT_FALSE(series.empty());
  EXPECT_EQ(series.back()["date"], "2024-06-14");
  // One share and cash: only the types term (a share and cash) can score.
  for (const auto& row : series) EXPECT_LE(row["score"].get<double>(), 10.0) << row.dump();
  EXPECT_GT(series.back()["score"].get<double>(), 0.0);
}

TEST_F(AnalyticsRoutes, SavingsPlanRowsCarryScores) {
  const auto r = call("POST", "/api/divuruvav/dca",
                      R"({"assets": [{"symbol": "AAPL", "amount": 50, "periodDays": 30}], "horizonMonths": 2})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_FALSE(r.body.contains("dcaByAsset"));
  std::size_t scored = 0;
  for (const auto& row : r.body["series"])
    if (row.contains("divScore")) ++scored;
  EXPECT_GT(scored, 0u) << r.body.dump();
  // A throwing add-on still answers.
  api::SimulationNeighbours failing;
  failing.dca_diversification = [](Json&) { throw std::runtime_error("no metadata"); };
  api::set_simulation_neighbours(std::move(failing));
  const auto again = call("POST", "/api/divuruvav/dca", R"({"assets": []})");
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(again.body.contains("dcaByAsset"));
}

}  // namespace
}  // namespace enginetest
