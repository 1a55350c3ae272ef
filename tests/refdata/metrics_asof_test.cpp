// Point-in-time metrics of a historical record: the price of the day, the filed fundamentals
// converted and split-adjusted, and the trailing year of dividends.
#include <gtest/gtest.h>

#include <cmath>

#include "app/series/calendar.hpp"
#include "facts_fixture.hpp"

namespace refdatatest {
namespace {

using namespace app::historical_data;
using app::series::Day;
using app::series::make_day;
using app::series::MISSING;

// A record with one row per calendar day from `first` to `last`: price 100, usd_fx 0.5, no
// dividends, no splits, and the events given.
struct Record {
  Day first = make_day(2023, 1, 1), last = make_day(2024, 12, 31);
  std::map<Day, double> splits, dividends;
  double usd_fx = 0.5;
  std::optional<Day> nan_dividend;
  Json facts = Json::object();

  SymbolHistory build() const {
    std::vector<Day> days;
    std::vector<double> price, split, div, fx;
    for (Day d = first; d <= last; d += std::chrono::days{1}) {
      days.push_back(d);
      price.push_back(100.0);
      split.push_back(splits.count(d) ? splits.at(d) : 0.0);
      div.push_back(nan_dividend == d ? MISSING : dividends.count(d) ? dividends.at(d) : 0.0);
      fx.push_back(usd_fx);
    }
    SymbolHistory h;
    h.symbol = "EXM";
    h.name = "Example";
    h.currency = "USD";
    h.asset_type = "EQUITY";
    h.history = app::series::DatedTable(days, {{"price", price}, {"split", split}, {"dividend", div}, {"usd_fx", fx}});
    h.facts = std::make_shared<const Json>(facts);
    h.coverage = {{"baseCurrency", "EUR"}};
    return h;
  }
};

Json company() {
  Facts f;
  f.usd("NetIncomeLoss", fact("2023-04-01", "2024-03-31", 500, "2024-04-20"))
      .usd("NetCashProvidedByUsedInOperatingActivities", fact("2023-04-01", "2024-03-31", 800, "2024-04-20"))
      .usd("PaymentsToAcquirePropertyPlantAndEquipment", fact("2023-04-01", "2024-03-31", 300, "2024-04-20"))
      .usd("StockholdersEquity", fact("", "2024-03-31", 4000, "2024-04-20"))
      .add("dei", "EntityCommonStockSharesOutstanding", "shares", fact("", "2024-03-31", 1000, "2024-04-20"));
  return f.doc();
}

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

const std::vector<std::string> IDENTITY{"symbol", "shortName", "quoteType", "sector", "nativeCurrency", "currency"};

TEST(MetricsAsof, IdentityOnlyWithoutAPrice) {
  SymbolHistory empty;
  empty.symbol = "X";
  Json m = metrics_asof(empty, make_day(2024, 6, 1));
  EXPECT_EQ(keys(m), IDENTITY);
  EXPECT_EQ(m["currency"], "USD");
  Record r;
  EXPECT_EQ(keys(metrics_asof(r.build(), make_day(2022, 12, 31))), IDENTITY);
  EXPECT_EQ(metrics_asof(r.build(), make_day(2022, 12, 31))["currency"], "EUR");
}

TEST(MetricsAsof, FundamentalsConvertedAndPerShare) {
  Record r;
  r.facts = company();
  const Json m = metrics_asof(r.build(), make_day(2024, 6, 1));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"symbol", "shortName", "quoteType", "sector", "nativeCurrency",
                                                "currency", "price", "returnOnEquity", "marketCap", "freeCashflow",
                                                "operatingCashflow", "trailingEps", "trailingPE", "bookValue",
                                                "fcfYield", "fcfPaybackYears", "dividendRate", "dividendYield"}));
  EXPECT_EQ(m["price"], 100.0);
  EXPECT_EQ(m["marketCap"], 100000.0);
  EXPECT_EQ(m["freeCashflow"], 250.0);
  EXPECT_EQ(m["trailingEps"], 0.25);
  EXPECT_EQ(m["trailingPE"], 400.0);
  EXPECT_EQ(m["bookValue"], 2.0);
  EXPECT_EQ(m["fcfYield"], 0.0025);
  EXPECT_EQ(m["fcfPaybackYears"], 400.0);
  EXPECT_EQ(m["dividendRate"], 0.0) << "a complete year without dividends still answers";

  // Without a dollar rate on the price's day, only the market cap survives.
  r.usd_fx = MISSING;
  const Json n = metrics_asof(r.build(), make_day(2024, 6, 1));
  EXPECT_TRUE(n.contains("marketCap"));
  for (const char* k : {"freeCashflow", "trailingEps", "trailingPE", "bookValue", "fcfYield", "fcfPaybackYears"})
    EXPECT_FALSE(n.contains(k)) << k;
}

TEST(MetricsAsof, SplitsAroundTheShareCount) {
  struct Case {
    const char* name;
    std::optional<Day> split;
    std::optional<double> cap;
  };
  const std::vector<Case> cases{
      {"no split", std::nullopt, 100000.0},
      {"between period end and filing", make_day(2024, 4, 10), std::nullopt},
      {"on the filing day", make_day(2024, 4, 20), std::nullopt},
      {"a day after the filing", make_day(2024, 4, 21), 200000.0},
      {"on the period end", make_day(2024, 3, 31), 100000.0},
  };
  for (const auto& c : cases) {
    Record r;
    r.facts = company();
    if (c.split) r.splits[*c.split] = 2.0;
    const Json m = metrics_asof(r.build(), make_day(2024, 6, 1));
    if (c.cap) {
      EXPECT_EQ(m.value("marketCap", -1.0), *c.cap) << c.name;
      EXPECT_TRUE(m.contains("trailingEps")) << c.name;
    } else {
      EXPECT_FALSE(m.contains("marketCap")) << c.name;
      EXPECT_FALSE(m.contains("trailingEps")) << c.name;
      EXPECT_FALSE(m.contains("bookValue")) << c.name;
    }
  }
  Facts zero;
  zero.add("dei", "EntityCommonStockSharesOutstanding", "shares", fact("", "2024-03-31", 0, "2024-04-20"));
  Record r;
  r.facts = zero.doc();
  EXPECT_FALSE(metrics_asof(r.build(), make_day(2024, 6, 1)).contains("marketCap"));
}

TEST(MetricsAsof, TrailingYearOfDividends) {
  struct Case {
    const char* name;
    Record record;
    std::optional<double> rate;
  };
  auto with = [](auto f) {
    Record r;
    f(r);
    return r;
  };
  const Day when = make_day(2024, 6, 1);
  const std::vector<Case> cases{
      {"before a split halves", with([](Record& r) { r.dividends[make_day(2024, 1, 10)] = 1.0; r.splits[make_day(2024, 3, 1)] = 2.0; }), 0.5},
      {"on the split day", with([](Record& r) { r.dividends[make_day(2024, 3, 1)] = 1.0; r.splits[make_day(2024, 3, 1)] = 2.0; }), 1.0},
      {"after the split", with([](Record& r) { r.dividends[make_day(2024, 4, 1)] = 1.0; r.splits[make_day(2024, 3, 1)] = 2.0; }), 1.0},
      {"outside the window", with([](Record& r) { r.dividends[make_day(2023, 6, 1)] = 1.0; }), 0.0},
      {"a year too short", with([](Record& r) { r.first = make_day(2023, 8, 6); r.dividends[make_day(2024, 1, 10)] = 1.0; }), std::nullopt},
      {"one missing value", with([](Record& r) { r.dividends[make_day(2024, 1, 10)] = 1.0; r.nan_dividend = make_day(2024, 2, 2); }), std::nullopt},
  };
  for (const auto& c : cases) {
    const Json m = metrics_asof(c.record.build(), when);
    if (c.rate) {
      EXPECT_DOUBLE_EQ(m.value("dividendRate", -1.0), *c.rate) << c.name;
      EXPECT_DOUBLE_EQ(m.value("dividendYield", -1.0), *c.rate / 100.0) << c.name;
    } else {
      EXPECT_FALSE(m.contains("dividendRate")) << c.name;
      EXPECT_FALSE(m.contains("dividendYield")) << c.name;
    }
  }
}

TEST(MetricsAsof, ANonTradingDayReadsTheLastTradingDay) {
  // Prices on weekdays only; the dollar rate differs on the Friday.
  std::vector<Day> days{make_day(2024, 5, 30), make_day(2024, 5, 31), make_day(2024, 6, 3)};
  SymbolHistory h;
  h.symbol = "EXM";
  h.history = app::series::DatedTable(days, {{"price", {10, 11, 12}}, {"usd_fx", {0.5, 0.25, 0.5}}});
  Facts f;
  f.usd("StockholdersEquity", fact("", "2024-03-31", 400, "2024-04-20"))
      .add("dei", "EntityCommonStockSharesOutstanding", "shares", fact("", "2024-03-31", 100, "2024-04-20"));
  h.facts = std::make_shared<const Json>(f.doc());
  const Json m = metrics_asof(h, make_day(2024, 6, 2));
  EXPECT_EQ(m["price"], 11.0);
  EXPECT_EQ(m["bookValue"], 1.0) << "400 x 0.25 / 100";
}

}  // namespace
}  // namespace refdatatest
