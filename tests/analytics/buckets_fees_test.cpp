// Region and size buckets, the module tables and fund fees: pure functions over literal records.
#include <gtest/gtest.h>

#include "app/analytics/analytics.hpp"
#include "app/analytics/fees.hpp"

namespace {

using app::analytics::Json;
namespace an = app::analytics;
namespace fees = app::fees;

TEST(AnalyticsTables, BenchmarksAndRegionSetsAsPublished) {
  std::vector<std::string> keys;
  for (const auto& b : an::BENCHMARKS) keys.emplace_back(b.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sp500", "world", "nasdaq", "bonds", "gold", "usd", "btc"}));
  EXPECT_EQ(an::_EUROPE().size(), 20u);
  EXPECT_EQ(an::_ASIA().size(), 12u);
  EXPECT_TRUE(an::_EUROPE().contains("Czechia") && an::_EUROPE().contains("Czech Republic"));
  EXPECT_TRUE(an::_ASIA().contains("Israel"));
  EXPECT_FALSE(an::_EUROPE().contains("Israel"));
  EXPECT_EQ(an::FEW_POSITIONS, 3.0);
  EXPECT_EQ(an::_NAME_TAIL_MAX, 28);
}

TEST(AnalyticsBuckets, RegionOfFundNamesAndCountries) {
  const Json etf{{"quoteType", "ETF"}, {"country", "Germany"}};
  struct Case {
    Json m;
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases{
      {etf, "iShares Core S&P 500", "North America"},
      {etf, "Vanguard FTSE All-World", "Global"},
      {etf, "Stoxx Europe 600", "Europe"},
      {etf, "Xtrackers MSCI China", "Asia"},
      {etf, "Physical Gold", "Global"},
      {etf, "Nasdaq World Leaders", "North America"},  // earlier rows win
      {etf, "Euro World Fund", "Europe"},              // "euro" before "world"
      {etf, "Plain Income Fund", "Global"},           // the fund's country is not read
      {Json{{"country", "Czechia"}}, "", "Europe"},
      {Json{{"country", "Czech Republic"}}, "", "Europe"},
      {Json{{"country", "Israel"}}, "", "Asia"},
      {Json{{"country", "Canada"}}, "", "North America"},
      {Json{{"country", "Brazil"}}, "", "Other"},
      {Json{{"country", "united states"}}, "", "Other"},
      {Json{{"country", ""}}, "", "Unknown"},
      {Json::object(), "", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(an::_region_of(c.m, c.name, "X"), c.want) << c.name << " " << c.m.dump();
}

TEST(AnalyticsBuckets, CapBucketThresholds) {
  struct Case {
    Json m;
    std::string want;
  };
  const std::vector<Case> cases{
      {Json{{"marketCap", 200e9}}, "Mega cap (≥$200B)"},
      {Json{{"marketCap", 10e9}}, "Large cap ($10–200B)"},
      {Json{{"marketCap", 2e9}}, "Mid cap ($2–10B)"},
      {Json{{"marketCap", 1999999999.0}}, "Small cap (<$2B)"},
      {Json{{"marketCap", -5.0}}, "Small cap (<$2B)"},
      {Json{{"marketCap", std::nan("")}}, "Small cap (<$2B)"},
      {Json{{"marketCap", 0}}, "Unknown"},
      {Json{{"marketCap", nullptr}}, "Unknown"},
      {Json::object(), "Unknown"},
      {Json{{"quoteType", "ETF"}, {"marketCap", 500e9}}, "Funds (ETF)"},
      {Json{{"quoteType", "MUTUALFUND"}, {"marketCap", 500e9}}, "Mega cap (≥$200B)"},
  };
  for (const auto& c : cases) EXPECT_EQ(an::_cap_bucket(c.m, "X"), c.want) << c.m.dump();
}

TEST(Fees, FundTestAndTer) {
  EXPECT_FALSE(fees::is_fund(Json{{"quoteType", "EQUITY"}}, "AAPL"));
  EXPECT_TRUE(fees::is_fund(Json{{"quoteType", "MUTUALFUND"}}, "FUND"));
  // A share whose base symbol has a table row is still no fund and has no TER.
  EXPECT_TRUE(fees::fund_ter("SPY.ZZ", Json{{"quoteType", "EQUITY"}}).is_null());
  // A curated fund with no metrics at all takes the table's TER, in any letter case.
  EXPECT_TRUE(fees::is_fund(Json(), "VWCE.DE"));
  EXPECT_EQ(fees::fund_ter("VWCE.DE", Json()), 0.0022);
  EXPECT_EQ(fees::fund_ter("vwce.de", Json()), 0.0022);
  // A reported 0.0 is kept; 4GLD's 0.0 is a known TER.
  EXPECT_EQ(fees::fund_ter("ABC", Json{{"quoteType", "ETF"}, {"ter", 0.0}}), 0.0);
  EXPECT_EQ(fees::fund_ter("4GLD.DE", Json{{"quoteType", "ETF"}}), 0.0);
  EXPECT_TRUE(fees::fund_ter("NOPE", Json{{"quoteType", "ETF"}}).is_null());
  EXPECT_EQ(fees::TER_OVERRIDES().size(), 32u);
}

TEST(Fees, SleeveSummary) {
  const Json mets{{"A", {{"quoteType", "ETF"}, {"ter", 0.002}}},
                  {"B", {{"quoteType", "ETF"}}},
                  {"C", {{"quoteType", "EQUITY"}}}};
  const Json holdings = Json::array({{{"symbol", "A"}, {"valueEur", 600}},
                                     {{"symbol", "B"}, {"valueEur", 300}},
                                     {{"symbol", "C"}, {"valueEur", 1000}}});
  EXPECT_EQ(fees::sleeve_summary(holdings, mets).dump(),
            R"({"weightedTer":0.002,"annualCostEur":1.2,"fundValueEur":900.0,"unknownTerFunds":1})");
  EXPECT_EQ(fees::sleeve_summary(Json::array({holdings[1]}), mets).dump(),
            R"({"weightedTer":null,"annualCostEur":0.0,"fundValueEur":300.0,"unknownTerFunds":1})");
  EXPECT_TRUE(fees::sleeve_summary(Json::array({holdings[2]}), mets).is_null());
  EXPECT_TRUE(fees::sleeve_summary(Json::array({{{"symbol", "A"}, {"valueEur", 0}}}), mets).is_null());
}

TEST(Fees, CheaperLines) {
  const Json fund{{"quoteType", "ETF"}, {"category", "Global Large-Stock Blend"}, {"ter", 0.005}};
  struct Case {
    std::string sym;
    Json m;
    double value;
    std::string base;
    std::string alt;  // empty: no line
    double saving;
  };
  const std::vector<Case> cases{
      {"XYZ", fund, 10000, "EUR", "IWDA.AS", 30.0},
      {"XYZ", Json{{"quoteType", "ETF"}, {"category", "Equity"}, {"ter", 0.0035}}, 10000, "EUR", "IWDA.AS", 15.0},
      {"XYZ", Json{{"quoteType", "ETF"}, {"category", "Equity"}, {"ter", 0.0034}}, 10000, "EUR", "", 0},
      {"XYZ", Json{{"quoteType", "ETF"}, {"category", "Equity"}, {"ter", 0.0037}}, 10000, "EUR", "IWDA.AS", 17.0},
      {"IWDA.L", Json{{"quoteType", "ETF"}}, 10000, "EUR", "", 0},
      {"XYZ", fund, 10000, "USD", "VTI", 47.0},
      {"XYZ", fund, 987.65, "USD", "VOO", 4.64},
      {"XYZ", fund, 10000, "gbp", "IWDA.AS", 30.0},
      {"XYZ", fund, 0, "EUR", "VWCE.DE", 0.0},  // equal savings keep the first candidate
      {"", fund, 10000, "EUR", "", 0},
      {"AAPL", Json{{"quoteType", "EQUITY"}}, 10000, "EUR", "", 0},
  };
  for (const auto& c : cases) {
    const Json line = fees::cheaper_line_for(c.sym, c.m, c.value, c.base);
    if (c.alt.empty()) {
      EXPECT_TRUE(line.is_null()) << c.sym << " " << c.base << " " << c.m.dump() << " " << line.dump();
      continue;
    }
    ASSERT_FALSE(line.is_null()) << c.sym << " " << c.base << " " << c.m.dump();
    EXPECT_EQ(line["alt"], c.alt) << line.dump();
    EXPECT_DOUBLE_EQ(line["savingEur"].get<double>(), c.saving) << line.dump();
  }
  EXPECT_EQ(fees::cheaper_line_for("XYZ", fund, 10000, "EUR").dump(),
            R"({"held":"XYZ","heldTer":0.005,"alt":"IWDA.AS","altTer":0.002,"cls":"Equities","savingEur":30.0})");
  // Equal best savings keep the first holding.
  const Json mets{{"P", fund}, {"Q", fund}};
  const Json holdings = Json::array({{{"symbol", "P"}, {"valueEur", 100}}, {{"symbol", "Q"}, {"valueEur", 100}}});
  EXPECT_EQ(fees::cheaper_shortlist_line(holdings, mets, "EUR")["held"], "P");
}

}  // namespace
