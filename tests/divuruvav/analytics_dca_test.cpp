#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "app/divuruvav/analytics_benchmark.hpp"
#include "app/divuruvav/analytics_dca.hpp"
#include "app/series/calendar.hpp"

namespace {

using namespace app::divuruvav;
using app::series::Day;
using app::series::DaySeries;

Day D(const char* t) { return *app::series::parse_day(t); }
const Day TODAY = D("2024-06-30");

// Daily returns of the last `n` days up to TODAY.
std::optional<Engine::TwrInputs> returns(std::vector<double> r) {
  const Day first = TODAY - std::chrono::days{static_cast<long>(r.size()) - 1};
  const std::size_t n = r.size();
  return Engine::TwrInputs{DaySeries(first, std::vector<double>(n, 1000.0)), DaySeries(first, std::vector<double>(n, 0.0)),
                           first, DaySeries(first, std::move(r))};
}

std::vector<double> wobbly(std::size_t n) {
  std::vector<double> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = (i % 3 == 0 ? 0.012 : (i % 3 == 1 ? -0.007 : 0.001));
  return r;
}

// Growing at `g` a day over the `n` days up to TODAY.
PriceSeries growing(double g, std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 50.0 * std::pow(1.0 + g, static_cast<double>(i));
  return PriceSeries{DaySeries(TODAY - std::chrono::days{static_cast<long>(n) - 1}, v), std::nullopt};
}

struct Fixture {
  std::set<std::string> asked;
  DcaContext ctx;
  Fixture(std::optional<Engine::TwrInputs> twr = std::nullopt) {
    ctx.has_components = true;
    ctx.twr = std::move(twr);
    ctx.today = TODAY;
    ctx.history = {{"2024-06-28", 900.0}, {"2024-06-29", 950.0}, {"2024-06-30", 1000.0}};
    ctx.prices = [this](const std::string& s) -> std::optional<PriceSeries> {
      asked.insert(s);
      if (s == "AAA") return growing(0.001, 400);
      if (s == "FEW") return growing(0.001, 29);
      if (s == "FLAT") return growing(0.0, 400);
      return std::nullopt;
    };
    ctx.benchmark_line = [](const std::string& s) {
      std::vector<std::pair<std::string, std::optional<double>>> out{
          {"2024-06-28", std::nullopt}, {"2024-06-29", 1200.0}, {"2024-06-30", 1300.0}};
      if (s != "FLAT") out.clear();
      return out;
    };
    ctx.shortname = [](const std::string& s) { return s == "AAA" ? std::string("Triple A") : std::string(); };
  }
  Json run(const Json& assets, double lookback, double horizon, const Json& sells = nullptr,
           std::optional<double> goal = std::nullopt, const Json& benchmarks = Json::array()) {
    return dca_simulate(ctx, assets, lookback, horizon, benchmarks, sells, goal);
  }
};

TEST(BoundedPlan, FoldsAndCaps) {
  const Json assets = Json::parse(R"([
    {"symbol":"EUNL.DE","amount":100,"periodDays":30,"note":"kept"},
    {"symbol":"eunl.de","amount":"50","periodDays":30},
    {"symbol":"EUNL.DE","amount":10,"periodDays":7},
    {"symbol":"X","amount":1,"periodDays":0},
    {"symbol":"X","amount":2,"periodDays":1}])");
  auto [plan, sells] = bounded_dca_plan(assets, nullptr);
  EXPECT_EQ(plan.dump(),
            R"([{"symbol":"EUNL.DE","amount":150.0,"periodDays":30,"note":"kept"},{"symbol":"EUNL.DE","amount":10.0,"periodDays":7},{"symbol":"X","amount":3.0,"periodDays":0}])");
  EXPECT_TRUE(sells.empty());

  Json many = Json::array(), outs = Json::array();
  for (int i = 0; i < 30; ++i) many.push_back({{"symbol", "S" + std::to_string(i)}, {"amount", 1}, {"periodDays", 30}});
  many.push_back({{"symbol", "S3"}, {"amount", 5}, {"periodDays", 30}});
  for (int i = 1; i <= 12; ++i) outs.push_back({{"amount", 100}, {"periodDays", i}});
  outs.push_back({{"amount", 50}, {"periodDays", 1}});
  std::tie(plan, sells) = bounded_dca_plan(many, outs);
  ASSERT_EQ(plan.size(), DCA_MAX_ASSETS);
  EXPECT_EQ(plan[3]["amount"], 6.0);  // a later row of a kept key still adds
  ASSERT_EQ(sells.size(), DCA_MAX_SELLS);
  EXPECT_EQ(sells[0]["amount"], 150.0);
  EXPECT_ANY_THROW(bounded_dca_plan(Json::parse(R"([{"symbol":"A","amount":"ten","periodDays":1}])"), nullptr));
  EXPECT_ANY_THROW(bounded_dca_plan(Json::parse(R"([{"symbol":"A","amount":1}])"), nullptr));
}

TEST(SavingsPlan, WindowsAndClampedMonths) {
  Fixture f;
  struct Case {
    double horizon;
    std::size_t rows;
    double reported;
  };
  for (const Case c : {Case{24, 731, 24.0}, Case{0.5, 30, 1.0}, Case{0, 30, 1.0}, Case{1000, 10958, 360.0}}) {
    const Json a = f.run(Json::array(), 12, c.horizon);
    EXPECT_EQ(a["series"].size(), 3 + c.rows) << c.horizon;
    EXPECT_EQ(a["summary"]["horizonMonths"], c.reported);
  }
  EXPECT_EQ(f.run(Json::array(), 1, 1)["summary"]["lookbackMonths"], 6.0);
  EXPECT_EQ(f.run(Json::array(), NAN, 1)["summary"]["lookbackMonths"], 6.0);

  Fixture none;
  none.ctx.has_components = false;
  EXPECT_EQ(none.run(Json::array(), 12, 12).dump(), R"({"series":[],"assets":[],"benchmarks":[],"summary":null})");
}

TEST(SavingsPlan, BuysWithdrawalsAndBenchmarks) {
  Fixture f;
  const Json assets = Json::parse(R"([
    {"symbol":"aaa","amount":100,"periodDays":30}, {"symbol":"FEW","amount":100,"periodDays":30},
    {"symbol":"../../etc","amount":100,"periodDays":30}, {"symbol":"FLAT","amount":10,"periodDays":0}])");
  const Json benches = Json::parse(R"([{"key":"f","label":"Flat","symbol":"FLAT"},{"key":"f","label":"Again","symbol":"AAA"}])");
  const Json a = f.run(assets, 12, 2, Json::parse(R"([{"amount":1000,"periodDays":45}])"), std::nullopt, benches);
  EXPECT_EQ(f.asked.count("../../etc"), 0u);  // refused before any fetch
  // Rates: AAA measured, FEW has 29 prices, the bad symbol none.
  EXPECT_EQ(a["assets"][0]["name"], "Triple A");
  EXPECT_EQ(a["assets"][0]["dailyReturn"], 0.001);
  EXPECT_EQ(a["assets"][0]["monthlyReturn"], std::round((std::pow(1.001, 30.44) - 1) * 1e4) / 1e4);
  EXPECT_EQ(a["assets"][1]["name"], "FEW");
  EXPECT_TRUE(a["assets"][1]["dailyReturn"].is_null());
  EXPECT_EQ(a["assets"][3]["periodDays"], 0);
  EXPECT_EQ(a["dcaByAsset"].size(), 2u);  // AAA and FLAT only
  // 61 projected days: AAA buys every 30 days from day 1, FLAT every day.
  const Json& by = a["dcaByAsset"]["AAA"];
  ASSERT_EQ(by.size(), 61u);
  EXPECT_EQ(by[0], 100.0);
  EXPECT_EQ(by[30], std::round((100 * std::pow(1.001, 30) + 100) * 100) / 100);
  EXPECT_EQ(a["summary"]["invested"], 300.0 + 61 * 10.0);  // AAA on days 1, 31 and 61
  // No portfolio returns: the base stays flat until the withdrawal of 1000 on day 1 takes all of it.
  EXPECT_EQ(a["summary"]["divuruvavMonthlyReturn"], 0.0);
  EXPECT_EQ(a["series"][2]["projectedBase"], 1000.0);  // the last past row anchors the lines
  EXPECT_EQ(a["series"][3]["projectedBase"], 0.0);
  EXPECT_EQ(a["summary"]["withdrawn"], 1000.0);  // day 1 takes 1000, day 46 finds nothing
  // One benchmark column (the repeated key is dropped), starting from its newest past value.
  ASSERT_EQ(a["benchmarks"].size(), 1u);
  EXPECT_FALSE(a["series"][0].contains("bench_f"));  // null on that day
  EXPECT_EQ(a["series"][1]["bench_f"], 1200.0);
  EXPECT_EQ(a["series"][3]["bench_f"], 1300.0 + 100 + 10 - 1000);
  EXPECT_FALSE(a["series"][0].contains("projected"));
  EXPECT_FALSE(a["series"][3].contains("actual"));
  EXPECT_EQ(a["summary"]["uncertaintyNote"], "Too little history in the lookback window to estimate volatility (0 daily returns, 60 needed).");
}

TEST(SavingsPlan, Goal) {
  Fixture f(returns(std::vector<double>(100, 0.0)));
  // No simulated asset: one contribution per 30 days; with 30 days and no growth that is one.
  Json a = f.run(Json::array(), 12, 1, nullptr, 5000.0);
  EXPECT_EQ(a["goal"].dump(), R"({"amount":5000.0,"mode":"fixed30","perPeriod":4000.0})");
  EXPECT_TRUE(f.run(Json::array(), 12, 1, nullptr, 0.0)["goal"].is_null());
  EXPECT_TRUE(f.run(Json::array(), 12, 1, nullptr, -5.0)["goal"].is_null());
  // Scaling the flat pot: 30 buys of 10 end at 300; 1300 more than the base's 1000 needs 4.3333 times.
  a = f.run(Json::parse(R"([{"symbol":"FLAT","amount":10,"periodDays":1}])"), 12, 1, nullptr, 2300.0);
  EXPECT_EQ(a["goal"]["mode"], "scale");
  EXPECT_EQ(a["goal"]["factor"], 4.3333);
  EXPECT_EQ(a["goal"]["perAsset"][0].dump(), R"({"symbol":"FLAT","amount":43.33,"periodDays":1})");
  a = f.run(Json::parse(R"([{"symbol":"FLAT","amount":10,"periodDays":1}])"), 12, 1, nullptr, 700.0);
  EXPECT_EQ(a["goal"]["factor"], -1.0);
  // 731 days: 25 contributions.
  a = f.run(Json::array(), 12, 24, nullptr, 26000.0);
  EXPECT_EQ(a["goal"]["perPeriod"], 1000.0);
}

TEST(SavingsPlan, BandsAreSeededAndAnchored) {
  Fixture short_history(returns(wobbly(59)));
  const Json none = short_history.run(Json::array(), 12, 3);
  EXPECT_TRUE(none["summary"]["uncertainty"].is_null());
  EXPECT_EQ(none["summary"]["uncertaintyNote"],
            "Too little history in the lookback window to estimate volatility (59 daily returns, 60 needed).");
  EXPECT_FALSE(none["series"].back().contains("bandWith"));

  Fixture f(returns(wobbly(200)));
  const Json plan = Json::parse(R"([{"symbol":"AAA","amount":100,"periodDays":30}])");
  const Json a = f.run(plan, 12, 24, Json::parse(R"([{"amount":5,"periodDays":7}])"));
  const Json b = f.run(plan, 12, 24, Json::parse(R"([{"amount":5,"periodDays":7}])"));
  EXPECT_EQ(a, b);  // the same request, the same bands
  const auto& u = a["summary"]["uncertainty"];
  ASSERT_FALSE(u.is_null());
  EXPECT_TRUE(a["summary"]["uncertaintyNote"].is_null());
  EXPECT_EQ(u["paths"], 400);
  {
    const auto r = wobbly(200);
    double mean = 0, var = 0;
    for (double x : r) mean += std::log(1 + x) / 200;
    for (double x : r) var += (std::log(1 + x) - mean) * (std::log(1 + x) - mean) / 199;
    EXPECT_EQ(u["volDaily"], std::round(std::sqrt(var) * 1e6) / 1e6);
    EXPECT_EQ(u["volAnnual"], std::round(std::sqrt(var) * 19.11151485361639 * 1e4) / 1e4);
  }
  const Json& anchor = a["series"][2];
  for (const char* k : {"p10", "p25", "p50", "p75", "p90"}) {
    EXPECT_EQ(anchor["bandWith"][k], 1000.0);
    EXPECT_EQ(anchor["bandWithout"][k], 1000.0);
  }
  const Json& end = a["series"].back();
  EXPECT_LT(end["bandWith"]["p10"].get<double>(), end["bandWith"]["p50"].get<double>());
  EXPECT_LT(end["bandWith"]["p50"].get<double>(), end["bandWith"]["p90"].get<double>());
  EXPECT_GT(end["bandWith"]["p50"].get<double>(), end["bandWithout"]["p50"].get<double>());
  EXPECT_EQ(u["endProjectedP90"], end["bandWith"]["p90"]);
  EXPECT_EQ(u["endBaseP10"], end["bandWithout"]["p10"]);
  // The median path has no drift correction: it stays near the deterministic line.
  EXPECT_NEAR(end["bandWithout"]["p50"].get<double>(), end["projectedBase"].get<double>(),
              0.05 * end["projectedBase"].get<double>());

  // Without a plan both bands agree; with zero volatility every band equals the line.
  const Json alone = f.run(Json::array(), 12, 3);
  for (const auto& row : alone["series"])
    if (row.contains("bandWith")) {
      EXPECT_EQ(row["bandWith"], row["bandWithout"]);
    }
  Fixture still(returns(std::vector<double>(90, 0.0)));
  const Json flat = still.run(Json::array(), 12, 1);
  EXPECT_EQ(flat["series"].back()["bandWithout"]["p10"], flat["series"].back()["projectedBase"]);
  EXPECT_EQ(flat["series"].back()["bandWithout"]["p90"], flat["series"].back()["projectedBase"]);
}

TEST(BenchmarkComparison, MirrorPortfolio) {
  // Buy 100 on day 1 at price 10; price 11 on day 2; sell 200 (more than held) on day 3; buy 55 on day 4.
  const Day first = D("2023-01-01");
  Engine::TwrInputs in{DaySeries(first, {0, 100, 110, 0, 55}), DaySeries(first, {0, 100, 0, -200, 55}), D("2023-01-02"),
                       DaySeries(first, {0, 0, 0.1, 0, 0})};
  const DaySeries cash(first, {0, 0, 0, 0, 0});
  const PriceSeries price{DaySeries(first, {10, 10, 11, 11, 11}), std::nullopt};
  const Json a = benchmark_answer(in, cash, price, "");
  const auto& s = a["series"];
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].dump(), R"({"date":"2023-01-01","value":null,"ret":null,"ret12m":null})");
  EXPECT_EQ(s[1]["value"], 100.0);
  EXPECT_EQ(s[1]["ret"], 0.0);
  EXPECT_EQ(s[2]["value"], 110.0);
  EXPECT_EQ(s[2]["ret"], 10.0);
  EXPECT_EQ(s[3]["value"], 0.0);
  EXPECT_EQ(s[4]["value"], 55.0);
  EXPECT_FALSE(a.contains("since"));

  // A later start: the mirror starts from the portfolio's total (holdings plus cash) that day.
  const DaySeries cash2(first, {0, 0, 40, 40, 40});
  const Json b = benchmark_answer(in, cash2, price, "2023-01-03");
  EXPECT_TRUE(b["series"][1]["value"].is_null());
  EXPECT_EQ(b["series"][2]["value"], 150.0);
  EXPECT_EQ(b["series"][2]["ret"], 0.0);

  // A blend: ret12m waits a full year after its first day.
  std::vector<double> long_p(800, 10.0);
  for (std::size_t i = 400; i < 800; ++i) long_p[i] = 12.0;
  Engine::TwrInputs in2{DaySeries(first, std::vector<double>(800, 100.0)), DaySeries(first, std::vector<double>(800, 0.0)),
                        first, DaySeries(first, std::vector<double>(800, 0.0))};
  in2.F = DaySeries(first, [] { std::vector<double> f(800, 0.0); f[0] = 100.0; return f; }());
  const PriceSeries blend{DaySeries(first, long_p), D("2023-03-01")};
  const Json c = benchmark_answer(in2, DaySeries(first, std::vector<double>(800, 0.0)), blend, "");
  EXPECT_EQ(c["since"], "2023-03-01");
  EXPECT_TRUE(c["series"][(D("2024-02-29") - first).count()]["ret12m"].is_null());
  EXPECT_EQ(c["series"][(D("2024-03-01") - first).count()]["ret12m"], 20.0);
}

}  // namespace
