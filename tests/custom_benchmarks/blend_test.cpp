#include <gtest/gtest.h>

#include <cmath>

#include "app/custom_benchmarks/blend.hpp"
#include "app/series/calendar.hpp"

namespace {

using namespace app::custom_benchmarks;
using app::series::Day;

Day D(const char* t) { return *app::series::parse_day(t); }

TEST(BlendSymbol, ParseTable) {
  using C = std::vector<std::pair<std::string, double>>;
  struct Case {
    std::string text;
    std::optional<BlendSpec> want;
  };
  const std::string t24(24, 'A'), t25(25, 'A');
  std::string ten = "blend:", eleven;
  for (int i = 0; i < 10; ++i) ten += (i ? "+" : "") + std::string("A") + std::to_string(i) + "*1";
  eleven = ten + "+B*1@none";
  ten += "@none";
  const std::vector<Case> cases = {
      {"blend:VWCE.DE*60+IWDA.AS*40@quarterly", BlendSpec{C{{"VWCE.DE", 0.6}, {"IWDA.AS", 0.4}}, "quarterly"}},
      {"blend:VWCE.DE*0.6+IWDA.AS*0.4@quarterly", BlendSpec{C{{"VWCE.DE", 0.6}, {"IWDA.AS", 0.4}}, "quarterly"}},
      {"blend:A*1+A*3@none", BlendSpec{C{{"A", 0.25}, {"A", 0.75}}, "none"}},
      {"blend:^SP500TR* 1 @yearly", BlendSpec{C{{"^SP500TR", 1.0}}, "yearly"}},
      {"blend:A*1e-06+B*2E-6@monthly", BlendSpec{C{{"A", 1.0 / 3}, {"B", 2.0 / 3}}, "monthly"}},
      {"blend:" + t24 + "*1@none", BlendSpec{C{{t24, 1.0}}, "none"}},
      {"blend:^" + t24 + "*1@none", BlendSpec{C{{"^" + t24, 1.0}}, "none"}},
      {"blend:" + t25 + "*1@none", std::nullopt},
      {"blend:A*1", std::nullopt},
      {"blend:A*1@Monthly", std::nullopt},
      {"blend:A*1@weekly", std::nullopt},
      {"blend:A*1@none ", std::nullopt},
      {"blend:@none", std::nullopt},
      {"blend:", std::nullopt},
      {"BLEND:A*1@none", std::nullopt},
      {"", std::nullopt},
      {"blend:A*0@none", std::nullopt},
      {"blend:A*-1@none", std::nullopt},
      {"blend:A*nan@none", std::nullopt},
      {"blend:A*inf@none", std::nullopt},
      {"blend:A*1e400@none", std::nullopt},
      {"blend:A*x@none", std::nullopt},
      {"blend:A*@none", std::nullopt},
      {"blend:A@none", std::nullopt},
      {"blend:A*1++B*1@none", std::nullopt},
      {"blend:abc*1@none", std::nullopt},
      {ten, BlendSpec{}},
      {eleven, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_symbol(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got || c.want->components.empty()) continue;
    EXPECT_EQ(got->rebalance, c.want->rebalance);
    ASSERT_EQ(got->components.size(), c.want->components.size());
    for (std::size_t i = 0; i < got->components.size(); ++i) {
      EXPECT_EQ(got->components[i].first, c.want->components[i].first);
      EXPECT_NEAR(got->components[i].second, c.want->components[i].second, 1e-12);
    }
  }
  EXPECT_TRUE(is_blend("blend:"));
  EXPECT_FALSE(is_blend("BLEND:A*1@none"));
  EXPECT_FALSE(is_blend(""));
}

TEST(BlendSymbol, WritesSixDigitFractionsAndReadsThemBack) {
  struct Case {
    const char* def;
    const char* want;
  };
  const Case cases[] = {
      {R"({"components":[{"symbol":"VWCE.DE","weight":60},{"symbol":"IWDA.AS","weight":40}],"rebalance":"quarterly"})",
       "blend:VWCE.DE*0.6+IWDA.AS*0.4@quarterly"},
      {R"({"components":[{"symbol":"A","weight":33.33},{"symbol":"B","weight":33.33},{"symbol":"C","weight":33.34}],"rebalance":"none"})",
       "blend:A*0.3333+B*0.3333+C*0.3334@none"},
      {R"({"components":[{"symbol":"A","weight":"100"}],"rebalance":"monthly"})", "blend:A*1@monthly"},
      {R"({"components":[{"symbol":"A","weight":99.9999},{"symbol":"B","weight":0.0001}],"rebalance":"yearly"})",
       "blend:A*0.999999+B*1e-06@yearly"},
      {R"({"components":[{"symbol":"A","weight":1},{"symbol":"B","weight":2}],"rebalance":"none"})",
       "blend:A*0.333333+B*0.666667@none"},
  };
  for (const auto& c : cases) {
    const std::string s = blend_symbol(Json::parse(c.def));
    EXPECT_EQ(s, c.want);
    const auto back = parse_symbol(s);
    ASSERT_TRUE(back) << s;
    double sum = 0;
    for (const auto& [t, w] : back->components) sum += w;
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  EXPECT_THROW(blend_symbol(Json::parse(R"({"components":[{"symbol":"A","weight":0}],"rebalance":"none"})")),
               std::invalid_argument);
}

TEST(BlendIndex, WorkedExampleAndRules) {
  const SparseSeries a({D("2024-01-30"), D("2024-01-31"), D("2024-02-03")}, {10, 11, 11});
  const SparseSeries b({D("2024-01-30"), D("2024-01-31"), D("2024-02-03")}, {20, 20, 22});
  const std::map<std::string, double> w{{"A", 0.5}, {"B", 0.5}};
  struct Case {
    const char* rule;
    double feb3;
  };
  for (const Case c : {Case{"monthly", 110.25}, Case{"none", 110.0}, Case{"quarterly", 110.0}}) {
    const auto idx = blend_index({{"A", a}, {"B", b}}, w, c.rule);
    ASSERT_TRUE(idx);
    EXPECT_EQ(idx->start, D("2024-01-30"));
    EXPECT_DOUBLE_EQ(idx->levels[0], 100.0);
    EXPECT_DOUBLE_EQ(idx->levels[1], 105.0);
    EXPECT_NEAR(idx->levels[2], c.feb3, 1e-9) << c.rule;
  }
  // A later starter moves the start; a missing or non-positive price later takes the previous one.
  const SparseSeries late({D("2024-01-31"), D("2024-02-01"), D("2024-02-03")}, {5, -1, 10});
  const auto idx = blend_index({{"A", a}, {"L", late}}, {{"A", 0.5}, {"L", 0.5}}, "none");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->start, D("2024-01-31"));
  EXPECT_TRUE(std::isnan(idx->levels[0]));
  EXPECT_DOUBLE_EQ(idx->levels[1], 100.0);
  EXPECT_DOUBLE_EQ(idx->levels[2], 100.0);  // 1 Feb: A has no row, L is -1: both carried
  EXPECT_DOUBLE_EQ(idx->levels[3], 150.0);

  EXPECT_FALSE(blend_index({}, {}, "none"));
  EXPECT_FALSE(blend_index({{"Z", SparseSeries({D("2024-01-01")}, {0.0})}}, {{"Z", 1.0}}, "none"));
  EXPECT_THROW(blend_index({{"A", a}}, {}, "none"), std::out_of_range);

  const std::vector<Day> days{D("2024-03-29"), D("2024-03-31"), D("2024-04-01"), D("2024-04-30"), D("2025-01-02")};
  EXPECT_EQ(rebalance_days(days, "monthly"), (std::vector<bool>{false, true, false, true, false}));
  EXPECT_EQ(rebalance_days(days, "quarterly"), (std::vector<bool>{false, true, false, true, false}));
  EXPECT_EQ(rebalance_days(days, "yearly"), (std::vector<bool>{false, false, false, true, false}));
  EXPECT_EQ(rebalance_days(days, "none"), std::vector<bool>(5, false));
}

}  // namespace
