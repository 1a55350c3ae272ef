// The trade log, flow, benchmark, dividends, custom benchmark, quote refresh, what-if and
// savings-plan routes over HTTP: every route's status codes and refusal texts, client symbols that
// never reach the quote service unless they are market symbols, amounts that are not finite
// numbers, and the figures the simulations and the trade log answer.
#include <gtest/gtest.h>

#include <cmath>

#include "app/compat/numbers.hpp"
#include "app/divuruvav/views.hpp"
#include "app/store/accounts.hpp"
#include "app/routers/divuruvav_benchmarks.hpp"
#include "app/routers/divuruvav_simulate.hpp"
#include "app/routers/divuruvav_trades.hpp"
#include "routes_fixture.hpp"

namespace routestest {
namespace {

namespace api = app::routers::divuruvav_api;
using enginetest::TODAY;
using Surface = qvtest::FakeQuoteService::Surface;

const std::string EN = "\u2013";
const std::string EM = "\u2014";

std::string batch_of(int n) {
  Json trades = Json::array();
  for (int i = 0; i < n; ++i) trades.push_back(Json{{"symbol", "AAPL"}, {"amountEur", 10}});
  return Json{{"trades", trades}}.dump();
}

TEST_F(RoutesTest, EveryRouteAnswersItsStatusAndRefusalText) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string detail;  // "" when the detail is not compared
  };
  const std::string sorts = "sort must be one of date, asset, side, price, change, qty, amount, fee, account";
  const std::string bad_trades = "trades must be a list of 1" + EN + "25 trades";
  const Case cases[] = {
      // trade log, flows and coverage
      {"GET", "/api/divuruvav/activity", "", 200, ""},
      {"GET", "/api/divuruvav/trade-days", "", 200, ""},
      {"GET", "/api/divuruvav/trades", "", 200, ""},
      {"GET", "/api/divuruvav/trades?side=&from=&limit=0&offset=-5", "", 200, ""},
      {"GET", "/api/divuruvav/trades?sort=Date", "", 422, sorts},
      {"GET", "/api/divuruvav/trades?sort=Date&dir=up", "", 422, sorts},
      {"GET", "/api/divuruvav/trades?dir=up", "", 422, "dir must be asc or desc"},
      {"GET", "/api/divuruvav/trades?side=Buy", "", 422, "side must be buy or sell"},
      {"GET", "/api/divuruvav/trades?from=2024-13-01&to=nope", "", 422, "from must be a YYYY-MM-DD date"},
      {"GET", "/api/divuruvav/trades?to=2024-1-05", "", 422, "to must be a YYYY-MM-DD date"},
      {"GET", "/api/divuruvav/trades?limit=ten", "", 422, ""},
      {"GET", "/api/divuruvav/trade-flows", "", 200, ""},
      {"GET", "/api/divuruvav/trade-flows?period=quarter", "", 422, "period must be one of week, month, year"},
      {"GET", "/api/divuruvav/trade-flows?today=", "", 422, "today must be a YYYY-MM-DD date"},
      {"GET", "/api/divuruvav/trade-flows?today=2024-1-05", "", 422, "today must be a YYYY-MM-DD date"},
      {"GET", "/api/divuruvav/trade-flows?count=1.5", "", 422, ""},
      {"GET", "/api/divuruvav/flow-days", "", 200, ""},
      {"GET", "/api/divuruvav/source-coverage", "", 200, ""},
      // benchmark and dividends
      {"GET", "/api/divuruvav/dividends", "", 200, ""},
      {"GET", "/api/divuruvav/dividends?asOf=2024-13-01", "", 400, "'2024-13-01' is not a date (expected YYYY-MM-DD)."},
      {"GET", "/api/divuruvav/dividends?asOf=2031-01-01", "", 400, "2031-01-01 is in the future."},
      {"GET", "/api/divuruvav/benchmark/sp500", "", 200, ""},
      {"GET", "/api/divuruvav/benchmark/nope", "", 404, "Unknown benchmark nope"},
      {"GET", "/api/divuruvav/benchmark/cb-deadbeef", "", 404, "Unknown benchmark cb-deadbeef"},
      // custom benchmarks
      {"GET", "/api/benchmarks/custom", "", 200, ""},
      {"POST", "/api/benchmarks/custom", "{}", 400, "Give the benchmark a name."},
      {"POST", "/api/benchmarks/custom", "[]", 422, ""},
      {"PATCH", "/api/benchmarks/custom/deadbeef", "{}", 404, "No custom benchmark with that id."},
      {"PATCH", "/api/benchmarks/custom/preview", "{}", 404, "No custom benchmark with that id."},
      {"DELETE", "/api/benchmarks/custom/deadbeef", "", 404, "No custom benchmark with that id."},
      {"DELETE", "/api/benchmarks/custom/preview", "", 404, "No custom benchmark with that id."},
      {"POST", "/api/benchmarks/custom/preview", "{}", 400, "Add at least one component."},
      // quote refresh
      {"POST", "/api/divuruvav/refresh-quotes", "", 200, ""},
      // what-if
      {"POST", "/api/divuruvav/whatif", R"({"symbol": " aapl ", "amountEur": "150"})", 200, ""},
      {"POST", "/api/divuruvav/whatif", "[1]", 422, ""},
      {"POST", "/api/divuruvav/whatif", R"({"trades": null, "symbol": "AAPL"})", 400, bad_trades},
      {"POST", "/api/divuruvav/whatif", R"({"trades": []})", 400, bad_trades},
      {"POST", "/api/divuruvav/whatif", R"({"trades": {}})", 400, bad_trades},
      {"POST", "/api/divuruvav/whatif", batch_of(26), 400, bad_trades},
      {"POST", "/api/divuruvav/whatif", batch_of(25), 200, ""},
      {"POST", "/api/divuruvav/whatif", "{}", 400, "symbol is required"},
      {"POST", "/api/divuruvav/whatif", R"({"symbol": 5, "amountEur": 10})", 400, "symbol is required"},
      {"POST", "/api/divuruvav/whatif", R"({"symbol": "AAPL", "action": " sell"})", 400,
       "action must be buy or sell (AAPL)"},
      {"POST", "/api/divuruvav/whatif", R"({"symbol": "AAPL"})", 400, "Give either quantity or amountEur"},
      {"POST", "/api/divuruvav/whatif", R"({"symbol": "AAPL", "quantity": 0})", 400,
       "Give either quantity or amountEur"},
      {"POST", "/api/divuruvav/whatif", R"({"symbol": "AAPL", "amountEur": 0, "quantity": 3})", 400,
       "Amount must be positive"},
      {"POST", "/api/divuruvav/whatif", R"({"symbol": "AAPL", "amountEur": -5})", 400, "Amount must be positive"},
      {"POST", "/api/divuruvav/whatif", R"({"symbol": "ZZZ", "amountEur": 100})", 404, "No market data for ZZZ"},
      {"POST", "/api/divuruvav/whatif", R"({"symbol": "MSFT", "action": "sell", "amountEur": 100})", 400,
       "You don't hold MSFT"},
      {"POST", "/api/divuruvav/whatif",
       R"({"trades": [{"symbol": "AAPL", "amountEur": 10}, {"symbol": "ZZZ", "amountEur": 10}, 5]})", 400,
       "Each trade must be an object"},
      {"POST", "/api/divuruvav/whatif",
       R"({"trades": [{"symbol": "ZZZ", "amountEur": 10}, {"symbol": "MSFT", "action": "sell", "amountEur": 10}]})",
       400, "None of the trades could be simulated " + EM + " No market data for ZZZ; You don't hold MSFT"},
      // savings plan
      {"POST", "/api/divuruvav/dca", "{}", 200, ""},
      {"POST", "/api/divuruvav/dca", "[]", 422, ""},
  };
  for (const Case& c : cases) {
    const Reply r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " -> " << r.body.dump();
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail) << c.method << " " << c.path << " " << c.body;
    }
  }
}

// Amounts and quantities that are not finite numbers are refused, whatever their spelling; the
// product of a huge quantity and the price is no amount either.
TEST_F(RoutesTest, WhatIfRefusesAmountsThatAreNotFiniteNumbers) {
  const std::vector<std::string> bodies = {
      R"({"symbol": "AAPL", "amountEur": "nan"})",      R"({"symbol": "AAPL", "amountEur": "NaN"})",
      R"({"symbol": "AAPL", "amountEur": "inf"})",      R"({"symbol": "AAPL", "amountEur": "-Infinity"})",
      R"({"symbol": "AAPL", "amountEur": "1e999"})",    R"({"symbol": "AAPL", "amountEur": "abc"})",
      R"({"symbol": "AAPL", "amountEur": [1]})",        R"({"symbol": "AAPL", "quantity": "nan"})",
      R"({"symbol": "AAPL", "quantity": "Infinity"})",  R"({"symbol": "AAPL", "quantity": 1e308})",
      R"({"trades": [{"symbol": "AAPL", "amountEur": 10}, {"symbol": "AAPL", "amountEur": "inf"}]})",
      // Every leg finite, their sums not: two buys of one holding, of two holdings.
      R"({"trades": [{"symbol": "AAPL", "amountEur": 1e308}, {"symbol": "AAPL", "amountEur": 1e308}]})",
      R"({"trades": [{"symbol": "NVDA", "amountEur": 1e308}, {"symbol": "MSFT", "amountEur": 1e308}]})",
  };
  for (const auto& b : bodies) {
    const Reply r = call("POST", "/api/divuruvav/whatif", b);
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_EQ(r.detail(), "Amount must be positive") << b;
  }
  // The words of a lenient JSON reader never become an amount either.
  for (const char* word : {"NaN", "Infinity", "-Infinity"}) {
    const Reply r = call("POST", "/api/divuruvav/whatif", std::string(R"({"symbol": "AAPL", "amountEur": )") + word + "}");
    EXPECT_TRUE(r.status == 400 || r.status == 422) << word << " " << r.status;
    EXPECT_NE(r.status, 200) << word;
  }
}

// Only market symbols go to the quote service: a placeholder, a path-like text or an overlong
// ticker is answered as having no market data (alone) or left out (in a batch) without a request.
TEST_F(RoutesTest, WhatIfSymbolsThatAreNoMarketSymbolsNeverReachTheQuoteService) {
  struct Case {
    std::string symbol, shown;
  };
  const Case cases[] = {
      {"../etc/passwd", "../ETC/PASSWD"},
      {"manual:x", "MANUAL:X"},
      {"UNPRICED:ABC", "UNPRICED:ABC"},
      {"A..B", "A..B"},
      {std::string(41, 'A'), std::string(41, 'A')},
      {"a b", "A B"},
  };
  quotes.reset_counts();
  for (const Case& c : cases) {
    const Reply alone = call("POST", "/api/divuruvav/whatif", Json{{"symbol", c.symbol}, {"amountEur", 10}}.dump());
    EXPECT_EQ(alone.status, 404) << c.symbol;
    EXPECT_EQ(alone.detail(), "No market data for " + c.shown) << c.symbol;
    const Reply batch = call("POST", "/api/divuruvav/whatif",
                             Json{{"trades", {Json{{"symbol", c.symbol}, {"amountEur", 10}},
                                              Json{{"symbol", "AAPL"}, {"amountEur", 10}}}}}
                                 .dump());
    ASSERT_EQ(batch.status, 200) << c.symbol;
    EXPECT_EQ(batch.body["leftOut"], (Json::array({Json{{"symbol", c.shown}, {"reason", "No market data for " + c.shown}}})));
    EXPECT_EQ(summary_requests(c.shown), 0u) << c.symbol;
    EXPECT_EQ(summary_requests(c.symbol), 0u) << c.symbol;
  }
  EXPECT_EQ(summary_requests(""), summary_requests("AAPL"));  // the only symbol ever asked
}

TEST_F(RoutesTest, WhatIfSellsFirstSpendsCashBeforeNewMoneyAndCapsSells) {
  const Json s = app::divuruvav::views::summary(*engines::_engine());
  const double cash = s["cashEur"].get<double>();
  const double aapl = 15 * 109 / 1.25;  // 1308
  ASSERT_GT(cash, 100.0);
  auto r2 = [](double v) { return app::compat::numbers::round(v, 2); };

  // One buy larger than the cash: the rest is new money; a single answer has no batch fields.
  const double buy = cash + 500;
  Reply one = call("POST", "/api/divuruvav/whatif", Json{{"symbol", "nvda"}, {"amountEur", buy}}.dump());
  ASSERT_EQ(one.status, 200) << one.body.dump();
  EXPECT_EQ(one.body["symbol"], "NVDA");
  EXPECT_EQ(one.body["name"], "NVIDIA");
  EXPECT_EQ(one.body["newMoneyEur"], r2(500));
  EXPECT_EQ(one.body["shares"], app::compat::numbers::round(buy * 1.25 / 125, 4));
  EXPECT_EQ(one.body["priceUsd"], 125.0);
  EXPECT_FALSE(one.body.contains("trades"));
  EXPECT_FALSE(one.body.contains("leftOut"));
  EXPECT_EQ(one.body["after"]["cashEur"], 0.0);
  EXPECT_TRUE(one.body["after"].contains("symbolWeight"));
  EXPECT_FALSE(one.body["after"].contains("symbolWeights"));
  EXPECT_GT(one.body["after"]["symbolWeight"].get<double>(), 0.0);
  EXPECT_EQ(one.body["before"]["symbolWeight"], 0.0);

  // A batch: the sell of AAPL runs first (capped at the holding), then the buys; a second sell of
  // the same holding and an unpriced symbol are left out.
  Reply b = call("POST", "/api/divuruvav/whatif",
                 Json{{"trades",
                       {Json{{"symbol", "NVDA"}, {"amountEur", cash + 2000}}, Json{{"symbol", "ZZZ"}, {"amountEur", 5}},
                        Json{{"symbol", "AAPL"}, {"action", "SELL"}, {"amountEur", 5000}},
                        Json{{"symbol", "AAPL"}, {"action", "sell"}, {"quantity", 1}},
                        Json{{"symbol", "NVDA"}, {"quantity", "2"}}}}}
                     .dump());
  ASSERT_EQ(b.status, 200) << b.body.dump();
  const Json& t = b.body["trades"];
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0]["symbol"], "AAPL");
  EXPECT_EQ(t[0]["action"], "sell");
  EXPECT_EQ(t[0]["amountEur"], r2(aapl));
  EXPECT_EQ(t[0]["newMoneyEur"], 0.0);
  EXPECT_EQ(t[1]["symbol"], "NVDA");
  EXPECT_EQ(t[1]["newMoneyEur"], r2(2000 - aapl));
  EXPECT_EQ(t[2]["amountEur"], r2(2 * 125 / 1.25));
  EXPECT_EQ(t[2]["newMoneyEur"], r2(200));
  EXPECT_EQ(b.body["leftOut"], (Json::array({Json{{"symbol", "ZZZ"}, {"reason", "No market data for ZZZ"}},
                                             Json{{"symbol", "AAPL"}, {"reason", "You don't hold AAPL"}}})));
  EXPECT_EQ(b.body["newMoneyEur"], r2(r2(2000 - aapl) + 200));
  EXPECT_EQ(b.body["after"]["cashEur"], 0.0);
  EXPECT_EQ(b.body["after"]["symbolWeights"], (Json{{"AAPL", 0.0}, {"NVDA", 1.0}}));
  EXPECT_EQ(b.body["after"]["symbolWeight"], 0.0);
  EXPECT_EQ(b.body["before"]["totalEur"], b.body["after"]["totalEur"].get<double>() - r2(2000 - aapl) - 200);
  // Nothing of the owner's changed: the summary is the same object as before.
  EXPECT_EQ(app::divuruvav::views::summary(*engines::_engine())["holdings"], s["holdings"]);
}

TEST_F(RoutesTest, WhatIfHandsItsHoldingsToTheInstalledSnapshot) {
  std::vector<std::string> seen;
  api::set_simulation_neighbours({[&](std::vector<Json>& rows, double cash, const Json& focus) {
                                    seen.push_back(focus.dump());
                                    Json out = api::_whatif_snapshot_basic(rows, cash, focus);
                                    out["diversification"] = Json{{"score", rows.size()}};
                                    return out;
                                  },
                                  {}});
  Reply r = call("POST", "/api/divuruvav/whatif", R"({"symbol": "NVDA", "amountEur": 10})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["before"]["diversification"]["score"], 1);
  EXPECT_EQ(r.body["after"]["diversification"]["score"], 2);  // the new NVDA row
  EXPECT_EQ(seen, (std::vector<std::string>{"\"NVDA\"", "\"NVDA\""}));
}

TEST_F(RoutesTest, SavingsPlanDropsWhatItCannotUseAndFetchesOnlyMarketSymbols) {
  struct Case {
    Json body;
    Json assets;  // the plan rows answered ({symbol, amount, periodDays})
    Json goal;
    double lookback, horizon;
  };
  const Case cases[] = {
      {Json::object(), Json::array(), nullptr, 60.0, 24.0},
      {Json{{"assets", {Json{{"symbol", " aapl "}, {"amount", "150"}, {"periodDays", 30}},
                        Json{{"symbol", "MSFT"}, {"amount", 10}, {"periodDays", 7.9}}}},
            {"goalAmount", "5000"},
            {"lookbackMonths", 3},
            {"horizonMonths", 400}},
       Json::array({Json{{"symbol", "AAPL"}, {"amount", 150.0}, {"periodDays", 30}},
                    Json{{"symbol", "MSFT"}, {"amount", 10.0}, {"periodDays", 7}}}),
       5000.0, 6.0, 360.0},
      // not finite: dropped, no goal, default months
      {Json{{"assets", {Json{{"symbol", "AAPL"}, {"amount", "Infinity"}, {"periodDays", 30}},
                        Json{{"symbol", "AAPL"}, {"amount", "nan"}, {"periodDays", 30}},
                        Json{{"symbol", "AAPL"}, {"amount", "1e999"}, {"periodDays", 30}},
                        Json{{"symbol", "AAPL"}, {"amount", 10}, {"periodDays", 1e300}},
                        Json{{"symbol", "AAPL"}, {"amount", 10}, {"periodDays", "7.5"}}}},
            {"sells", {Json{{"amount", "inf"}, {"periodDays", 7}}}},
            {"goalAmount", "1e999"},
            {"lookbackMonths", "nan"},
            {"horizonMonths", "-inf"}},
       Json::array(), nullptr, 60.0, 24.0},
      // no market symbol: dropped before any price is asked for
      {Json{{"assets", {Json{{"symbol", "../etc"}, {"amount", 10}, {"periodDays", 7}},
                        Json{{"symbol", "manual:house"}, {"amount", 10}, {"periodDays", 7}},
                        Json{{"symbol", "blend:AAPL*1@none"}, {"amount", 10}, {"periodDays", 7}},
                        Json{{"symbol", ""}, {"amount", 10}, {"periodDays", 7}}, Json("AAPL"), Json::array()}},
            {"goalAmount", "abc"}},
       Json::array(), nullptr, 60.0, 24.0},
  };
  quotes.reset_counts();
  for (const Case& c : cases) {
    const Reply r = call("POST", "/api/divuruvav/dca", c.body.dump());
    ASSERT_EQ(r.status, 200) << c.body.dump() << " -> " << r.body.dump();
    Json plan = Json::array();
    for (const Json& a : r.body["assets"])
      plan.push_back(Json{{"symbol", a["symbol"]}, {"amount", a["amount"]}, {"periodDays", a["periodDays"]}});
    EXPECT_EQ(plan, c.assets) << c.body.dump();
    EXPECT_EQ(r.body["goal"].is_null(), c.goal.is_null()) << c.body.dump();
    if (!c.goal.is_null()) {
      EXPECT_EQ(r.body["goal"]["amount"], c.goal) << r.body["goal"].dump();
    }
    EXPECT_EQ(r.body["summary"]["lookbackMonths"], c.lookback) << c.body.dump();
    EXPECT_EQ(r.body["summary"]["horizonMonths"], c.horizon) << c.body.dump();
    EXPECT_FALSE(r.body.contains("dcaByAsset"));
  }
  for (const char* s : {"../ETC", "MANUAL:HOUSE", "BLEND:AAPL*1@NONE", "../etc"}) {
    EXPECT_EQ(quotes.count(Surface::history, s), 0u) << s;
    EXPECT_EQ(quotes.count(Surface::meta, s), 0u) << s;
  }
}

TEST_F(RoutesTest, SavingsPlanKeepsKnownBenchmarksAndSurvivesAFailingDiversification) {
  int calls = 0;
  api::set_simulation_neighbours({{}, [&](Json& record) {
                                    ++calls;
                                    throw std::runtime_error("no metadata");
                                  }});
  const Reply r = call("POST", "/api/divuruvav/dca",
                       R"({"benchmarks": ["sp500", "nope", 5, "gold"], "assets": [{"symbol": "AAPL", "amount": 50, "periodDays": 30}]})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(r.body.contains("dcaByAsset"));
  Json keys = Json::array();
  for (const Json& b : r.body["benchmarks"]) keys.push_back(b["key"]);
  EXPECT_EQ(keys, (Json{"sp500", "gold"}));
}

TEST_F(RoutesTest, TradeLogPagesFiltersAndKeepsFacetsOfTheWholeLog) {
  struct Case {
    std::string query;
    std::size_t rows;
    long total, offset;
  };
  const Case cases[] = {
      {"", 4, 4, 0},
      {"?limit=0", 1, 4, 0},
      {"?limit=500", 4, 4, 0},
      {"?offset=-5&limit=2", 2, 4, 0},
      {"?limit=3&offset=50", 1, 4, 3},
      {"?limit=3&offset=4", 1, 4, 3},
      {"?limit=3&offset=1", 3, 4, 1},
      {"?side=sell", 1, 1, 0},
      {"?symbols=aapl&from=2024-06-10", 1, 1, 0},
      {"?accounts=A,B&to=2024-06-05", 2, 2, 0},
      {"?q=nothing-matches&offset=7", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const Reply r = call("GET", "/api/divuruvav/trades" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body.dump();
    EXPECT_EQ(r.body["trades"].size(), c.rows) << c.query;
    EXPECT_EQ(r.body["total"], c.total) << c.query;
    EXPECT_EQ(r.body["offset"], c.offset) << c.query;
    EXPECT_EQ(r.body["all"], 4) << c.query;
    EXPECT_EQ(r.body["currency"], "EUR");
    EXPECT_EQ(r.body["facets"]["accounts"], (Json{"A", "B"})) << c.query;
  }
  // Newest first by default; ascending reverses; the memoised log is never reordered in place.
  const Reply desc = call("GET", "/api/divuruvav/trades");
  const Reply asc = call("GET", "/api/divuruvav/trades?dir=asc");
  EXPECT_EQ(desc.body["trades"][0]["date"], "2024-06-12");
  EXPECT_EQ(asc.body["trades"][0]["date"], "2024-06-04");
  EXPECT_EQ(call("GET", "/api/divuruvav/trades").body["trades"], desc.body["trades"]);
  // Sorting by account reads the owner's display names.
  app::store::set_account_names(Json{{"A", "Zeta"}, {"B", "Alpha"}});
  const Reply by_name = call("GET", "/api/divuruvav/trades?sort=account&dir=asc&limit=100");
  EXPECT_EQ(by_name.body["trades"][0]["account"], "B");
}

TEST_F(RoutesTest, TradeFlowsCountBucketsAndHoldTheClientDay) {
  struct Case {
    std::string query;
    std::size_t buckets;
    std::string last_start;
  };
  const Case cases[] = {
      {"", 24, "2024-06-01"},
      {"?period=week", 26, "2024-06-10"},
      {"?period=year", 10, "2024-01-01"},
      {"?count=0", 1, "2024-06-01"},
      {"?count=1000", 260, "2024-06-01"},
      {"?period=month&count=2&today=2024-07-20", 2, "2024-06-01"},  // more than a day ahead: held
      {"?period=month&count=2&today=2024-05-20", 2, "2024-05-01"},
  };
  for (const Case& c : cases) {
    const Reply r = call("GET", "/api/divuruvav/trade-flows" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body.dump();
    ASSERT_EQ(r.body["buckets"].size(), c.buckets) << c.query;
    EXPECT_EQ(r.body["buckets"].back()["start"], c.last_start) << c.query;
    EXPECT_EQ(r.body["currency"], "EUR");
  }
  const Reply june = call("GET", "/api/divuruvav/trade-flows?count=1");
  EXPECT_EQ(june.body["buckets"][0]["buys"], 3);
  EXPECT_EQ(june.body["buckets"][0]["sells"], 1);
}

// Whatever may build the engine, fetch market data or simulate runs on the bounded handler pool.
TEST(PortfolioRouter, HeavyRoutesRunOnTheHandlerPool) {
  app::web::App app;
  app::web::include_flat(app, api::router());
  const std::pair<const char*, const char*> heavy[] = {
      {"POST", "/api/divuruvav/whatif"},         {"POST", "/api/divuruvav/dca"},
      {"POST", "/api/divuruvav/refresh-quotes"}, {"GET", "/api/divuruvav/trades"},
      {"GET", "/api/divuruvav/trade-flows"},     {"GET", "/api/divuruvav/benchmark/world"},
      {"GET", "/api/divuruvav/dividends"},       {"POST", "/api/benchmarks/custom/preview"},
      {"POST", "/api/benchmarks/custom"},        {"GET", "/api/divuruvav/source-coverage"},
      {"DELETE", "/api/benchmarks/custom/b1"},
  };
  for (const auto& [method, path] : heavy) EXPECT_TRUE(app.is_slow(method, path)) << method << " " << path;
  EXPECT_FALSE(app.is_slow("GET", "/api/benchmarks/custom"));
}

TEST(ClientToday, HoldsTheClientsDayToTheServersWindow) {
  using app::series::make_day;
  const auto server = make_day(2025, 3, 10);
  struct Case {
    std::optional<std::string> today;
    std::optional<int> max_behind;
    std::string want;
  };
  const Case cases[] = {
      {"2025-03-15", std::nullopt, "2025-03-11"}, {"2025-03-11", std::nullopt, "2025-03-11"},
      {"1850-06-01", std::nullopt, "1900-01-01"}, {"2001-05-05", std::nullopt, "2001-05-05"},
      {"2025-03-01", 2, "2025-03-08"},            {std::nullopt, std::nullopt, "2025-03-10"},
      {std::nullopt, 2, "2025-03-10"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(app::series::format_day(api::client_today(c.today, server, c.max_behind)), c.want)
        << c.today.value_or("(none)");
  for (const char* bad : {"", "2025-1-05", "2025-02-30", "20250310", "2025-03-10T00", "2025/03/10"}) {
    try {
      api::client_today(std::string(bad), server);
      ADD_FAILURE() << bad;
    } catch (const app::web::HttpError& e) {
      EXPECT_EQ(e.status, 422) << bad;
      EXPECT_EQ(e.detail, "today must be a YYYY-MM-DD date") << bad;
    }
  }
}

TEST_F(RoutesTest, MemoisedViewsAreComputedOncePerEngineAndActivityEveryTime) {
  for (const char* path : {"/api/divuruvav/trade-days", "/api/divuruvav/flow-days", "/api/divuruvav/source-coverage"}) {
    const Reply a = call("GET", path);
    ASSERT_EQ(a.status, 200) << path;
    EXPECT_EQ(call("GET", path).body, a.body) << path;
  }
  EXPECT_TRUE(engines::_memo_has(Json::array({"trade_days"})));
  EXPECT_TRUE(engines::_memo_has(Json::array({"flow_days"})));
  EXPECT_TRUE(engines::_memo_has(Json::array({"source_coverage"})));
  EXPECT_EQ(api::divuruvav_trade_days(), call("GET", "/api/divuruvav/trade-days").body);
  EXPECT_EQ(call("GET", "/api/divuruvav/activity").body["total"], 4);
  EXPECT_FALSE(engines::_memo_has(Json::array({"activity"})));
  EXPECT_EQ(call("GET", "/api/divuruvav/source-coverage").body.begin().key(), "sources");
}

TEST_F(RoutesTest, BenchmarkLineSharesOneEntryPerNormalisedStartAndEndsWithKeyAndLabel) {
  chart("EUNL.DE", D("2024-06-03"), {80, 81, 82, 83, 84, 85, 86, 87, 88, 89}, "EUR");
  const Reply whole = call("GET", "/api/divuruvav/benchmark/world");
  ASSERT_EQ(whole.status, 200);
  std::vector<std::string> keys;
  for (const auto& [k, v] : whole.body.items()) keys.push_back(k);
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()), (std::vector<std::string>{"key", "label"}));
  EXPECT_EQ(whole.body["label"], "MSCI World");
  EXPECT_FALSE(whole.body["series"].empty());
  for (const char* q : {"?start=2024-06-03", "?start=nonsense", "?start=1999-01-01"})
    EXPECT_EQ(call("GET", std::string("/api/divuruvav/benchmark/world") + q).body, whole.body) << q;
  EXPECT_TRUE(engines::_memo_has(Json::array({"benchmark", "EUNL.DE", nullptr})));
  const Reply late = call("GET", "/api/divuruvav/benchmark/world?start=2030-01-01");
  EXPECT_TRUE(engines::_memo_has(Json::array({"benchmark", "EUNL.DE", "2024-06-14"})));
  EXPECT_EQ(late.body["key"], "world");
  // Nine dated starts keep the newest eight besides the whole line.
  for (int d = 4; d <= 12; ++d) {
    const std::string day = "2024-06-" + std::string(d < 10 ? "0" : "") + std::to_string(d);
    ASSERT_EQ(call("GET", "/api/divuruvav/benchmark/world?start=" + day).status, 200);
  }
  EXPECT_FALSE(engines::_memo_has(Json::array({"benchmark", "EUNL.DE", "2024-06-14"})));
  EXPECT_FALSE(engines::_memo_has(Json::array({"benchmark", "EUNL.DE", "2024-06-04"})));
  EXPECT_TRUE(engines::_memo_has(Json::array({"benchmark", "EUNL.DE", "2024-06-05"})));
  EXPECT_TRUE(engines::_memo_has(Json::array({"benchmark", "EUNL.DE", nullptr})));
}

TEST_F(RoutesTest, DividendsLiveAndAsOfAnswerFromTheirOwnEngines) {
  const Reply live = call("GET", "/api/divuruvav/dividends");
  ASSERT_EQ(live.status, 200);
  EXPECT_EQ(live.body, api::divuruvav_dividends());
  EXPECT_EQ(call("GET", "/api/divuruvav/dividends?asOf=2024-06-14").body, live.body);
  const Reply past = call("GET", "/api/divuruvav/dividends?asOf=2024-06-07");
  ASSERT_EQ(past.status, 200) << past.body.dump();
  EXPECT_EQ(call("GET", "/api/divuruvav/dividends").body, live.body);
}

TEST_F(RoutesTest, CustomBenchmarksAddEditInPlaceDeleteAndStopAtTen) {
  int told = 0;
  api::set_context_invalidator([&] { ++told; });
  auto def = [](const std::string& name) {
    return Json{{"name", name},
                {"components", {Json{{"symbol", "AAPL"}, {"weight", 60}}, Json{{"symbol", "MSFT"}, {"weight", 40}}}},
                {"rebalance", "yearly"}}
        .dump();
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const Reply r = call("POST", "/api/benchmarks/custom", def("Mix " + std::to_string(i)));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["ok"], true);
    EXPECT_EQ(r.body["max"], 10);
    EXPECT_EQ(r.body["benchmarks"].size(), static_cast<std::size_t>(i + 1));
    ids.push_back(r.body["benchmark"]["id"]);
    EXPECT_EQ(r.body["benchmark"]["key"], "cb-" + ids.back());
  }
  EXPECT_EQ(told, 3);
  // The second keeps its place and id under a new name; another's name is refused.
  const Reply renamed = call("PATCH", "/api/benchmarks/custom/" + ids[1], def("Renamed"));
  ASSERT_EQ(renamed.status, 200) << renamed.body.dump();
  EXPECT_EQ(renamed.body["benchmarks"][1]["id"], ids[1]);
  EXPECT_EQ(renamed.body["benchmarks"][1]["name"], "Renamed");
  EXPECT_EQ(call("PATCH", "/api/benchmarks/custom/" + ids[1], def("Renamed")).status, 200);
  const Reply clash = call("PATCH", "/api/benchmarks/custom/" + ids[1], def("Mix 0"));
  EXPECT_EQ(clash.status, 400);
  EXPECT_EQ(clash.detail(), "A benchmark called \u201cMix 0\u201d already exists.");
  // Its line is reachable by key and carries its current label.
  const Reply line = call("GET", "/api/divuruvav/benchmark/cb-" + ids[1]);
  EXPECT_EQ(line.status, 200);
  EXPECT_EQ(line.body["label"], "Renamed");
  // Ten at most, whatever the body.
  for (int i = 3; i < 10; ++i) ASSERT_EQ(call("POST", "/api/benchmarks/custom", def("Mix " + std::to_string(i))).status, 200);
  for (const std::string& body : {def("Eleven"), std::string("{}")}) {
    const Reply full = call("POST", "/api/benchmarks/custom", body);
    EXPECT_EQ(full.status, 400);
    EXPECT_EQ(full.detail(), "At most 10 custom benchmarks " + EM + " delete one before adding another.");
  }
  EXPECT_EQ(call("GET", "/api/benchmarks/custom").body["benchmarks"].size(), 10u);
  const Reply gone = call("DELETE", "/api/benchmarks/custom/" + ids[0]);
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body["benchmarks"].size(), 9u);
  EXPECT_EQ(call("DELETE", "/api/benchmarks/custom/" + ids[0]).status, 404);
  EXPECT_EQ(call("GET", "/api/divuruvav/benchmark/cb-" + ids[0]).detail(), "Unknown benchmark cb-" + ids[0]);
  const Reply preview = call("POST", "/api/benchmarks/custom/preview", def("Draft"));
  EXPECT_EQ(preview.status, 200) << preview.body.dump();
}

TEST_F(RoutesTest, QuoteRefreshKeepsItsWindowsAndDropsAnswersOnlyWhenItFetched) {
  auto refresh = [&](std::vector<std::string> headers = {}) {
    const Reply r = call("POST", "/api/divuruvav/refresh-quotes", "", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["ok"], true);
    return r.body["refreshed"].get<bool>();
  };
  auto later = [&](int seconds) {
    clock.set(clock.now() + std::chrono::seconds{seconds}, clock.today());
  };
  const auto trades_key = Json::array({"trade_log"});
  EXPECT_TRUE(refresh());
  ASSERT_EQ(call("GET", "/api/divuruvav/trades").status, 200);
  ASSERT_TRUE(engines::_memo_has(trades_key));
  later(30);
  EXPECT_FALSE(refresh());
  EXPECT_TRUE(engines::_memo_has(trades_key));  // nothing fetched: the answers stay
  EXPECT_FALSE(refresh({"X-QV-Refresh: Manual"}));  // not "manual": the ordinary window
  EXPECT_TRUE(refresh({"X-QV-Refresh: manual"}));
  EXPECT_FALSE(engines::_memo_has(trades_key));
  later(5);
  EXPECT_FALSE(refresh({"X-QV-Refresh: manual"}));
  later(6);
  EXPECT_TRUE(refresh({"X-QV-Refresh: manual"}));
  EXPECT_EQ(quote_batches, 3);
}

}  // namespace
}  // namespace routestest
