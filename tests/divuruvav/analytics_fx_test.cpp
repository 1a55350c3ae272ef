#include <gtest/gtest.h>

#include "app/divuruvav/analytics_fx.hpp"
#include "app/divuruvav/risk_returns.hpp"
#include "app/series/calendar.hpp"

namespace {

using namespace app::divuruvav;
using app::series::Day;
using app::series::DaySeries;

Day D(const char* t) { return *app::series::parse_day(t); }

TEST(CurrencyEffect, DollarFallSplitsIntoLocalAndFx) {
  // 100 dollars of shares that do not move; the dollar falls from 1 to 0.8 euro on day 5.
  const Day first = D("2024-01-01");
  std::vector<double> v(10, 100.0), f(10, 0.0), x(10, 1.0);
  f[0] = 100.0;
  for (std::size_t i = 5; i < 10; ++i) v[i] = 80.0, x[i] = 0.8;
  DaySeries V(first, v), F(first, f);
  const Engine::TwrInputs in{V, F, first, twr_returns(V, F, first)};
  const std::vector<std::pair<std::string, DaySeries>> exposure{{"USD", V}, {"CHF", DaySeries(first, std::vector<double>(10, 0.0))}};
  const UnitValueFn unit = [&](const std::string& c) -> std::optional<std::vector<double>> {
    if (c == "USD") return x;
    return std::nullopt;  // no rates: left out
  };
  EXPECT_EQ(fx_answer(in, exposure, unit, "EUR").dump(),
            R"({"window":"all","startDate":"2024-01-01","actual":-0.2,"local":0.0,"fx":-0.2,"topCurrency":"USD","topFx":-0.2,"base":"EUR"})");
  // Without rates for the dollar its move stays in "local".
  const UnitValueFn none = [](const std::string&) { return std::optional<std::vector<double>>(); };
  EXPECT_EQ(fx_answer(in, exposure, none, "EUR").dump(),
            R"({"window":"all","startDate":"2024-01-01","actual":-0.2,"local":-0.2,"fx":0.0,"topCurrency":null,"topFx":null,"base":"EUR"})");
  // No foreign exposure on the counted days, or no inputs: nothing to report.
  EXPECT_TRUE(fx_answer(in, {{"CHF", DaySeries(first, std::vector<double>(10, 0.0))}}, unit, "EUR").is_null());
  EXPECT_TRUE(fx_answer(std::nullopt, exposure, unit, "EUR").is_null());
}

TEST(CurrencyEffect, WindowIsTheLastYear) {
  const Day first = D("2022-01-01");
  std::vector<double> v(800, 100.0), f(800, 0.0);
  f[0] = 100.0;
  DaySeries V(first, v), F(first, f);
  const Engine::TwrInputs in{V, F, first, twr_returns(V, F, first)};
  const UnitValueFn unit = [](const std::string&) { return std::optional<std::vector<double>>(std::vector<double>(800, 1.0)); };
  const Json a = fx_answer(in, {{"USD", V}}, unit, "EUR");
  EXPECT_EQ(a["window"], "1y");
  EXPECT_EQ(a["startDate"], app::series::format_day(V.last_day() - std::chrono::days{365}));
  EXPECT_EQ(a["fx"], 0.0);
  EXPECT_TRUE(a["topCurrency"].is_null());
}

}  // namespace
