#include <gtest/gtest.h>

#include <cmath>

#include "app/divuruvav/risk_returns.hpp"
#include "app/series/ops.hpp"

namespace {

using namespace app::divuruvav;
using app::series::Day;
using app::series::DaySeries;
using app::series::SparseSeries;
const double N = app::series::MISSING;

Day D(const char* t) { return *app::series::parse_day(t); }

TEST(HoldingRiskScore, Table) {
  struct Case { double vol, dd; std::int64_t want; };
  const Case cases[] = {
      {0.15, -0.2, 28},   {0.3, -0.3, 50},     {0.6, -0.6, 100},   {0.9, 0.8, 100}, {0.9, -0.1, 67},
      {0.0, 0.0, 0},      {0.3, -0.15, 40},
      {0.3, -0.1875, 42},  // 42.5 goes to the even neighbour
      {0.3, -0.0375, 32},  // 32.5 likewise
      {N, 0.0, 60},        // a missing side scores its full part
      {0.0, N, 40},
      {-0.3, 0.0, -30},    // no lower bound
  };
  for (const auto& c : cases) EXPECT_EQ(holding_risk_score(c.vol, c.dd), c.want) << c.vol << " " << c.dd;
  EXPECT_THROW(holding_risk_score(-INFINITY, 0.0), std::domain_error);
}

TEST(WindowExtreme, Table) {
  // 2024-02-26 .. 2024-03-06 (the leap day inside), highs tie on 02-27 and 03-01.
  const DaySeries prices{D("2024-02-26"), {8, 10, 9, N, 10, 7, 6, 9, 8, 9.5}};
  struct Case { const char* name; long days; const char* kind; bool answers; double pct; const char* at; double value; };
  const Case cases[] = {
      {"whole series, earliest of two highs", 0, "high", true, -0.05, "2024-02-27", 10},
      {"negative days is the whole series", -3, "high", true, -0.05, "2024-02-27", 10},
      {"30 days covers everything", 30, "high", true, -0.05, "2024-02-27", 10},
      {"window of 6 days starts 02-29 (missing) and keeps 6 points", 6, "high", true, -0.05, "2024-03-01", 10},
      {"window with 4 points", 3, "high", false, 0, "", 0},
      {"window with 5 points, the last is the high", 4, "high", true, 0.0, "2024-03-06", 9.5},
      {"low", 0, "low", true, 0.5833, "2024-03-03", 6},
      {"any other kind reads as low", 0, "LOW", true, 0.5833, "2024-03-03", 6},
  };
  for (const auto& c : cases) {
    auto got = window_extreme(&prices, c.days, c.kind);
    ASSERT_EQ(got.has_value(), c.answers) << c.name;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->pct, c.pct) << c.name;
    EXPECT_EQ(app::series::format_day(got->at), c.at) << c.name;
    EXPECT_EQ(got->value, c.value) << c.name;
  }
  EXPECT_EQ(window_extreme(&prices, 0)->to_json().dump(), R"({"pct":-0.05,"at":"2024-02-27","value":10.0})");
}

TEST(WindowExtreme, RefusesWhatItCannotMeasure) {
  EXPECT_FALSE(window_extreme(static_cast<const DaySeries*>(nullptr), 0));
  const DaySeries empty;
  EXPECT_FALSE(window_extreme(&empty, 0));
  const DaySeries missing{D("2024-01-01"), {N, N, N, N, N, N}};
  EXPECT_FALSE(window_extreme(&missing, 0));
  const DaySeries non_positive{D("2024-01-01"), {0, -1, -2, -3, -4}};
  EXPECT_FALSE(window_extreme(&non_positive, 0));
  // The latest point at the high gives 0; a sparse history answers the same way.
  const SparseSeries rising{{D("2024-01-01"), D("2024-01-02"), D("2024-01-05"), D("2024-01-08"), D("2024-01-09")}, {1, 2, 3, 4, 5}};
  auto top = window_extreme(&rising, 0);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->pct, 0.0);
  EXPECT_EQ(app::series::format_day(top->at), "2024-01-09");
}

TEST(TwrReturns, Table) {
  struct Case { const char* name; std::vector<double> v, f; const char* start; std::vector<double> want; };
  const Case cases[] = {
      {"growth without flow", {100, 110}, {100, 0}, "2024-01-01", {0.0, 0.1}},
      {"first day measured against its inflow", {100, 110}, {90, 0}, "2024-01-01", {100.0 / 90 - 1, 0.1}},
      {"flow arrives at the start of the day", {100, 150}, {100, 50}, "2024-01-01", {0, 0}},
      {"nothing held", {100, 0}, {100, 0}, "2024-01-01", {0, 0}},
      {"denominator at most 1", {0.5, 1.0}, {0.5, 0}, "2024-01-01", {0, 0}},
      {"days before start", {100, 110, 121}, {100, 0, 0}, "2024-01-02", {0, 0.1, 0.1}},
      {"missing previous counts as 0", {100, N, 50}, {100, 0, 40}, "2024-01-01", {0, 0, 0.25}},
      {"missing flow gives 0", {100, 110}, {100, N}, "2024-01-01", {0, 0}},
      {"one point", {50}, {40}, "2024-01-01", {0.25}},
      {"empty", {}, {}, "2024-01-01", {}},
  };
  for (const auto& c : cases) {
    const DaySeries v{D("2024-01-01"), c.v};
    const DaySeries f{D("2024-01-01"), c.f};
    const DaySeries r = twr_returns(v, f, D(c.start));
    ASSERT_EQ(r.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_NEAR(r[i], c.want[i], 1e-15) << c.name << " at " << i;
  }
  // A flow series on fewer days: the days it lacks get 0.
  const DaySeries v{D("2024-01-01"), {100, 110, 121}};
  const DaySeries f{D("2024-01-01"), {100, 0}};
  const DaySeries r = twr_returns(v, f, D("2024-01-01"));
  EXPECT_EQ(r[2], 0.0);
  EXPECT_NEAR(r[1], 0.1, 1e-15);
}

}  // namespace
