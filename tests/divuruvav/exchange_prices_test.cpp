// Holdings priced from a crypto exchange's own closes through the exchange price feed (the fake
// feed stands in for it): the daily series of a build, and the spot prices of a quote refresh.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>

#include "app/core/logging.hpp"
#include "engine_fixture.hpp"

namespace enginetest {
namespace {

using app::divuruvav::Component;
using app::divuruvav::ComponentKey;
using app::series::SparseSeries;

std::vector<double> values(const app::series::SharedDaySeries& s) { return {s->values().begin(), s->values().end()}; }
double last(const app::series::SharedDaySeries& s) { return (*s)[s->size() - 1]; }

SparseSeries closes(std::vector<std::pair<const char*, double>> points) {
  std::vector<Day> days;
  std::vector<double> v;
  for (auto [d, x] : points) {
    days.push_back(D(d));
    v.push_back(x);
  }
  return SparseSeries(std::move(days), std::move(v));
}

SparseSeries flat(const char* from, double x) {
  std::vector<Day> days;
  for (Day d = D(from); d <= TODAY; d += std::chrono::days{1}) days.push_back(d);
  return SparseSeries(days, std::vector<double>(days.size(), x));
}

class ExchangeTest : public EngineTest {
 protected:
  ExchangeTest() {
    feed.supported = {"kraken", "binance"};
    feed.labels = {{"kraken", "Kraken"}};
    connect["K"] = {"connector", R"({"exchange": "kraken"})"};
    connect["B"] = {"connector", R"({"exchange": "binance"})"};
  }
  Transaction& coin(const std::string& label, const std::string& code, double qty, std::optional<double> price,
                    const char* day = "2024-06-04") {
    Transaction& t = ledger.trade(label, day, "XC:" + code, code, qty, -qty * price.value_or(1.0), "USD", price);
    t.broker = label == "B" ? "binance" : "kraken";
    return t;
  }
};

TEST_F(ExchangeTest, ExchangeClosesMakeTheSeriesAndMarketClosesReachBackOnlyForUsdSymbols) {
  // The exchange lists the coin from 2024-06-06 at twice the market's level; Sunday 06-09 has no close.
  feed.set_history("kraken", "BTC",
                   closes({{"2024-06-06", 206}, {"2024-06-07", 210}, {"2024-06-08", 212}, {"2024-06-10", 214},
                           {"2024-06-11", 216}, {"2024-06-12", 218}, {"2024-06-13", 220}, {"2024-06-14", 222}}));
  for (const char* sym : {"BTC-USD", "BTC-EUR"})
    chart(sym, D("2024-06-03"), {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
  const std::vector<double> tail{206, 210, 212, 212, 214, 216, 218, 220, 222};
  struct Case {
    std::string symbol;
    std::optional<double> price;
    std::vector<double> head;  // 2024-06-03 to 06-05
  };
  for (const Case& c : {Case{"BTC-USD", 150.0, {200, 202, 204}}, Case{"BTC-EUR", 150.0, {150, 150, 150}},
                        Case{"BTC-EUR", std::nullopt, {206, 206, 206}}}) {
    SCOPED_TRACE(c.symbol + (c.price ? " traded at a price" : " without a price"));
    ledger.rows.clear();
    symbols["XC:BTC"] = c.symbol;
    coin("K", "BTC", 0.5, c.price);
    auto e = engine();
    e->ensure_built();
    ASSERT_EQ(e->state()->components.size(), 1u);
    const Component& b = *e->state()->components[0].second;
    std::vector<double> want = c.head;
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(values(b.price_native), want);
    EXPECT_EQ(b.price_source, "exchange");
    EXPECT_EQ(b.price_exchange, "kraken");
    EXPECT_EQ(b.price_asset, "BTC");
    EXPECT_EQ(b.currency, "USD");
    EXPECT_FALSE(b.estimated);
    EXPECT_EQ(b.price_asof, TODAY);
    EXPECT_EQ(b.price_obs_days->size(), c.symbol == "BTC-USD" ? 11u : 8u);
    EXPECT_DOUBLE_EQ(last(b.value_eur_true), 0.5 * 222 / 1.25);
    EXPECT_TRUE(e->state()->warnings->texts().empty());
  }
  ASSERT_FALSE(feed.history_calls().empty());
  EXPECT_EQ(std::get<2>(feed.history_calls()[0]), "2024-05-25");  // the build's first history day
}

TEST_F(ExchangeTest, StaleListingPricesOnlyWhatNothingElsePrices) {
  symbols["XC:LUNA"] = "LUNA-USD";  // no market history
  symbols["XC:BTC"] = "BTC-USD";
  chart("BTC-USD", D("2024-06-03"), std::vector<double>(10, 100.0));
  feed.set_history("kraken", "LUNA", closes({{"2024-06-05", 0.5}, {"2024-06-07", 0.4}}), true);
  feed.set_history("kraken", "BTC", closes({{"2024-06-05", 90.0}}), true);
  coin("K", "LUNA", 1000, std::nullopt);
  coin("K", "BTC", 1, 100.0);
  auto e = engine();
  e->ensure_built();
  auto s = e->state();
  const Component& luna = *s->component({"K", "LUNA-USD"});
  EXPECT_EQ(luna.price_source, "exchange");
  EXPECT_EQ(values(luna.price_native), (std::vector<double>{0.5, 0.5, 0.5, 0.5, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4}));
  EXPECT_EQ(luna.price_asof, D("2024-06-07"));
  EXPECT_EQ(s->component({"K", "BTC-USD"})->price_source, "market");  // the market wins over a stale listing
  EXPECT_EQ(s->warnings->texts(),
            std::vector<std::string>{"Kraken no longer lists LUNA and nothing else prices it \u2014 valued at the last "
                                     "price it traded for there (2024-06-07)."});
}

TEST_F(ExchangeTest, FeedFailureFallsBackToMarketThenTradePricesAndOnlyConnectedCoinsAsk) {
  symbols["XC:BTC"] = "BTC-USD";
  symbols["XC:LUNA"] = "LUNA-USD";
  chart("BTC-USD", D("2024-06-03"), std::vector<double>(10, 100.0));
  feed.fail("kraken", "feed down");
  coin("K", "BTC", 1, 95.0);
  coin("K", "LUNA", 10, 0.7);
  // Not asked: a coin of an account without a connection, and a connected row without an asset code.
  ledger.trade("R", "2024-06-04", "XC:BTC", "BTC", 1, -95, "USD", 95).broker = "kraken";
  coin("K", "", 1, 1.0);
  auto logs = app::logging::capture();
  auto e = engine();
  e->ensure_built();
  auto s = e->state();
  EXPECT_EQ(s->component({"K", "BTC-USD"})->price_source, "market");
  EXPECT_DOUBLE_EQ(last(s->component({"K", "BTC-USD"})->price_native), 100.0);
  const Component* luna = s->component({"K", "LUNA-USD"});
  EXPECT_EQ(luna->price_source, "trades");
  EXPECT_TRUE(luna->estimated);
  EXPECT_DOUBLE_EQ(last(luna->price_native), 0.7);
  auto calls = feed.history_calls();
  std::set<std::string> asked;
  for (const auto& [ex, asset, start] : calls) asked.insert(ex + ":" + asset);
  EXPECT_EQ(asked, (std::set<std::string>{"kraken:BTC", "kraken:LUNA"}));
  EXPECT_EQ(calls.size(), 2u);
  std::string text = logs->text();
  for (const char* line : {"INFO app.divuruvav: [build] kraken:BTC price unavailable (RuntimeError: feed down)\n",
                           "INFO app.divuruvav: [build] kraken:LUNA price unavailable (RuntimeError: feed down)\n"}) {
    auto at = text.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << line;
  }
}

TEST_F(ExchangeTest, QuoteRefreshTakesExchangeSpotPricesAtTheDaysUsdRate) {
  feed.set_history("kraken", "BTC", flat("2024-06-03", 150));
  feed.set_history("kraken", "SOL", flat("2024-06-03", 20));
  feed.set_history("binance", "ETH", flat("2024-06-03", 3000));
  feed.set_spot("kraken", {{"BTC", 200}});  // SOL is not in the answer
  feed.fail_spot("binance", "rate limited");
  for (const char* c : {"BTC", "SOL", "ETH"}) symbols[std::string("XC:") + c] = std::string(c) + "-USD";
  coin("K", "BTC", 10, 150.0);
  coin("K", "SOL", 5, 20.0);
  coin("B", "ETH", 2, 3000.0);

  using Answer = std::map<std::string, SparseSeries>;
  struct Case {
    std::string base;
    Answer answer;
    bool usd_history;                   // the FX history still knows the dollar
    std::vector<std::string> batch;
    std::optional<std::array<double, 2>> btc;  // value_eur_true, value_eur of the last day; none: unchanged
  };
  const Case cases[] = {
      {"CHF", Answer{{"EURUSD=X", closes({{"2024-06-14", 1.6}})}, {"EURCHF=X", closes({{"2024-06-14", 0.9}})}}, true,
       {"EURCHF=X", "EURUSD=X"}, std::array<double, 2>{1250, 1125}},
      // No dollar pair in the answer: the dollar's last rate from the FX history.
      {"EUR", Answer{}, true, {"EURUSD=X"}, std::array<double, 2>{1600, 1600}},
      // Neither: nothing exchange-priced is re-priced.
      {"EUR", Answer{}, false, {"EURUSD=X"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + (c.usd_history ? "" : " without dollar rates"));
    bool usd_gone = false;
    std::vector<std::string> asked;
    auto svc = services();
    auto fx_series = svc.fx_series;
    svc.fx_series = [&, fx_series](const std::string& ccy) {
      if (ccy == "USD" && usd_gone) throw std::runtime_error("No FX data for EURUSD");
      return fx_series(ccy);
    };
    svc.quote_batch = [&](const std::vector<std::string>& syms) {
      asked = syms;
      return c.answer;
    };
    auto e = Engine::make(sources(), c.base, nullptr, {}, svc);
    e->ensure_built();
    auto built = e->state();
    usd_gone = !c.usd_history;
    auto logs = app::logging::capture();
    EXPECT_TRUE(e->refresh_quotes());
    EXPECT_EQ(asked, c.batch);
    auto s = e->state();
    const Component& btc = *s->component({"K", "BTC-USD"});
    const Component& was = *built->component({"K", "BTC-USD"});
    if (c.btc) {
      EXPECT_DOUBLE_EQ(last(btc.price_native), 200.0);
      EXPECT_DOUBLE_EQ(last(btc.price_adj), 200.0);
      EXPECT_DOUBLE_EQ(last(btc.value_eur_true), (*c.btc)[0]);
      EXPECT_DOUBLE_EQ(last(btc.value_eur), (*c.btc)[1]);
    } else {
      EXPECT_EQ(values(btc.price_native), values(was.price_native));
      EXPECT_EQ(values(btc.value_eur), values(was.value_eur));
    }
    EXPECT_DOUBLE_EQ(last(was.price_native), 150.0);  // the built snapshot keeps its prices
    for (const ComponentKey& kept : {ComponentKey{"K", "SOL-USD"}, ComponentKey{"B", "ETH-USD"}}) {
      EXPECT_EQ(values(s->component(kept)->price_native), values(built->component(kept)->price_native)) << kept.second;
      EXPECT_EQ(values(s->component(kept)->value_eur), values(built->component(kept)->value_eur)) << kept.second;
    }
    std::string text = logs->text();
    EXPECT_NE(text.find("INFO app.divuruvav: [quotes] binance spot unavailable (RuntimeError: rate limited)\n"),
              std::string::npos)
        << text;
  }
  // One spot call per exchange, for all of its assets, in the order of the holdings.
  auto spot = feed.spot_calls();
  ASSERT_GE(spot.size(), 2u);
  EXPECT_EQ(spot[0], (std::pair<std::string, std::vector<std::string>>{"binance", {"ETH"}}));
  EXPECT_EQ(spot[1], (std::pair<std::string, std::vector<std::string>>{"kraken", {"BTC", "SOL"}}));
}

}  // namespace
}  // namespace enginetest
