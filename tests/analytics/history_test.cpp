// The diversification history over a literal published state, and the savings plan's scores.
#include <gtest/gtest.h>

#include <memory>

#include "app/analytics/analytics.hpp"
#include "app/divuruvav/engine.hpp"
#include "app/market/metrics.hpp"
#include "app/series/calendar.hpp"
#include "market/metrics_fixture.hpp"

namespace {

using app::analytics::Json;
using app::divuruvav::Component;
using app::divuruvav::Published;
using app::series::DaySeries;
namespace an = app::analytics;

const app::series::Day D0 = app::series::make_day(2024, 6, 10);

class History : public markettest::MetricsTest {
 protected:
  History() {
    app::market::Hooks h;
    h.get_currency = [this](const std::string& s, bool) -> std::optional<std::string> {
      auto it = ccy.find(s);
      return it == ccy.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    h._fetch_metrics = [](const std::string& s) -> app::market::Shared {
      if (s.starts_with("MANUAL:") || s.starts_with("UNPRICED:")) throw std::logic_error("no lookup for " + s);
      return std::make_shared<const Json>(Json::object());
    };
    hooks = std::make_unique<app::market::HooksScope>(h);
    state.index = app::divuruvav::Calendar{D0, D0 + std::chrono::days{2}};
  }
  ~History() override { hooks.reset(); }
  void seed(const std::string& sym, Json record, const std::string& currency) {
    ccy[sym] = currency;
    std::lock_guard l(app::market::_lock());
    app::market::_info_set_locked(sym, {now(), std::make_shared<const Json>(std::move(record))});
  }
  void hold(const std::string& account, const std::string& sym, std::vector<double> values, const std::string& name = "",
            const std::string& currency = "") {
    auto c = std::make_shared<Component>();
    c->source = account;
    c->symbol = sym;
    c->name = name.empty() ? sym : name;
    c->currency = currency;
    c->value_eur = std::make_shared<const DaySeries>(D0, std::move(values));
    state.components.emplace_back(std::pair{account, sym}, c);
  }
  void cash(std::vector<double> values) { state.cash_eur = std::make_shared<const DaySeries>(D0, std::move(values)); }
  std::vector<double> scores() {
    std::vector<double> out;
    const Json answer = an::diversification_history_data(state);
    for (const Json& r : answer["series"]) out.push_back(r["score"].get<double>());
    return out;
  }

  std::map<std::string, std::string> ccy;
  std::unique_ptr<app::market::HooksScope> hooks;
  Published state;
};

Json stock(const char* sector) {
  return Json{{"quoteType", "EQUITY"}, {"price", 1.0}, {"country", "Germany"}, {"sector", sector}, {"marketCap", 50e9}};
}

TEST_F(History, TwoSectorsCashAndEmptyDays) {
  seed("A", stock("Tech"), "EUR");
  seed("B", stock("Health"), "EUR");
  hold("x", "A", {0, 100, 100});
  hold("x", "B", {0, 100, 100});
  cash({500, 0, 200});
  const Json answer = an::diversification_history_data(state);
  EXPECT_EQ(answer["series"][0].dump(), R"({"date":"2024-06-10","score":0.0})");  // cash alone scores nothing
  EXPECT_EQ(scores(), (std::vector<double>{0.0, 6.0, 16.0}));
  // Nothing held at all.
  Published none;
  EXPECT_EQ(an::diversification_history_data(none).dump(), R"({"series":[]})");
}

TEST_F(History, EveryTargetReachedScoresHundred) {
  const char* sectors[] = {"S1", "S2", "S3", "S4", "S5", "S6"};
  const char* countries[] = {"Germany", "Japan", "Canada", "Germany", "Japan", "Canada"};
  const double caps[] = {300e9, 50e9, 5e9, 300e9, 50e9, 5e9};
  const char* ccys[] = {"EUR", "JPY", "CAD", "EUR", "JPY", "CAD"};
  for (int i = 0; i < 6; ++i) {
    const std::string sym = "S" + std::to_string(i);
    seed(sym, Json{{"quoteType", "EQUITY"}, {"price", 1.0}, {"country", countries[i]}, {"sector", sectors[i]},
                   {"marketCap", caps[i]}},
         ccys[i]);
    hold("x", sym, {100, 100, 100});
  }
  cash({600, 600, 600});
  EXPECT_EQ(scores(), (std::vector<double>{100.0, 100.0, 100.0}));
}

TEST_F(History, ManualUnpricedSharedSymbolsAndNegatives) {
  seed("A", stock("Tech"), "");
  // A in two accounts is one holding; its currency falls back to the first non-empty component's.
  hold("x", "A", {50, 50, -10}, "First", "");
  hold("y", "A", {50, 50, 0}, "Later", "USD");
  hold("x", "MANUAL:1", {100, 0, 0});
  hold("x", "UNPRICED:Z", {0, 100, 0});
  const std::vector<double> s = scores();
  // Day 0: A (Tech, Europe, Large, USD, stocks) and the manual asset (Other assets, "?") half each:
  // every dimension has two equal buckets: 0.3 * 0.2 + 0.25 * 0.5 + 0.2 * 0.5 + 0.15 * 2/3 + 0.1 = 48.5.
  EXPECT_DOUBLE_EQ(s[0], 48.5);
  // Day 1: the unpriced symbol is "Unknown" sector, region and cap and "?" currency, but a share
  // like A in types, so the types term is gone.
  EXPECT_DOUBLE_EQ(s[1], 38.5);
  // Day 2: A's negative account counts as 0, so nothing positive is held.
  EXPECT_DOUBLE_EQ(s[2], 0.0);
}

TEST_F(History, SavingsPlanScores) {
  seed("A", stock("Tech"), "EUR");
  // A fund without look-through: "Global", "Funds (diversified)", "Funds (ETF)", "ETF funds".
  seed("PLAN", Json{{"quoteType", "ETF"}, {"price", 1.0}, {"country", "Japan"}, {"sector", "Health"},
                    {"marketCap", 500e9}, {"shortName", "Plan Co"}},
       "JPY");
  seed("ETF1", Json{{"quoteType", "ETF"}, {"price", 1.0}}, "GBp");
  const Json summary{{"holdings", Json::array({{{"symbol", "A"}, {"name", "A"}, {"valueEur", 10000.0}, {"weight", 1.0}}})},
                     {"cashEur", 0.0}};
  Json res{{"series", Json::array({{{"date", "2024-06-10"}, {"actual", 1.0}},
                                   {{"date", "2024-06-11"}, {"actual", 1.0}, {"projected", 1.0}, {"projectedBase", 1.0}},
                                   {{"date", "2024-06-12"}, {"projected", 20000.0}, {"projectedBase", 10000.0}},
                                   {{"date", "2024-06-13"}, {"projected", 20000.0}, {"projectedBase", 10000.0}},
                                   {{"date", "2024-06-14"}, {"projected", 0.0}, {"projectedBase", 0.0}}})},
           {"dcaByAsset", {{"PLAN", {10000.0, 0.0}}}}};
  const Json hist{{"series", Json::array({{{"date", "2024-06-11"}, {"score", 12.5}}})}};
  an::dca_diversification_with(res, [&] { return hist; }, [&] { return summary; });
  EXPECT_FALSE(res.contains("dcaByAsset"));
  const Json& rows = res["series"];
  EXPECT_FALSE(rows[0].contains("divScore"));  // a past day without a historical score
  EXPECT_EQ(rows[1]["divScore"], 12.5);        // the last past row takes the history's score
  EXPECT_EQ(rows[2]["divScore"], 48.5);        // every label differs: 6 + 12.5 + 10 + 10 + 10
  EXPECT_EQ(rows[3]["divScore"], 0.0);         // a plan value of 0 adds nothing; one holding alone
  EXPECT_EQ(rows[4]["divScore"], 0.0);         // base 0 and a list too short
  // No series: only "dcaByAsset" goes, and nothing is looked up.
  Json bare{{"dcaByAsset", Json::object()}};
  an::dca_diversification_with(bare, [] () -> Json { throw std::logic_error("history"); }, [] () -> Json { throw std::logic_error("summary"); });
  EXPECT_EQ(bare.dump(), "{}");
  // Nothing held today: past rows keep their history, projected rows get none.
  Json res2{{"series", Json::array({{{"date", "2024-06-11"}, {"actual", 1.0}}, {{"date", "2024-06-12"}, {"projected", 5.0}, {"projectedBase", 5.0}}})}};
  an::dca_diversification_with(res2, [&] { return hist; }, [] { return Json{{"holdings", Json::array()}, {"cashEur", 0.0}}; });
  EXPECT_EQ(res2["series"][0]["divScore"], 12.5);
  EXPECT_FALSE(res2["series"][1].contains("divScore"));
  // A failing summary leaves the past scores set and "dcaByAsset" removed.
  Json res3 = Json{{"series", res2["series"]}, {"dcaByAsset", Json::object()}};
  res3["series"][0].erase("divScore");
  EXPECT_THROW(an::dca_diversification_with(res3, [&] { return hist; }, [] () -> Json { throw std::runtime_error("down"); }),
               std::runtime_error);
  EXPECT_EQ(res3["series"][0]["divScore"], 12.5);
  EXPECT_FALSE(res3.contains("dcaByAsset"));
}

}  // namespace
