// Filed-fact selection, trailing-twelve-month assembly, point-in-time fundamentals and the
// split-adjusted EPS history on hand-written company-facts documents.
#include <gtest/gtest.h>

#include "app/series/calendar.hpp"
#include "facts_fixture.hpp"

namespace refdatatest {
namespace {

using namespace app::historical_data;
using app::series::make_day;
using app::series::parse_day;

std::vector<std::string> vals(const std::vector<FactRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(std::string(r.end) + "=" + std::to_string(r.val));
  return out;
}

TEST(Eligible, CutOffLatestFilingAndTagPriority) {
  Facts f;
  f.usd("Revenues", fact("", "2024-01-31", 1, "2024-02-15"))       // filed on `when`: out
      .usd("Revenues", fact("", "2024-01-30", 2, "2024-02-14"))    // in
      .usd("Revenues", fact("", "2024-02-15", 3, "2024-02-01"))    // ends on `when`: out
      .usd("Revenues", fact("2023-01-01", "2023-12-31", 10, "2024-02-01", "A1"))
      .usd("Revenues", fact("2023-01-01", "2023-12-31", 11, "2024-11-01", "A2"));
  const std::vector<std::string_view> rev{"Revenues"};
  EXPECT_EQ(vals(_eligible(f.doc(), rev, "2024-02-15", "USD")),
            (std::vector<std::string>{"2024-01-30=2.000000", "2023-12-31=10.000000"}));
  EXPECT_EQ(vals(_eligible(f.doc(), rev, "2025-01-01", "USD")).back(), "2023-12-31=11.000000");
  EXPECT_EQ(vals(_eligible(f.doc(), rev, "2024-06-01", "USD")).back(), "2023-12-31=10.000000");

  // One filing under two tags: the first tag wins; a later filing under the second replaces it,
  // keeping the period's first place.
  Facts g;
  g.usd("SalesRevenueNet", fact("2023-01-01", "2023-03-31", 5, "2023-05-01", "X"))
      .usd("Revenues", fact("2023-01-01", "2023-03-31", 7, "2023-05-01", "X"))
      .usd("Revenues", fact("2023-04-01", "2023-06-30", 8, "2023-08-01", "Y"));
  const std::vector<std::string_view> both{"Revenues", "SalesRevenueNet"};
  EXPECT_EQ(vals(_eligible(g.doc(), both, "2024-01-01", "USD")),
            (std::vector<std::string>{"2023-03-31=7.000000", "2023-06-30=8.000000"}));
  g.usd("SalesRevenueNet", fact("2023-01-01", "2023-03-31", 6, "2023-09-01", "Z"));
  EXPECT_EQ(vals(_eligible(g.doc(), both, "2024-01-01", "USD")),
            (std::vector<std::string>{"2023-03-31=6.000000", "2023-06-30=8.000000"}));
  // Same day, different accession numbers: the greater text wins.
  Facts h;
  h.usd("Revenues", fact("2023-01-01", "2023-03-31", 1, "2023-05-01", "0001-B"))
      .usd("Revenues", fact("2023-01-01", "2023-03-31", 2, "2023-05-01", "0001-A"));
  EXPECT_EQ(vals(_eligible(h.doc(), rev, "2024-01-01", "USD")), (std::vector<std::string>{"2023-03-31=1.000000"}));
}

TEST(Eligible, UnusableEntriesAreSkippedAlone) {
  Facts f;
  f.usd("Revenues", fact("2023-01-01", "2023-03-31", nullptr, "2023-05-01"))
      .usd("Revenues", fact("2023-01-01", "2023-03-31", "abc", "2023-05-01"))
      .usd("Revenues", fact("2023-01-01", "2023-03-31", "nan", "2023-05-01"))
      .usd("Revenues", fact("2023-01-01", "2023-13-31", 1, "2023-05-01"))
      .usd("Revenues", fact("2023-04-01", "2023-03-31", 1, "2023-05-01"))
      .usd("Revenues", Json{{"end", "2023-03-31"}, {"val", 1}})
      .usd("Revenues", Json::array({1, 2}))
      .usd("Revenues", fact("2023-01-01", "2023-03-31", "4.5", "2023-05-01"))
      .usd("Revenues", fact("", "2023-03-31", 9, "2023-05-01"));
  const auto rows = _eligible(f.doc(), {"Revenues"}, "2024-01-01", "USD");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].val, 4.5);
  EXPECT_FALSE(rows[1].start) << "a value at an instant has no start";
  EXPECT_EQ(rows[1].val, 9);
  EXPECT_TRUE(_eligible(f.doc(), {"Missing"}, "2024-01-01", "USD").empty());
}

TEST(Ttm, MethodsAndTheirOrder) {
  struct Case {
    const char* name;
    std::vector<Json> facts;
    std::optional<std::pair<double, std::string>> want;
  };
  auto q = [](const char* s, const char* e, double v) { return fact(s, e, v, "2025-01-01"); };
  const std::vector<Json> quarters{q("2023-01-01", "2023-03-31", 1), q("2023-04-01", "2023-06-30", 2),
                                   q("2023-07-01", "2023-09-30", 3), q("2023-10-01", "2023-12-31", 4)};
  auto with = [&](std::vector<Json> extra) {
    auto v = quarters;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  const std::vector<Case> cases{
      {"nothing", {}, std::nullopt},
      {"instants only", {fact("", "2023-12-31", 5, "2024-01-01")}, std::nullopt},
      {"annual", {q("2023-01-01", "2023-12-31", 10)}, std::make_pair(10.0, "2023-12-31")},
      {"four quarters", quarters, std::make_pair(10.0, "2023-12-31")},
      {"annual beats the chain", with({q("2023-01-01", "2023-12-31", 9.5)}), std::make_pair(9.5, "2023-12-31")},
      {"a later chain", with({q("2024-01-01", "2024-03-31", 5)}), std::make_pair(14.0, "2024-03-31")},
      {"a gap breaks the chain",
       {q("2023-01-01", "2023-03-31", 1), q("2023-04-01", "2023-06-30", 2), q("2023-07-01", "2023-09-29", 3),
        q("2023-10-01", "2023-12-31", 4)},
       std::nullopt},
      {"three quarters", {quarters[0], quarters[1], quarters[2]}, std::nullopt},
      {"year-to-date bridge",
       {q("2023-01-01", "2023-12-31", 100), q("2024-01-01", "2024-06-30", 60), q("2023-01-01", "2023-06-30", 50)},
       std::make_pair(110.0, "2024-06-30")},
      {"no earlier half-year", {q("2023-01-01", "2023-12-31", 100), q("2024-01-01", "2024-06-30", 60)},
       std::make_pair(100.0, "2023-12-31")},
      {"59 days", {q("2023-01-01", "2023-02-28", 7)}, std::nullopt},
      {"381 days", {q("2023-01-01", "2024-01-16", 7)}, std::nullopt},
      {"380 days", {q("2023-01-01", "2024-01-15", 7)}, std::make_pair(7.0, "2024-01-15")},
  };
  for (const auto& c : cases) {
    Facts f;
    for (const auto& e : c.facts) f.usd("Revenues", e);
    const auto rows = _eligible(f.doc(), {"Revenues"}, "9999-12-31", "USD");
    EXPECT_EQ(_ttm(rows), c.want) << c.name;
  }
  Facts d;
  d.usd("Revenues", q("2023-01-01", "2023-03-31", 1)).usd("Revenues", q("2024-01-01", "2024-06-30", 1));
  const auto rows = _eligible(d.doc(), {"Revenues"}, "9999-12-31", "USD");
  EXPECT_EQ(_duration(rows[0]), 90);
  EXPECT_EQ(_duration(rows[1]), 182);
}

TEST(Fundamentals, AsKnownOnTheDay) {
  Facts f;
  for (auto [s, e, v, filed] : std::vector<std::tuple<const char*, const char*, double, const char*>>{
           {"2023-01-01", "2023-03-31", 100, "2023-04-20"},
           {"2023-04-01", "2023-06-30", 100, "2023-07-20"},
           {"2023-07-01", "2023-09-30", 100, "2023-10-20"},
           {"2023-10-01", "2023-12-31", 100, "2024-02-01"},
           {"2024-01-01", "2024-03-31", 150, "2024-04-20"},
           {"2022-04-01", "2023-03-31", 300, "2023-04-20"}}) {
    f.usd("Revenues", fact(s, e, v, filed));
  }
  f.usd("NetIncomeLoss", fact("2023-04-01", "2024-03-31", 45, "2024-04-20"))
      .usd("NetCashProvidedByUsedInOperatingActivities", fact("2023-04-01", "2024-03-31", 60, "2024-04-20"))
      .usd("PaymentsToAcquirePropertyPlantAndEquipment", fact("2023-04-01", "2024-03-31", 20, "2024-04-20"))
      .usd("StockholdersEquity", fact("", "2024-03-31", 300, "2024-04-20"))
      .usd("LongTermDebtNoncurrent", fact("", "2024-03-31", 50, "2024-04-20"))
      .add("dei", "EntityCommonStockSharesOutstanding", "shares", fact("", "2024-04-10", 1000, "2024-04-20"))
      .add("us-gaap", "CommonStockSharesOutstanding", "shares", fact("", "2023-12-31", 990, "2024-05-01"));

  // The filing day itself counts nothing of that filing.
  const Json on_filing = fundamentals_asof(f.doc(), make_day(2024, 4, 20));
  EXPECT_EQ(on_filing["totalRevenue"], 400.0);
  EXPECT_FALSE(on_filing.contains("netIncome"));
  EXPECT_FALSE(on_filing.contains("sharesOutstanding"));

  const Json j = fundamentals_asof(f.doc(), make_day(2024, 5, 2));
  const Json want = {{"totalRevenue", 450.0},     {"netIncome", 45.0},
                     {"operatingCashflow", 60.0}, {"capitalExpenditures", 20.0},
                     {"equity", 300.0},           {"longDebt", 50.0},
                     {"sharesFiled", "2024-04-20"}, {"sharesOutstanding", 1000.0},
                     {"sharesDate", "2024-04-10"}, {"profitMargins", 0.1},
                     {"returnOnEquity", 0.15},    {"freeCashflow", 40.0},
                     {"revenueGrowth", 0.5}};
  EXPECT_EQ(j, want) << j.dump();
  EXPECT_TRUE(fundamentals_asof(Json::object(), make_day(2024, 1, 1)).empty());
}

TEST(Fundamentals, GuardsAndGrowthWindow) {
  auto ttm_pair = [](Facts& f, const char* tag, const char* s0, const char* e0, double v0, const char* s1,
                     const char* e1, double v1) {
    f.usd(tag, fact(s0, e0, v0, "2024-08-01")).usd(tag, fact(s1, e1, v1, "2024-08-01"));
  };
  struct Case {
    const char* name;
    const char* earlier_end;
    bool growth;
  };
  for (const auto& c : std::vector<Case>{{"5 days before", "2023-06-25", true}, {"15 days before", "2023-06-15", false}}) {
    Facts f;
    const std::string start = app::series::format_day(*parse_day(c.earlier_end) - std::chrono::days{364});
    ttm_pair(f, "Revenues", "2023-07-01", "2024-06-30", 120, start.c_str(), c.earlier_end, 100);
    const Json j = fundamentals_asof(f.doc(), make_day(2024, 9, 1));
    EXPECT_EQ(j.contains("revenueGrowth"), c.growth) << c.name << j.dump();
  }
  // Different ends: no margin; zero revenue: no margin; equity 0: no return on equity; long debt alone.
  Facts f;
  f.usd("NetIncomeLoss", fact("2023-07-01", "2024-06-30", 10, "2024-08-01"))
      .usd("Revenues", fact("2023-04-01", "2024-03-31", 100, "2024-05-01"))
      .usd("StockholdersEquity", fact("", "2024-06-30", 0, "2024-08-01"))
      .usd("LongTermDebt", fact("", "2024-06-30", 70, "2024-08-01"))
      .usd("CashAndCashEquivalentsAtCarryingValue", fact("2024-01-01", "2024-06-30", 5, "2024-08-01"));
  const Json j = fundamentals_asof(f.doc(), make_day(2024, 9, 1));
  EXPECT_FALSE(j.contains("profitMargins"));
  EXPECT_FALSE(j.contains("returnOnEquity"));
  EXPECT_FALSE(j.contains("totalDebt"));
  EXPECT_EQ(j["longDebt"], 70.0);
  EXPECT_FALSE(j.contains("totalCash")) << "a stock value with a start is no snapshot";
}

TEST(EpsSeries, SplitFactor) {
  const std::vector<Split> one{{"2024-06-10", 2.0}};
  EXPECT_EQ(_split_factor(one, "2024-05-01"), 2.0);
  EXPECT_EQ(_split_factor(one, "2024-06-10"), 1.0);
  EXPECT_EQ(_split_factor(one, "2024-06-11"), 1.0);
  const std::vector<Split> two{{"2024-06-10", 2.0}, {"2024-07-01", 3.0}, {"2024-08-01", 0.0}, {"2024-09-01", -2.0}};
  EXPECT_EQ(_split_factor(two, "2024-05-01"), 6.0);
  EXPECT_EQ(_split_factor({}, "2024-05-01"), 1.0);
}

// Four quarters of diluted EPS, each filed a month after its end, 0.5 a quarter from 2023.
Facts quarterly_eps(const char* tag = "EarningsPerShareDiluted", const char* taxonomy = "us-gaap",
                    const char* unit = "USD/shares", const char* form = "10-Q") {
  Facts f;
  const std::vector<std::tuple<const char*, const char*, double, const char*>> rows{
      {"2023-01-01", "2023-03-31", 0.5, "2023-04-30"}, {"2023-04-01", "2023-06-30", 0.5, "2023-07-30"},
      {"2023-07-01", "2023-09-30", 0.5, "2023-10-30"}, {"2023-10-01", "2023-12-31", 0.5, "2024-01-30"},
      {"2024-01-01", "2024-03-31", 1.0, "2024-04-30"}};
  for (auto [s, e, v, filed] : rows) f.add(taxonomy, tag, unit, fact(s, e, v, filed, "", form));
  return f;
}

TEST(EpsSeries, TrailingPointsSplitAdjusted) {
  const Facts f = quarterly_eps();
  Json got = eps_ttm_series(f.doc());
  EXPECT_EQ(got["series"], Json::parse(R"([{"date": "2024-01-30", "eps": 2.0, "periodEnd": "2023-12-31"},
                                            {"date": "2024-04-30", "eps": 2.5, "periodEnd": "2024-03-31"}])"));
  EXPECT_EQ(got["currency"], "USD");
  EXPECT_EQ(got["basis"], "diluted");
  EXPECT_EQ(got["foreign"], false);
  // A 2-for-1 split between the two filing days halves the first point only.
  const std::vector<Split> split{{"2024-03-01", 2.0}};
  got = eps_ttm_series(f.doc(), split);
  EXPECT_EQ(got["series"][0]["eps"], 1.0);
  EXPECT_EQ(got["series"][1]["eps"], 1.75) << "0.25 x 3 + 1.0";
}

TEST(EpsSeries, ChoosingTheTagUnitAndForms) {
  for (const Json& bad : {Json::object(), Json(5), Json{{"facts", Json::object()}}}) {
    EXPECT_EQ(eps_ttm_series(bad), Json::parse(R"({"series": [], "currency": null, "basis": null, "foreign": false})"));
  }
  // Diluted never gives twelve months; basic does.
  Facts f = quarterly_eps("EarningsPerShareBasic");
  f.usd("EarningsPerShareDiluted", fact("2023-01-01", "2023-03-31", 1, "2023-04-30"));
  f.add("us-gaap", "EarningsPerShareDiluted", "USD/shares", fact("2023-01-01", "2023-03-31", 1, "2023-04-30"));
  EXPECT_EQ(eps_ttm_series(f.doc())["basis"], "basic");
  // The unit with the most entries; a 20-F/A form or the IFRS taxonomy is foreign.
  Facts g = quarterly_eps("EarningsPerShareDiluted", "us-gaap", "CAD/shares");
  const Facts usd = quarterly_eps();
  for (const Json& e : usd.doc()["facts"]["us-gaap"]["EarningsPerShareDiluted"]["units"]["USD/shares"])
    g.add("us-gaap", "EarningsPerShareDiluted", "EUR/shares", e);
  g.add("us-gaap", "EarningsPerShareDiluted", "EUR/shares", fact("", "2022-12-31", 1, "2023-02-01", "", "20-F/A"));
  Json got = eps_ttm_series(g.doc());
  EXPECT_EQ(got["currency"], "EUR");
  EXPECT_EQ(got["foreign"], true);
  EXPECT_EQ(eps_ttm_series(quarterly_eps("DilutedEarningsLossPerShare", "ifrs-full").doc())["foreign"], true);
}

TEST(EpsSeries, ToleranceNoStepBackAndLateFacts) {
  // A restatement within half a percent adds nothing; beyond it adds a point for the same period.
  for (auto [restated, adds] : std::vector<std::pair<double, bool>>{{0.509, false}, {0.511, true}}) {
    Facts f = quarterly_eps();
    f.usd("x", Json());  // an unrelated tag does not matter
    f.add("us-gaap", "EarningsPerShareDiluted", "USD/shares", fact("2023-10-01", "2023-12-31", restated, "2024-02-15"));
    const Json s = eps_ttm_series(f.doc())["series"];
    EXPECT_EQ(s.size(), adds ? 3u : 2u) << restated;
    if (adds) {
      EXPECT_EQ(s[1]["periodEnd"], "2023-12-31");
    }
  }
  // A filing that only reaches an older period adds no point.
  Facts f = quarterly_eps();
  f.add("us-gaap", "EarningsPerShareDiluted", "USD/shares", fact("2022-10-01", "2023-09-30", 3.0, "2024-02-20"));
  EXPECT_EQ(eps_ttm_series(f.doc())["series"].size(), 2u);
  // Rounding to 4 places.
  Facts r;
  r.add("us-gaap", "EarningsPerShareDiluted", "USD/shares", fact("2023-01-01", "2023-12-31", 1.23456, "2024-02-01"));
  EXPECT_EQ(eps_ttm_series(r.doc())["series"][0]["eps"], 1.2346);
}

TEST(EpsSeries, AQuarterFiledLateJoinsOnlyThroughTheWiderChain) {
  // Q2 2023 is first filed on 2024-06-01, long after its end. On 2024-04-20 (Q1 2024 filed) the
  // filed quarters give no twelve months, but Q2 ended more than 120 days before: the wider chain
  // reaches 2024-03-31. Its own filing changes nothing. A quarter that ended within the 120 days is
  // never used before its filing: with Q4 late instead, 2024-04-20 has no point.
  auto doc = [](const char* late_start, const char* late_end) {
    Facts f;
    for (auto [s, e, filed] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"2023-04-01", "2023-06-30", "2023-07-28"},
             {"2023-07-01", "2023-09-30", "2023-10-28"},
             {"2023-10-01", "2023-12-31", "2024-01-28"}}) {
      if (std::string(s) == late_start) continue;
      f.add("us-gaap", "EarningsPerShareDiluted", "USD/shares", fact(s, e, 0.5, filed));
    }
    f.add("us-gaap", "EarningsPerShareDiluted", "USD/shares", fact("2024-01-01", "2024-03-31", 1.0, "2024-04-20"));
    f.add("us-gaap", "EarningsPerShareDiluted", "USD/shares", fact(late_start, late_end, 0.5, "2024-06-01"));
    return f;
  };
  const Json s = eps_ttm_series(doc("2023-04-01", "2023-06-30").doc())["series"];
  EXPECT_EQ(s, Json::parse(R"([{"date": "2024-04-20", "eps": 2.5, "periodEnd": "2024-03-31"}])")) << s.dump();
  const Json t = eps_ttm_series(doc("2023-10-01", "2023-12-31").doc())["series"];
  EXPECT_EQ(t, Json::parse(R"([{"date": "2024-06-01", "eps": 2.5, "periodEnd": "2024-03-31"}])")) << t.dump();
}

}  // namespace
}  // namespace refdatatest
