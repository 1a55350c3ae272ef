// What a record is worth in EUR and in the display currency (its own EUR amount, its currency's
// rate, or the close of the crypto asset it was paid with), and the warnings for records whose
// amount cannot be used.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/market/frame.hpp"
#include "engine_fixture.hpp"

namespace enginetest {
namespace {

using app::divuruvav::Component;
using app::divuruvav::FlowEvent;

const double NaN = std::numeric_limits<double>::quiet_NaN();

TEST_F(EngineTest, AmountsInEurFollowTheFirstRuleThatApplies) {
  symbols["XC:ETH"] = "ETH-USD";
  symbols["XC:BTC"] = "BTC-USD";
  symbols["XC:DOT"] = "DOT-USD";  // listed, but its market history is empty
  chart("ETH-USD", D("2024-06-03"), {3000, 3100, 3200, 3300, 3400, 3500, 3600, 3700, 3800, 3900});
  chart("BTC-USD", D("2024-06-03"), {60000, 61000, 62000, 63000, 64000, 65000, 66000, 67000, 68000, 69000});
  feed.supported = {"kraken"};
  std::vector<Day> days;
  for (Day d = D("2024-05-20"); d <= TODAY; d += std::chrono::days{1}) days.push_back(d);
  feed.set_history("kraken", "DOT", app::series::SparseSeries(days, std::vector<double>(days.size(), 6.0)));
  connect["W"] = {"connector", R"({"exchange": "kraken"})"};

  struct Case {
    std::string name, label;
    const char* day;
    std::optional<double> amount_eur, amount;
    std::optional<std::string> currency;
    Json quote;  // qAsset and qQty
    std::optional<double> want;
  };
  const Json none = Json::object();
  const std::vector<Case> cases{
      {"statement EUR amount of 0 wins", "W", "2024-06-05", 0.0, 500, "USD", none, 0.0},
      {"EUR amount", "W", "2024-06-05", {}, 200, "EUR", none, 200.0},
      {"dollars", "W", "2024-06-05", {}, 250, "USD", none, 200.0},
      {"paid in ETH, no currency", "W", "2024-06-05", {}, 300, "", {{"qAsset", "ETH"}, {"qQty", 2}}, 2 * 3200 / 1.25},
      {"currency without a rate", "W", "2024-06-05", {}, 300, "XYZ", {{"qAsset", "ETH"}, {"qQty", 2}}, std::nullopt},
      {"no quote quantity", "W", "2024-06-05", {}, {}, {}, {{"qAsset", "ETH"}, {"qQty", 0}}, std::nullopt},
      {"before the first close", "W", "2024-06-01", {}, {}, {}, {{"qAsset", "ETH"}, {"qQty", 1}}, std::nullopt},
      {"aliased code, quantity as text", "W", "2024-06-06", {}, {}, {}, {{"qAsset", "XBT"}, {"qQty", "0.5"}}, 0.5 * 63000 / 1.25},
      {"unreadable quantity", "W", "2024-06-06", {}, {}, {}, {{"qAsset", "ETH"}, {"qQty", "half"}}, std::nullopt},
      {"empty market history, connected", "W", "2024-06-05", {}, {}, {}, {{"qAsset", "DOT"}, {"qQty", 10}}, 10 * 6 / 1.25},
      {"empty market history, not connected", "U", "2024-06-05", {}, {}, {}, {{"qAsset", "DOT"}, {"qQty", 10}}, std::nullopt},
      {"nothing to go by", "W", "2024-06-05", {}, {}, {}, none, std::nullopt},
  };
  for (const Case& c : cases) {
    Transaction& t = ledger.add(c.label, c.day, "trade");
    t.broker = "kraken";
    t.instrument_key = "XC:SOL";
    t.name = c.name;
    t.quantity = 1;
    t.amount_eur = c.amount_eur;
    t.amount = c.amount;
    t.currency = c.currency;
    t.raw = c.quote;
  }
  auto svc = services();
  auto history = svc.history;
  svc.history = [history](const std::string& symbol, const std::string& start) {
    return symbol == "DOT-USD" ? app::market::empty_history_frame() : history(symbol, start);
  };
  auto e = Engine::make(sources(), "USD", nullptr, {}, svc);
  e->ensure_built();
  for (const Case& c : cases) {
    const Transaction* t = row(*e, [&](const Transaction& r) { return r.name == c.name; });
    ASSERT_NE(t, nullptr) << c.name;
    auto got = e->_tx_eur(*t);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.name;
    }
    // The display-currency size is the magnitude at the day's rate, unusable where the amount is.
    auto base = e->_tx_base(*t);
    ASSERT_EQ(base.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_DOUBLE_EQ(*base, std::fabs(*c.want) * 1.25) << c.name;
    }
  }
  const Transaction* sale = row(*e, [](const Transaction& r) { return r.name == "dollars"; });
  EXPECT_EQ(e->_tx_eur(*sale), e->_tx_eur(*sale));
}

TEST_F(EngineTest, TradePriceSeriesCarriesTheLastPriceOfADay) {
  ledger.trade("A", "2024-06-08", "XX9", "Own Fund", 1, -10, "EUR", 10).broker = "ibkr";
  ledger.trade("A", "2024-06-08", "XX9", "Own Fund", 1, -11, "EUR", 11).broker = "ibkr";
  ledger.trade("A", "2024-06-11", "XX9", "Own Fund", 1, -12, "EUR", 0.0).broker = "ibkr";
  ledger.trade("A", "2024-06-12", "XX9", "Own Fund", 1, -13, "EUR", 13).broker = "ibkr";
  auto e = engine();
  e->ensure_built();
  const Component& c = *e->state()->components[0].second;
  EXPECT_EQ(std::vector<double>(c.price_native->values().begin(), c.price_native->values().end()),
            (std::vector<double>{11, 11, 11, 11, 11, 13, 13, 13}));  // 06-07 to 06-14
}

TEST_F(EngineTest, RowsWithoutAUsableAmountAreValuedOrLeftOutAndSaidOnce) {
  symbols["GLX"] = "GLX";
  chart("GLX", D("2024-06-03"), std::vector<double>(10, 20.0), "EUR");
  auto add = [&](const char* day, double qty, std::optional<double> amount, const char* name) {
    Transaction& t = ledger.trade("Broker A", day, "GLX", name, qty, 0, "EUR", std::nullopt);
    t.broker = "ibkr";
    t.amount = amount;
    if (!amount) t.amount_eur = NaN;
  };
  add("2024-06-04", 10, -200, "Globex Corp");
  add("2024-06-06", 2, {}, "Globex Corp");        // valued at the day before's unit value
  add("2024-06-07", 0, {}, "Globex Corp");        // nothing to value it by
  add("2024-06-10", 1234567, {}, "");             // the holding's own name
  auto e = engine();
  e->ensure_built();
  auto s = e->state();
  const Component& c = *s->components[0].second;
  const std::string valued =
      " has no usable amount \u2014 valued at the previous day's market price instead, so the returns count it as "
      "money moved at that price. Re-import the account if that is wrong.";
  const std::vector<std::string> want{
      "Broker A: the 2024-06-06 row for 2 Globex Corp" + valued,
      "Broker A: the 2024-06-07 row for Globex Corp has no usable amount, quantity or exchange rate \u2014 left out "
      "of the returns (TWR, IRR) and the P/L contributions, which may be off by what that row moved. Re-import the "
      "account to correct it.",
      "Broker A: the 2024-06-10 row for 1.23457e+06 GLX Inc" + valued,
  };
  EXPECT_EQ(s->warnings->texts(), want);
  ASSERT_EQ(c.flow_events.size(), 3u);
  const std::pair<const char*, double> events[] = {{"2024-06-04", 200.0}, {"2024-06-06", 40.0}, {"2024-06-10", 1234567 * 20.0}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c.flow_events[i].day, D(events[i].first));
    EXPECT_DOUBLE_EQ(c.flow_events[i].amount, events[i].second);
    EXPECT_EQ(c.flow_events[i].kind, "trade");
  }
  EXPECT_DOUBLE_EQ(c.invested_eur, 200.0 + 40.0 + 1234567 * 20.0);
  // Asking again (a view, a currency change) makes the same events and adds no text twice.
  EXPECT_EQ(e->_external_flows(c).size(), 3u);
  EXPECT_EQ(e->_flow_events(c, "USD").size(), 3u);
  EXPECT_EQ(s->warnings->texts(), want);
}

}  // namespace
}  // namespace enginetest
