// Symbol rules, listing currency and names, split events and near_split over mixed lists, the
// suspect test, and the change summaries and sparklines.
#include <cmath>

#include "app/market/splits.hpp"
#include "app/market/summaries.hpp"
#include "app/market/symbols.hpp"
#include "market_fixture.hpp"

namespace markettest {
namespace {

using namespace app::market;
using app::series::DatedTable;
using nlohmann::ordered_json;

TEST(MarketSymbols, MarketSymbolCleansOrRefuses) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {" aapl ", "AAPL"}, {"brk-b", "BRK-B"}, {"^gspc", "^GSPC"}, {"eurusd=x", "EURUSD=X"}, {"M&M.NS", "M&M.NS"},
      {std::string(40, 'A'), std::string(40, 'A')}, {std::string(41, 'A'), std::nullopt}, {"", std::nullopt},
      {"MANUAL:7", std::nullopt}, {"manual:7", std::nullopt}, {"XPX:BINANCE:BTC", std::nullopt},
      {"A..B", std::nullopt}, {"BRK B", std::nullopt}, {".AAPL", std::nullopt}, {"-X", std::nullopt},
      {"A/B", std::nullopt}, {"\xc3\xa9t\xc3\xa9", std::nullopt}, {"AB\x01", std::nullopt}};
  for (const auto& [in, want] : cases) EXPECT_EQ(market_symbol(in), want) << in;
  for (std::string u : {"", "UNPRICED:ABC", "MANUAL:12", "XPX:KRAKEN:DOT", "ECB:USD"}) EXPECT_TRUE(_unfetchable(u)) << u;
  for (std::string f : {"AAPL", "manual:12", " MANUAL:12"}) EXPECT_FALSE(_unfetchable(f)) << f;
  EXPECT_TRUE(_unfetchable(std::string(65, 'A')));
  EXPECT_TRUE(_unfetchable("AA\tPL"));
}

Frame closes(std::vector<std::pair<Day, double>> rows, std::vector<double> split = {}) {
  std::vector<Day> days;
  std::vector<double> c;
  for (auto [d, v] : rows) {
    days.push_back(d);
    c.push_back(v);
  }
  if (split.empty()) split.assign(c.size(), 0.0);
  return app::series::publish(
      DatedTable(days, {{COL_CLOSE, c}, {COL_CLOSE_UNADJ, c}, {COL_CLOSE_TR, c}, {COL_SPLIT, split}}));
}

TEST(MarketHistorySuspect, SeamTest) {
  const Day d0 = make_day(2024, 1, 1);
  auto days = [&](std::vector<double> c) {
    std::vector<std::pair<Day, double>> rows;
    for (std::size_t i = 0; i < c.size(); ++i) rows.push_back({d0 + std::chrono::days{static_cast<long>(i)}, c[i]});
    return rows;
  };
  struct Case {
    const char* name;
    Frame f;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {"nothing", nullptr, std::nullopt},
      {"empty", empty_history_frame(), std::nullopt},
      {"zero close", closes(days({1, 0, 2})), "non_positive_close"},
      {"four-for-one not adjusted", closes(days({400, 101}), {0, 4}), "split_regime"},
      {"four-for-one adjusted", closes(days({100, 101}), {0, 4}), std::nullopt},
      {"1.2 barely moving", closes(days({100, 100}), {0, 1.2}), "split_regime"},
      {"ratio exactly one", closes(days({100, 100}), {0, 1.0}), std::nullopt},
      {"split on the first day", closes(days({100, 25}), {4, 0}), std::nullopt},
      {"segments end at the next split", closes(days({100, 100, 25}), {0, 4, 4}), "split_regime"},
  };
  for (const auto& c : cases) EXPECT_EQ(history_suspect(c.f.get()), c.want) << c.name;
}

TEST(MarketSplits, EventsAndNearSplitOverMixedLists) {
  std::vector<Day> d{make_day(2024, 1, 2), make_day(2024, 1, 3), make_day(2024, 1, 4)};
  auto f = app::series::publish(DatedTable(d, {{COL_CLOSE, {1, 2, 3}},
                                               {COL_CLOSE_UNADJ, {123.456789, NAN, 3}},
                                               {COL_SPLIT, {2, 3, NAN}}}));
  auto ev = split_events(f.get());
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_FALSE(ev[0].priceBefore);  // a split on the first day
  EXPECT_EQ(ev[0].priceAfter, 123.4568);
  EXPECT_EQ(ev[1].priceBefore, 123.4568);
  EXPECT_EQ(ev[1].priceAfter, 3);  // its own close is missing: the next day's
  EXPECT_TRUE(split_events(empty_history_frame().get()).empty());

  auto list = ordered_json::parse(R"([{"ratio": 2}, "not a day", ["2024-03-01", 2.0], {"date": "2024-01-10"}])");
  EXPECT_TRUE(near_split(list, "2024-01-17"));
  EXPECT_FALSE(near_split(list, "2024-01-18T23:00:00"));
  EXPECT_TRUE(near_split(list, "2024-03-08 10:00"));
  EXPECT_FALSE(near_split(ordered_json(), "2024-01-10"));
  EXPECT_FALSE(near_split(ordered_json::array(), "2024-01-10"));
  EXPECT_THROW(near_split(list, "soon"), std::invalid_argument);
}

class ListingTest : public MarketTest {};

TEST_F(ListingTest, CurrencyIsAskedOnceAndMissesForFifteenMinutes) {
  quotes.set_chart("AZN.L", qvtest::FakeQuoteService::weekdays(make_day(2024, 6, 3), {1, 2}));
  quotes.set_quote_currency("AZN.L", "GBp");
  EXPECT_EQ(get_currency("AZN.L"), "GBp");
  EXPECT_EQ(get_currency("AZN.L"), "GBp");
  EXPECT_EQ(quotes.count(Surface::quote), 1u);
  EXPECT_EQ(get_currency("AZN.L", true), "GBp");
  EXPECT_EQ(quotes.count(Surface::quote), 2u);

  // A miss is believed for 900 seconds.
  EXPECT_EQ(get_currency("NONE"), std::nullopt);
  EXPECT_EQ(quote_currency("NONE", "EUR"), "EUR");
  EXPECT_EQ(quote_currency("NONE", ""), std::nullopt);
  EXPECT_EQ(quotes.count(Surface::quote, "NONE"), 1u);
  advance_seconds(_MISS_TTL);
  get_currency("NONE");
  EXPECT_EQ(quotes.count(Surface::quote, "NONE"), 2u);

  // Quick information failing: the chart metadata answers, two requests counted.
  const double before = YF_REQUESTS().value({"currency"});
  quotes.script(Surface::quote, "AZN.L", qvtest::Reply::text("no", 500));
  EXPECT_EQ(get_currency("AZN.L", true), "USD");
  EXPECT_EQ(YF_REQUESTS().value({"currency"}), before + 2);

  EXPECT_EQ(get_currency("MANUAL:1"), std::nullopt);
  EXPECT_TRUE(_history_meta("ECB:USD").empty());
  EXPECT_FALSE(validate_symbol("UNPRICED:X"));
  EXPECT_EQ(quotes.count(Surface::quote, "MANUAL:1") + quotes.count(Surface::meta, "ECB:USD"), 0u);
}

TEST_F(ListingTest, NamesAndValidation) {
  auto c = qvtest::FakeQuoteService::weekdays(make_day(2024, 6, 3), {1, 2});
  c.long_name = "Long Name plc";
  quotes.set_chart("LONG", c);
  c.short_name = "Short";
  quotes.set_chart("SHORT", c);
  EXPECT_EQ(get_shortname("SHORT"), "Short");
  EXPECT_EQ(get_shortname("LONG"), "Long Name plc");
  EXPECT_EQ(get_shortname("UNKNOWN"), std::nullopt);
  EXPECT_EQ(get_shortname("SHORT"), "Short");
  EXPECT_EQ(quotes.count(Surface::meta, "SHORT"), 1u);

  EXPECT_TRUE(validate_symbol("SHORT"));
  EXPECT_NE(quotes.server().last_request().query.find("period1=1715731200"), std::string::npos);  // 2024-05-15
  quotes.set_chart("OLD", qvtest::FakeQuoteService::weekdays(make_day(2023, 1, 2), {1, 2}));
  EXPECT_FALSE(validate_symbol("OLD"));
}

class SummariesTest : public MarketTest {
 protected:
  // One close per calendar day from `first` through today.
  void daily(const std::string& symbol, Day first, const std::function<double(int)>& value) {
    qvtest::FakeChart c;
    int i = 0;
    for (Day d = first; d <= TODAY; d += std::chrono::days{1}, ++i)
      c.bars.push_back({qvtest::FakeQuoteService::at_utc(d, 20, 30), value(i), std::nullopt});
    quotes.set_chart(symbol, c);
  }
};

TEST_F(SummariesTest, PeriodChanges) {
  // 100 rising by 1 a day from 2024-01-14; 2024-06-07 is day 145, 2024-05-15 day 122, 2024-02-13 day 30.
  daily("UP", make_day(2024, 1, 14), [](int i) { return 100.0 + i; });
  auto ch = get_period_changes("UP");
  EXPECT_EQ(ch.dump(), R"({"change1w":0.0286,"change1m":0.1351,"change4m":0.9385})");
  // Five days of history: three keys, all null.
  daily("NEW", make_day(2024, 6, 10), [](int i) { return 10.0; });
  EXPECT_EQ(get_period_changes("NEW").dump(), R"({"change1w":null,"change1m":null,"change4m":null})");
  EXPECT_EQ(get_period_changes("MANUAL:7"), ordered_json::object());
  EXPECT_EQ(get_period_changes("UNLISTED"), ordered_json::object());
}

TEST_F(SummariesTest, SparklineThinsAndKeepsTheLastClose) {
  struct Case {
    int closes;
    std::size_t points;
  };
  for (auto [n, points] : {Case{79, 79}, Case{80, 41}, Case{85, 43}}) {
    const std::string sym = "S" + std::to_string(n);
    daily(sym, TODAY - std::chrono::days{n - 1}, [n](int i) { return i == n / 2 + 1 ? 999.0 : 100.0 + i; });
    auto sp = get_price_sparkline(sym, 4, 40);
    ASSERT_TRUE(sp) << n;
    EXPECT_EQ((*sp)["points"].size(), points) << n;
    EXPECT_EQ((*sp)["points"].back(), 100.0 + n - 1);
    EXPECT_EQ((*sp)["max"], 999.0);  // a spike between the points still counts
    EXPECT_EQ((*sp)["months"], 4);
  }
  daily("TEN", TODAY - std::chrono::days{1}, [](int i) { return i ? 110.0 : 100.0; });
  EXPECT_EQ((*get_price_sparkline("TEN", 2))["changePct"], 0.1);
  EXPECT_FALSE(get_price_sparkline("MANUAL:7"));
}

TEST_F(SummariesTest, WeeklyChangesByFridayWeeks) {
  // Weekdays only, closes rising by one per week.
  qvtest::FakeChart c;
  const Day first = make_day(2024, 1, 29);  // a Monday; 20 weeks through 2024-06-14
  for (Day d = first; d <= TODAY; d += std::chrono::days{1}) {
    if (!app::series::is_business_day(d)) continue;
    if (d == make_day(2024, 6, 7)) continue;  // that Friday a holiday: the Thursday closes the week
    c.bars.push_back({qvtest::FakeQuoteService::at_utc(d, 20, 30), 100.0 + (d - first).count() / 7, std::nullopt});
  }
  quotes.set_chart("WK", c);
  auto w = get_weekly_price_changes("WK", 16);
  ASSERT_EQ(w.size(), 16u);
  EXPECT_EQ(w.back().dump(), R"({"week":"14 Jun","change":0.0085,"price":119.0})");
  EXPECT_EQ(w[w.size() - 2]["week"], "07 Jun");
  EXPECT_EQ(get_weekly_price_changes("MANUAL:7"), ordered_json::array());
}

}  // namespace
}  // namespace markettest
