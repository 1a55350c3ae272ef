#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "app/divuruvav/analytics_risk.hpp"
#include "app/series/calendar.hpp"

namespace {

using namespace app::divuruvav;
using app::series::Day;
using app::series::DaySeries;

Day D(const char* t) { return *app::series::parse_day(t); }
const Day START = D("2024-01-01");

// Return inputs whose daily returns from START are `r` (the calendar starts a day earlier).
std::optional<Engine::TwrInputs> with_returns(const std::vector<double>& r) {
  std::vector<double> all{0.0};
  all.insert(all.end(), r.begin(), r.end());
  const Day first = START - std::chrono::days{1};
  DaySeries rs(first, all);
  return Engine::TwrInputs{DaySeries(first, std::vector<double>(all.size(), 100.0)),
                           DaySeries(first, std::vector<double>(all.size(), 0.0)), START, rs};
}

std::vector<double> returns_of_levels(const std::vector<double>& w) {
  std::vector<double> r;
  double prev = 1.0;
  for (double x : w) {
    r.push_back(x / prev - 1.0);
    prev = x;
  }
  return r;
}

// Prices on the calendar (from the day before START) whose daily changes are `changes`.
PriceSeries price_with_changes(const std::vector<double>& changes, std::optional<Day> since = std::nullopt) {
  std::vector<double> p{100.0};
  for (double c : changes) p.push_back(p.back() * (1.0 + c));
  return PriceSeries{DaySeries(START - std::chrono::days{1}, p), since};
}

PriceFn table(std::map<std::string, PriceSeries> prices) {
  return [prices = std::move(prices)](const std::string& s) -> std::optional<PriceSeries> {
    auto it = prices.find(s);
    if (it == prices.end()) return std::nullopt;
    return it->second;
  };
}

const PriceFn NO_PRICES = [](const std::string&) { return std::optional<PriceSeries>(); };

TEST(Risk, TooShortIsTheEmptyAnswerAndThirtyDaysAreEnough) {
  const std::string empty = R"({"metrics":null,"benchmarks":[],"rolling":[],"fx":null})";
  EXPECT_EQ(risk_answer(std::nullopt, nullptr, NO_PRICES, "EUR", nullptr).dump(), empty);
  EXPECT_EQ(risk_answer(with_returns(std::vector<double>(29, 0.01)), nullptr, NO_PRICES, "EUR", nullptr).dump(), empty);
  const Json a = risk_answer(with_returns(std::vector<double>(30, 0.01)), nullptr, NO_PRICES, "EUR", nullptr);
  ASSERT_FALSE(a["metrics"].is_null());
  for (const char* k : {"volatility1y", "sharpe1y", "sortino1y"}) EXPECT_TRUE(a["metrics"][k].is_null()) << k;
  EXPECT_TRUE(a["rolling"].empty());
}

TEST(Risk, DrawdownWorkedExample) {
  // Levels: up 10 %, down to 0.88 (the trough, -20 % from 1.1), back to 1.1 (recovered), a new
  // high of 1.2, then 1.14 to the end (-5 %, 23 days after the last peak).
  std::vector<double> w{1.0, 1.1, 0.99, 0.88, 1.0, 1.1, 1.2};
  while (w.size() < 30) w.push_back(1.14);
  const Json m = risk_answer(with_returns(returns_of_levels(w)), nullptr, NO_PRICES, "EUR", nullptr)["metrics"];
  EXPECT_EQ(m["startDate"], "2024-01-01");
  EXPECT_EQ(m["years"], 0.08);
  EXPECT_EQ(m["maxDrawdown"], -0.2);
  EXPECT_EQ(m["maxDrawdownPeak"], "2024-01-02");
  EXPECT_EQ(m["maxDrawdownTrough"], "2024-01-04");
  EXPECT_EQ(m["maxDrawdownRecovery"], "2024-01-06");
  EXPECT_EQ(m["maxDrawdownDays"], 2);
  EXPECT_EQ(m["currentDrawdown"], -0.05);
  EXPECT_EQ(m["currentDrawdownDays"], 23);
  EXPECT_EQ(m["bestDay"].dump(), R"({"date":"2024-01-05","ret":0.1364})");
  EXPECT_EQ(m["worstDay"].dump(), R"({"date":"2024-01-04","ret":-0.1111})");
  // Whole-window ratios: growth 14 % over 30 days, annualised, over the annual volatility.
  const auto r = returns_of_levels(w);
  double mean = 0, var = 0, down = 0;
  for (double x : r) mean += x / 30;
  for (double x : r) var += (x - mean) * (x - mean) / 29, down += std::min(x, 0.0) * std::min(x, 0.0) / 30;
  const double growth = std::pow(1.14, 365.25 / 30) - 1;
  EXPECT_DOUBLE_EQ(m["volatility"].get<double>(), std::round(std::sqrt(var) * RISK_ANN * 1e4) / 1e4);
  EXPECT_DOUBLE_EQ(m["sharpe"].get<double>(), std::round(growth / (std::sqrt(var) * RISK_ANN) * 100) / 100);
  EXPECT_DOUBLE_EQ(m["sortino"].get<double>(), std::round(growth / (std::sqrt(down) * RISK_ANN) * 100) / 100);
}

TEST(Risk, NeverFellAndNeverMoved) {
  const Json up = risk_answer(with_returns(std::vector<double>(40, 0.001)), nullptr, NO_PRICES, "EUR", nullptr)["metrics"];
  EXPECT_EQ(up["maxDrawdown"], 0.0);
  for (const char* k : {"maxDrawdownPeak", "maxDrawdownTrough", "maxDrawdownRecovery"}) EXPECT_EQ(up[k], "2024-01-01");
  EXPECT_EQ(up["maxDrawdownDays"], 0);
  EXPECT_EQ(up["currentDrawdownDays"], 0);
  EXPECT_EQ(up["bestDay"]["date"], "2024-01-01");  // all equal: the earliest

  const Json flat = risk_answer(with_returns(std::vector<double>(40, 0.0)), nullptr, NO_PRICES, "EUR", nullptr)["metrics"];
  for (const char* k : {"volatility", "sharpe", "sortino"}) EXPECT_TRUE(flat[k].is_null()) << k;
  EXPECT_EQ(flat["maxDrawdown"], 0.0);
}

TEST(Risk, LastYearFiguresNeed395Days) {
  std::vector<double> r(394);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = i % 2 ? 0.01 : -0.008;
  EXPECT_TRUE(risk_answer(with_returns(r), nullptr, NO_PRICES, "EUR", nullptr)["metrics"]["volatility1y"].is_null());
  r.push_back(0.01);
  const Json a = risk_answer(with_returns(r), nullptr, NO_PRICES, "EUR", nullptr);
  EXPECT_FALSE(a["metrics"]["volatility1y"].is_null());
  // Rolling rows every 7th day back from the last, the last day included.
  ASSERT_EQ(a["rolling"].size(), 5u);  // positions 366, 373, 380, 387, 394 (with a full window from 365)
  EXPECT_EQ(a["rolling"].back()["date"], app::series::format_day(START + std::chrono::days{394}));
}

TEST(Risk, BenchmarkBetaAndCorrelation) {
  std::vector<double> rp(60);
  for (std::size_t i = 0; i < rp.size(); ++i) rp[i] = i % 3 == 0 ? 0.02 : (i % 3 == 1 ? -0.01 : 0.005);
  std::vector<double> half, neg, flat(60, 0.0);
  for (double x : rp) half.push_back(x / 2), neg.push_back(-x);
  // A blend whose data begin on day 40: its row covers the 19 days after it and gets no beta.
  const auto prices = table({{"HALF", price_with_changes(half)},
                             {"NEG", price_with_changes(neg)},
                             {"FLAT", price_with_changes(flat)},
                             {"USD", price_with_changes(half)},
                             {"blend:HALF*1@none", price_with_changes(half, START + std::chrono::days{40})}});
  const Json descs = Json::parse(R"([
    {"key":"h","symbol":"HALF","label":"Half"}, {"key":"n","symbol":"NEG","label":"Neg"},
    {"key":"f","symbol":"FLAT","label":"Flat"}, {"key":"x","symbol":"NOPE","label":"None"},
    {"key":"usd","symbol":"USD","label":"US dollar"}, {"key":"cb-0000abcd","symbol":"blend:HALF*1@none","label":"Mine"}])");
  const Json rows = risk_answer(with_returns(rp), descs, prices, "USD", nullptr)["benchmarks"];
  ASSERT_EQ(rows.size(), 4u);  // no price for NOPE, USD is the display currency
  EXPECT_EQ(rows[0]["key"], "h");
  EXPECT_EQ(rows[0]["beta"], 2.0);
  EXPECT_EQ(rows[0]["correlation"], 1.0);
  EXPECT_EQ(rows[1]["beta"], -1.0);
  EXPECT_EQ(rows[1]["correlation"], -1.0);
  EXPECT_TRUE(rows[2]["beta"].is_null());
  EXPECT_TRUE(rows[2]["correlation"].is_null());
  EXPECT_EQ(rows[2]["volatility"], 0.0);
  EXPECT_EQ(rows[2]["maxDrawdown"], 0.0);
  EXPECT_EQ(rows[3]["since"], "2024-02-10");
  EXPECT_TRUE(rows[3]["beta"].is_null());
  EXPECT_FALSE(rows[0].contains("since"));
  // For a EUR owner the dollar gets its row.
  EXPECT_EQ(risk_answer(with_returns(rp), descs, prices, "EUR", nullptr)["benchmarks"].size(), 5u);
  // A descriptor without its keys is a caller error.
  EXPECT_ANY_THROW(risk_answer(with_returns(rp), Json::parse(R"([{"key":"h"}])"), prices, "EUR", nullptr));
}

TEST(HoldingsRisk, Rows) {
  auto prices_from = [](std::size_t n, double step) {
    std::vector<double> p;
    for (std::size_t i = 0; i < n; ++i) p.push_back(100.0 * (1.0 + (i % 2 ? step : -step)));
    return PriceSeries{DaySeries(START, p), std::nullopt};
  };
  std::map<std::string, PriceSeries> m{{"A", prices_from(31, 0.01)},
                                       {"SHORT", prices_from(30, 0.01)},
                                       {"FLAT", PriceSeries{DaySeries(START, std::vector<double>(40, 5.0)), std::nullopt}},
                                       {"MANUAL:house", prices_from(40, 0.01)},
                                       {"EUNL.DE", prices_from(40, 0.005)}};
  const Json with_ref = holdings_risk_answer({"A", "SHORT", "FLAT", "MANUAL:house", "NONE"}, table(m));
  const Json null_row = Json::parse(R"({"volatility":null,"maxDrawdown":null,"beta":null,"riskScore":null})");
  EXPECT_EQ(with_ref["SHORT"], null_row);  // 29 changes
  EXPECT_EQ(with_ref["MANUAL:house"], null_row);
  EXPECT_EQ(with_ref["NONE"], null_row);
  EXPECT_EQ(with_ref["FLAT"]["beta"], 0.0);
  EXPECT_EQ(with_ref["FLAT"]["riskScore"], 0);
  EXPECT_EQ(with_ref["FLAT"]["volatility"], 0.0);
  ASSERT_FALSE(with_ref["A"]["volatility"].is_null());
  EXPECT_EQ(with_ref["A"]["maxDrawdown"], std::round((99.0 / 101.0 - 1.0) * 1e4) / 1e4);
  EXPECT_EQ(with_ref["A"]["beta"], 2.0);  // moves twice as far as the reference, in step
  m.erase("EUNL.DE");
  const Json no_ref = holdings_risk_answer({"A"}, table(m));
  EXPECT_TRUE(no_ref["A"]["beta"].is_null());
  EXPECT_EQ(no_ref["A"]["volatility"], with_ref["A"]["volatility"]);
}

}  // namespace
