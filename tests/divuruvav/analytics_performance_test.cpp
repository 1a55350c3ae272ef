#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "app/divuruvav/analytics_performance.hpp"
#include "app/divuruvav/risk_returns.hpp"
#include "app/series/calendar.hpp"
#include "app/series/random.hpp"

namespace {

using namespace app::divuruvav;
using app::series::Day;
using app::series::DaySeries;

Day D(const char* t) { return *app::series::parse_day(t); }

// Return inputs the way the engine forms them: V and F on one calendar, start = first non-zero flow.
std::optional<Engine::TwrInputs> inputs(Day first, std::vector<double> v, std::vector<double> f) {
  DaySeries V(first, std::move(v)), F(first, std::move(f));
  std::optional<Day> start;
  for (std::size_t i = 0; i < F.size(); ++i)
    if (F[i] != 0.0) {
      start = F.day_at(i);
      break;
    }
  if (!start) return std::nullopt;
  DaySeries r = twr_returns(V, F, *start);
  return Engine::TwrInputs{V, F, *start, r};
}

// One purchase of 100 on the first day, the value growing linearly to `end` over `days` days.
std::optional<Engine::TwrInputs> one_buy(Day first, std::size_t days, double end, std::size_t lead = 0) {
  std::vector<double> v(lead + days + 1, 0.0), f(lead + days + 1, 0.0);
  f[lead] = 100.0;
  for (std::size_t i = 0; i <= days; ++i) v[lead + i] = 100.0 + (end - 100.0) * static_cast<double>(i) / days;
  return inputs(first, v, f);
}

TEST(Xirr, Table) {
  struct Case {
    std::vector<CashFlow> flows;
    std::optional<double> want;
  };
  const Case cases[] = {
      {{{D("2020-01-01"), -100.0}, {D("2021-01-01"), 110.0}}, std::pow(1.1, 365.25 / 366.0) - 1.0},
      // order does not matter
      {{{D("2021-01-01"), 110.0}, {D("2020-01-01"), -100.0}}, std::pow(1.1, 365.25 / 366.0) - 1.0},
      {{{D("2020-01-01"), -100.0}, {D("2020-07-01"), -100.0}, {D("2021-01-01"), 200.0}}, 0.0},
      {{{D("2020-01-01"), -100.0}, {D("2021-01-01"), -10.0}}, std::nullopt},  // no sign change
      {{{D("2020-01-01"), -100.0}}, std::nullopt},
      {{{D("2020-01-01"), -100.0}, {D("2021-01-01"), NAN}}, std::nullopt},
      {{{D("2020-01-01"), -100.0}, {D("2021-01-01"), INFINITY}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = xirr(c.flows);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_NEAR(*got, *c.want, 1e-7);
    }
  }
}

// The solver as literally defined: the net present value summed with (1 + rate) ** years and all
// 200 halvings run out.
std::optional<double> xirr_as_defined(const std::vector<CashFlow>& flows) {
  if (flows.size() < 2) return std::nullopt;
  Day t0 = flows.front().first;
  for (const auto& [d, a] : flows) {
    if (!std::isfinite(a)) return std::nullopt;
    t0 = std::min(t0, d);
  }
  auto npv = [&](double rate) {
    double s = 0.0;
    for (const auto& [d, a] : flows) s += a / std::pow(1.0 + rate, static_cast<double>((d - t0).count()) / 365.25);
    return s;
  };
  double lo = -0.9999, hi = 100.0, f_lo = npv(lo);
  if (f_lo * npv(hi) > 0) return std::nullopt;
  double mid = 0.0;
  for (int i = 0; i < 200; ++i) {
    mid = (lo + hi) / 2.0;
    const double f = npv(mid);
    if (std::fabs(f) < 1e-9) return mid;
    if ((f > 0) == (f_lo > 0)) {
      lo = mid;
      f_lo = f;
    } else {
      hi = mid;
    }
  }
  return mid;
}

// The quick sum and the early stop change the cost, never the answer: bit for bit the defined one,
// from a handful of flows to thousands, over a month to a century, at rates near -100 % to +5,000 %.
TEST(Xirr, SameBitsAsTheDefinedSolver) {
  struct Case {
    std::size_t flows;
    long span_days;
    double rate;
  };
  std::vector<Case> cases;
  for (std::size_t n : {2, 7, 60, 400})
    for (long span : {31L, 400L, 7305L, 36525L})
      for (double rate : {-0.97, -0.4, 0.0, 0.07, 2.5, 50.0}) cases.push_back({n, span, rate});
  cases.push_back({3000, 7305, 0.06});
  app::series::Pcg64 rng(12345);
  const Day first = D("1990-01-01");
  int answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.flows << " flows over " << c.span_days << " days at " << c.rate);
    // Deposits on random days, withdrawals now and then, and a closing value that grew at about the rate.
    std::vector<CashFlow> flows;
    double end = 0.0;
    for (std::size_t i = 0; i + 1 < c.flows; ++i) {
      const long day = static_cast<long>(rng.uniform() * static_cast<double>(c.span_days));
      const double amount = (i % 5 == 4 ? 0.3 : -1.0) * (100.0 + 5000.0 * rng.uniform());
      flows.emplace_back(first + std::chrono::days{day}, amount);
      end -= amount * std::pow(1.0 + c.rate, static_cast<double>(c.span_days - day) / 365.25);
    }
    flows.emplace_back(first + std::chrono::days{c.span_days}, end * (1.0 + 0.01 * rng.standard_normal()));
    const auto want = xirr_as_defined(flows);
    const auto got = xirr(flows);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
      ++answered;
    }
  }
  EXPECT_GT(answered, 80);
}

TEST(PerformanceSummary, EmptyAndSpans) {
  const Json empty = performance_summary(std::nullopt);
  EXPECT_EQ(empty.dump(),
            R"({"startDate":null,"years":0.0,"twr":null,"twrAnnual":null,"irr":null,"flowsIn":0.0,"flowsOut":0.0,"endValue":0.0})");

  struct Case {
    std::size_t days;
    double years;
    bool annual;
  };
  const Case cases[] = {{10, 0.03, false}, {0, 0.0, false}, {364, 1.0, false}, {365, 1.0, true}, {800, 2.19, true}};
  for (const auto& c : cases) {
    const Json s = performance_summary(one_buy(D("2022-01-01"), c.days, 110.0));
    SCOPED_TRACE(c.days);
    EXPECT_EQ(s["startDate"], "2022-01-01");
    EXPECT_DOUBLE_EQ(s["years"].get<double>(), c.years);
    EXPECT_DOUBLE_EQ(s["twr"].get<double>(), c.days == 0 ? 0.0 : 0.1);
    EXPECT_EQ(s["twrAnnual"].is_null(), !c.annual);
    EXPECT_EQ(s["irr"].is_null(), !c.annual);
    EXPECT_DOUBLE_EQ(s["flowsIn"].get<double>(), 100.0);
    EXPECT_DOUBLE_EQ(s["flowsOut"].get<double>(), 0.0);
    if (c.annual) {
      const double yrs = static_cast<double>(c.days) / 365.25;
      const double want = std::round((std::pow(1.1, 1.0 / yrs) - 1.0) * 1e4) / 1e4;
      EXPECT_DOUBLE_EQ(s["twrAnnual"].get<double>(), want);
      EXPECT_DOUBLE_EQ(s["irr"].get<double>(), want);  // one flow in, one value out: both agree
    }
  }
}

TEST(PerformanceSummary, SaleCountsAsFlowOut) {
  // Buy 100, worth 120 after a year, sell 60 of it: flows out are positive, the end value is what is left.
  std::vector<double> v(401, 0.0), f(401, 0.0);
  f[0] = 100.0;
  for (std::size_t i = 0; i <= 365; ++i) v[i] = 100.0 + 20.0 * static_cast<double>(i) / 365.0;
  f[366] = -60.0;
  for (std::size_t i = 366; i <= 400; ++i) v[i] = 60.0;
  const Json s = performance_summary(inputs(D("2021-01-01"), v, f));
  EXPECT_DOUBLE_EQ(s["flowsOut"].get<double>(), 60.0);
  EXPECT_DOUBLE_EQ(s["endValue"].get<double>(), 60.0);
  EXPECT_DOUBLE_EQ(s["twr"].get<double>(), 0.2);  // the sale itself is no loss: 60 / (120 - 60) - 1 = 0
  EXPECT_FALSE(s["irr"].is_null());
}

TEST(PerformanceHistory, Ranges) {
  // 2022-01-01 .. 2024-01-31: bought 100 on 2022-01-10, growing 10 % a year, nothing held before.
  const Day first = D("2022-01-01");
  const std::size_t lead = 9, days = 751;
  std::vector<double> v(lead + days + 1, 0.0), f(lead + days + 1, 0.0);
  f[lead] = 100.0;
  // geometric growth, so every daily return is the same
  for (std::size_t i = 0; i <= days; ++i) v[lead + i] = 100.0 * std::pow(1.1, static_cast<double>(i) / 365.25);
  const auto in = inputs(first, v, f);

  const Json whole = performance_history(in, std::nullopt);
  const auto& rows = whole["series"];
  ASSERT_EQ(rows.size(), days + 1);
  EXPECT_EQ(rows[0]["date"], "2022-01-10");
  EXPECT_EQ(rows[0]["twr"], 0.0);
  EXPECT_EQ(rows.back()["date"], "2024-01-31");
  EXPECT_DOUBLE_EQ(rows.back()["twr"].get<double>(), std::round((std::pow(1.1, days / 365.25) - 1) * 1e4) / 1e2);
  // Under a year: nothing annualised and no rolling figure.
  for (std::size_t i = 0; i < 365; ++i) {
    EXPECT_TRUE(rows[i]["irrSinceStart"].is_null()) << i;
    EXPECT_TRUE(rows[i]["twrAnnualSinceStart"].is_null()) << i;
    EXPECT_TRUE(rows[i]["irr"].is_null()) << i;
    EXPECT_TRUE(rows[i]["twrAnnual"].is_null()) << i;
  }
  // The first month end at least 365 days after the start (2023-01-31) carries 10 % a year on all four lines.
  const auto& jan = rows[(D("2023-01-31") - D("2022-01-10")).count()];
  EXPECT_EQ(jan["date"], "2023-01-31");
  for (const char* k : {"irr", "twrAnnual", "irrSinceStart", "twrAnnualSinceStart"})
    EXPECT_NEAR(jan[k].get<double>(), 10.0, 0.011) << k;
  // ... and the days after it keep that anchor's value until the next month end.
  EXPECT_EQ(rows[(D("2023-02-15") - D("2022-01-10")).count()]["irrSinceStart"], jan["irrSinceStart"]);

  // A start that is no date is ignored; a start on a day worth nothing widens to the whole history.
  EXPECT_EQ(performance_history(in, "garbage"), whole);
  const Json early = performance_history(in, "2022-01-05");  // before the first flow: the day itself
  EXPECT_EQ(early["series"][0]["date"], "2022-01-05");
  EXPECT_EQ(early["series"].size(), days + 1 + 5);
  const Json before = performance_history(in, "2021-12-01");
  EXPECT_EQ(before["series"][0]["date"], "2022-01-01");  // rows start where the calendar does
  EXPECT_EQ(before["series"][0]["twr"], 0.0);

  // A later start restarts the chain at 0 on its own day and counts the start value as money put in.
  const Json later = performance_history(in, "2022-06-01T10:00:00");
  ASSERT_EQ(later["series"][0]["date"], "2022-06-01");
  EXPECT_EQ(later["series"][0]["twr"], 0.0);
  const auto& l_end = later["series"].back();
  const double span = static_cast<double>((D("2024-01-31") - D("2022-06-01")).count());
  EXPECT_DOUBLE_EQ(l_end["twr"].get<double>(), std::round((std::pow(1.1, span / 365.25) - 1) * 1e4) / 1e2);
  EXPECT_NEAR(l_end["irrSinceStart"].get<double>(), 10.0, 0.011);
  // The rolling lines do not depend on the range.
  EXPECT_EQ(l_end["irr"], rows.back()["irr"]);

  // A start after the last day: one row for the last day.
  const Json after = performance_history(in, "2030-01-01");
  ASSERT_EQ(after["series"].size(), 1u);
  EXPECT_EQ(after["series"][0]["date"], "2024-01-31");
  EXPECT_EQ(after["series"][0]["twr"], 0.0);
  EXPECT_TRUE(after["series"][0]["irrSinceStart"].is_null());
  EXPECT_FALSE(after["series"][0]["irr"].is_null());

  EXPECT_EQ(performance_history(std::nullopt, std::nullopt).dump(), R"({"series":[]})");
}

TEST(PerformanceHistory, ThinEarlyInflowHidesTheSinceStartRate) {
  // 401 days: 10 put in on day 0, 990 on day 396 (2023-02-01). At the month end before it (day 395)
  // the range is old enough but less than a tenth of its inflow had arrived.
  const std::size_t n = 401;
  std::vector<double> v(n), f(n, 0.0);
  f[0] = 10.0;
  f[396] = 990.0;
  for (std::size_t i = 0; i < n; ++i) v[i] = i < 396 ? 10.0 : 1000.0;
  const Json h = performance_history(inputs(D("2022-01-01"), v, f), std::nullopt);
  const auto& rows = h["series"];
  ASSERT_EQ(rows[395]["date"], "2023-01-31");
  EXPECT_TRUE(rows[395]["irrSinceStart"].is_null());
  EXPECT_FALSE(rows[395]["twrAnnualSinceStart"].is_null());  // the time-weighted line has no such rule
  EXPECT_NEAR(rows[400]["irrSinceStart"].get<double>(), 0.0, 1e-9);  // the last day: everything arrived
}

TEST(PerformanceHistory, TwrStaysFlatWhileNothingIsHeld) {
  std::vector<double> v{100, 110, 0, 0, 0, 50, 55}, f{100, 0, -110, 0, 0, 50, 0};
  const Json h = performance_history(inputs(D("2024-03-01"), v, f), std::nullopt);
  std::vector<double> twr;
  for (const auto& r : h["series"]) twr.push_back(r["twr"].get<double>());
  EXPECT_EQ(twr, (std::vector<double>{0.0, 10.0, 10.0, 10.0, 10.0, 10.0, 21.0}));
}

}  // namespace
