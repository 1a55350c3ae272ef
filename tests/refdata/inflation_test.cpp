// Consumer-price series from a fixture snapshot and a fake macro module, the daily index, the
// inflation hurdle and the real returns over literal return inputs.
#include <gtest/gtest.h>

#include <cmath>

#include "app/core/logging.hpp"
#include "app/refdata/inflation.hpp"

namespace {

using namespace app::inflation;
using app::divuruvav::Calendar;
using app::divuruvav::Engine;
using app::series::DaySeries;
using app::series::make_day;

class InflationTest : public ::testing::Test {
 protected:
  InflationTest() {
    MacroSeam seam;
    seam.register_series = [this](const std::string& id, Parse parse, int years) {
      registered.emplace_back(id, years);
      parsers[id] = std::move(parse);
    };
    seam.fred_rate = [this](const std::string& id, bool live, bool block) -> std::optional<Json> {
      asked.emplace_back(id, live, block);
      if (failing) throw std::runtime_error("FRED down");
      auto it = cached.find(id);
      if (it == cached.end()) return std::nullopt;
      return it->second;
    };
    set_macro(seam);
    snapshot({});
  }
  ~InflationTest() override {
    set_macro({});
    set_snapshot(nullptr);
  }

  // The snapshot with the given series: id -> (start, values).
  void snapshot(const std::map<std::string, std::pair<std::string, Json>>& series) {
    Json s = Json::object();
    for (const auto& [id, sv] : series) s[id] = {{"start", sv.first}, {"values", sv.second}};
    set_snapshot(std::make_shared<const Json>(Json{{"series", s}}));
  }
  void live(const std::string& id, const std::vector<std::pair<std::string, double>>& months) {
    Json m = Json::array();
    for (const auto& [k, v] : months) m.push_back(Json::array({k, v}));
    cached[id] = Json{{"months", m}};
  }
  static std::vector<std::pair<std::string, double>> months(const std::string& first, int n, double v) {
    std::vector<std::pair<std::string, double>> out;
    int y = std::stoi(first.substr(0, 4)), m = std::stoi(first.substr(5, 2));
    for (int i = 0; i < n; ++i) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%04d-%02d", y, m);
      out.emplace_back(buf, v);
      if (++m > 12) m = 1, ++y;
    }
    return out;
  }

  std::vector<std::pair<std::string, int>> registered;
  std::map<std::string, Parse> parsers;
  std::vector<std::tuple<std::string, bool, bool>> asked;
  std::map<std::string, Json> cached;
  bool failing = false;
};

TEST_F(InflationTest, RegistrationAndLiveRows) {
  register_all();
  ASSERT_EQ(registered.size(), SERIES().size());
  EXPECT_EQ(registered.front(), (std::pair<std::string, int>{"CPIAUCSL", 5}));
  const Rows rows{{"2024-01-01", 300.5}, {"2024-02-01", Json()}, {"2024-03-01", 0},
                  {"2024-04-01", "310"},  {"2024-05-01", -1},     {"2024-06-01", 311}};
  EXPECT_EQ(parsers["CPIAUCSL"](rows), (Json{{"months", Json::parse(R"([["2024-01", 300.5], ["2024-06", 311]])")}}));
  EXPECT_EQ(_months_from_rows({{"2024-01-01", 0}, {"2024-02-01", Json()}}), std::nullopt);
}

TEST_F(InflationTest, SnapshotMonthsKeepTheirPlaces) {
  snapshot({{"CPIAUCSL", {"2020-11", Json::array({1, 0, 2, nullptr, 3})}},
            {"CP0000EZCCM086NEST", {"2023-12-01", Json::array({5})}},
            {"CP0000CZM086NEST", {"", Json::array({1})}}});
  EXPECT_EQ(_static_months("CPIAUCSL"), (Months{{"2020-11", 1.0}, {"2021-01", 2.0}, {"2021-03", 3.0}}));
  EXPECT_EQ(_static_months("CP0000EZCCM086NEST"), (Months{{"2023-12", 5.0}}));
  EXPECT_TRUE(_static_months("CP0000CZM086NEST").empty());
  EXPECT_TRUE(_static_months("nope").empty());
}

TEST_F(InflationTest, LiveMonthsOverTheSnapshot) {
  auto logs = app::logging::capture();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> snap, live;
    std::string origin;
    Months want;
    bool logged;
  };
  const auto snap6 = months("2024-01", 6, 100);
  const std::vector<Case> cases{
      {"ratio 2.0 rebased", snap6, months("2024-05", 4, 50), "live", months("2024-01", 8, 100), true},
      {"ratio 1.004 left alone", snap6, {{"2024-06", 99.6016}, {"2024-07", 101}}, "live",
       [] { auto m = months("2024-01", 5, 100); m.push_back({"2024-06", 99.6016}); m.push_back({"2024-07", 101}); return m; }(), false},
      {"no overlap: snapshot only", snap6, months("2024-08", 2, 50), "static", snap6, false},
      {"empty snapshot: live unscaled", {}, months("2024-08", 2, 50), "live", Months{{"2024-08", 50}, {"2024-09", 50}}, false},
      {"neither", {}, {}, "static", Months{}, false},
  };
  for (const auto& c : cases) {
    logs->clear();
    Json values = Json::array();
    for (const auto& [m, v] : c.snap) values.push_back(v);
    snapshot(c.snap.empty() ? std::map<std::string, std::pair<std::string, Json>>{}
                            : std::map<std::string, std::pair<std::string, Json>>{{"CPIAUCSL", {c.snap.front().first, values}}});
    cached.clear();
    if (!c.live.empty()) live("CPIAUCSL", c.live);
    auto [got, origin] = monthly("USD");
    EXPECT_EQ(origin, c.origin) << c.name;
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].first) << c.name;
      EXPECT_NEAR(got[i].second, c.want[i].second, 1e-9) << c.name;
    }
    const bool logged = logs->text().find("[inflation] live index rebased (2.0000 at 2024-05) \u2014 rescaled onto the "
                                          "snapshot's base") != std::string::npos;
    EXPECT_EQ(logged, c.logged) << c.name << logs->text();
  }
  EXPECT_EQ(std::get<2>(asked.back()), false) << "never blocks on the network";
  // The macro module failing leaves the snapshot; GBP has no series at all.
  failing = true;
  snapshot({{"CPIAUCSL", {"2024-01", Json::array({1, 2})}}});
  EXPECT_EQ(monthly("USD").second, "static");
  EXPECT_EQ(monthly("GBP"), (std::pair<Months, std::string>{{}, "none"}));
  set_macro({});
  EXPECT_EQ(monthly("USD").first.size(), 2u) << "no macro module: the snapshot alone";
}

TEST_F(InflationTest, DailyIndexIsLogLinearBetweenMidMonths) {
  const Months m{{"2023-02", 100}, {"2023-03", 121}};
  const std::vector<app::series::Day> days{make_day(2023, 1, 1), make_day(2023, 2, 15), make_day(2023, 3, 1),
                                           make_day(2023, 3, 15), make_day(2023, 6, 1)};
  const auto v = daily_index(m, days);
  const std::vector<double> want{100, 100, 110, 121, 121};
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], want[i], 1e-9) << i;
  EXPECT_TRUE(std::isnan(daily_index({}, days)[0]));
  EXPECT_TRUE(daily_index(m, {}).empty());
}

TEST_F(InflationTest, MetaBlockAndUnavailable) {
  const Months m{{"2023-02", 100}, {"2023-03", 121}};
  EXPECT_EQ(_meta_block("USD", m, "static"), Json::parse(R"({"id": "CPIAUCSL", "label": "US CPI", "source": "BLS",
      "data": "static", "firstMonth": "2023-02", "lastMonth": "2023-03", "carriedFrom": "2023-03-15",
      "coverageFrom": "2023-02-15"})"));
  EXPECT_TRUE(_meta_block("CZK", m, "live").contains("note"));
  EXPECT_EQ(unavailable("GBP")["reason"],
            "No current monthly UK price index is published on FRED (the UK HICP series ended in November 2020)");
  EXPECT_EQ(unavailable("JPY"), Json::parse(R"({"available": false, "currency": "JPY",
      "reason": "No monthly consumer-price index for JPY is available"})"));
}

// Return inputs on a calendar of `n` days from 2023-01-01: a flow of 1000 on the first day, V at
// the given value everywhere.
struct Inputs {
  Calendar cal;
  Engine::TwrInputs in;
};
Inputs inputs(std::size_t n, std::map<std::size_t, double> flows, double value = 1000) {
  const auto first = make_day(2023, 1, 1);
  Inputs x;
  x.cal = Calendar{first, first + std::chrono::days{static_cast<long>(n) - 1}};
  std::vector<double> F(n, 0.0), V(n, value), r(n, 0.0);
  for (auto [i, f] : flows) F[i] = f;
  x.in.V = DaySeries(first, V);
  x.in.F = DaySeries(first, F);
  x.in.r = DaySeries(first, r);
  x.in.start = first;
  return x;
}

TEST_F(InflationTest, HurdleCarriesEachFlowWithTheIndex) {
  // Index 100 for the first days, then 105, then 110.
  const std::vector<double> C{100, 100, 105, 105, 110};
  auto h = hurdle_values(std::vector<double>{1000, 0, 500, 0, 0}, C, 0, 0);
  EXPECT_DOUBLE_EQ(h[0], 1000);
  EXPECT_DOUBLE_EQ(h[4], 1100 + 500 * 1.10 / 1.05);
  // A seed replaces the units of its day; days before it stay NaN.
  h = hurdle_values(std::vector<double>{1000, 0, 500, 0, 0}, C, 2, 2000);
  EXPECT_TRUE(std::isnan(h[1]));
  EXPECT_DOUBLE_EQ(h[2], 2000);
  EXPECT_DOUBLE_EQ(h[4], 2000 * 110.0 / 105.0);
  for (auto [pos, level] : std::vector<std::pair<std::size_t, double>>{{5, 100.0}, {0, NAN}}) {
    std::vector<double> c = C;
    c[0] = level;
    for (double v : hurdle_values(std::vector<double>{1, 1, 1, 1, 1}, c, pos, 0)) EXPECT_TRUE(std::isnan(v));
  }
}

TEST_F(InflationTest, ChartAnswerStartsAndSeeds) {
  const Months m{{"2023-01", 100}, {"2023-12", 110}};
  const auto x = inputs(365, {{0, 1000}, {100, 500}}, 2000);
  struct Case {
    const char* name;
    std::optional<std::string> start;
    std::string from;
  };
  const std::vector<Case> cases{{"none", std::nullopt, "2023-01-01"},
                                {"unreadable", "soon", "2023-01-01"},
                                {"on the first flow", "2023-01-01", "2023-01-01"},
                                {"three months in", "2023-04-01", "2023-04-01"},
                                {"with a time", "2023-04-01T10:00:00", "2023-04-01"},
                                {"after the last day", "2030-01-01", "2023-12-31"}};
  for (const auto& c : cases) {
    const Json a = chart_answer("USD", m, "static", x.in, x.cal, c.start);
    EXPECT_EQ(a["from"], c.from) << c.name;
    ASSERT_EQ(a["series"].size(), 365u);
    const Json& rows = a["series"];
    if (c.from == "2023-04-01") {
      EXPECT_TRUE(rows[89]["hurdle"].is_null()) << c.name;
      EXPECT_EQ(rows[90]["hurdle"], 2000.0) << c.name;
    } else if (c.from == "2023-01-01") {
      EXPECT_EQ(rows[0]["hurdle"], 1000.0) << c.name;
      EXPECT_EQ(rows[0]["cpi"], 100.0);
    }
  }
  // No inputs: index levels, no hurdle and no "from"; no calendar: no rows.
  const Json a = chart_answer("USD", m, "static", std::nullopt, x.cal, std::nullopt);
  EXPECT_FALSE(a.contains("from"));
  EXPECT_TRUE(a["series"][10]["hurdle"].is_null());
  EXPECT_TRUE(a["series"][10]["cpi"].is_number());
  EXPECT_TRUE(chart_answer("USD", m, "static", x.in, std::nullopt, std::nullopt)["series"].empty());
  // A non-positive value on the start day goes back to the first flow.
  const auto z = inputs(365, {{0, 1000}}, 0);
  EXPECT_EQ(chart_answer("USD", m, "static", z.in, z.cal, "2023-04-01")["from"], "2023-01-01");
}

TEST_F(InflationTest, RealReturnsAndTheAnnualThreshold) {
  // 10 % more prices over the span.
  const Months m{{"2022-12", 100}, {"2024-12", 110}};
  for (auto [n, annual] : std::vector<std::pair<std::size_t, bool>>{{365, false}, {366, true}}) {
    const auto x = inputs(n, {{0, 1000}}, 1210);
    const Months flat{{"2022-12", 100}, {"2023-01", 100}, {"2024-12", 110}};
    const Json perf{{"startDate", "2023-01-01"}, {"years", 1.0}, {"twr", 0.21}, {"twrAnnual", 0.21}, {"irr", 0.21}};
    // Levels: 100 at the start (flat before 2023-01-15), interpolated at the end.
    const Json r = real_answer("USD", flat, "static", perf, x.in, x.cal);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "currency", "index", "startDate", "years", "inflation",
                                              "inflationAnnual", "twr", "twrAnnual", "realTwr", "realTwrAnnual", "irr",
                                              "realIrr", "endDate"}));
    EXPECT_EQ(r["inflationAnnual"].is_null(), !annual) << n;
    EXPECT_EQ(r["realTwrAnnual"].is_null(), !annual) << n;
    EXPECT_EQ(r["realIrr"].is_null(), !annual) << n;
    EXPECT_TRUE(r["realTwr"].is_number());
  }
  (void)m;
  EXPECT_DOUBLE_EQ(*real_rate(0.21, 0.10), 1.21 / 1.10 - 1);
  EXPECT_FALSE(real_rate(std::nullopt, 0.1));
  EXPECT_FALSE(real_rate(0.1, -1.0));
  // Exactly 10 % over a year: "realTwr" 0.1 from "twr" 0.21.
  const auto x = inputs(366, {{0, 1000}});
  const Months ten{{"2022-12", 100}, {"2023-01", 100}, {"2023-12", 110}, {"2024-01", 110}};
  const Json perf{{"startDate", "2023-01-01"}, {"twr", 0.21}, {"irr", nullptr}};
  const Json r = real_answer("USD", ten, "static", perf, x.in, Calendar{x.cal.first, make_day(2024, 1, 15)});
  EXPECT_EQ(r["inflation"], 0.1);
  EXPECT_EQ(r["realTwr"], 0.1);
  EXPECT_TRUE(r["realIrr"].is_null()) << "no nominal money-weighted return, no real one";
  // Without inputs, the nominal values stay and nothing of inflation is given.
  const Json none = real_answer("USD", ten, "static", perf, std::nullopt, x.cal);
  EXPECT_TRUE(none["inflation"].is_null());
  EXPECT_FALSE(none.contains("endDate"));
  EXPECT_EQ(none["twr"], 0.21);
}

}  // namespace
