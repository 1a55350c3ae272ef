// The demo seed as the running service serves it: POST /api/demo/seed with the launch secret, the
// engine cache wired the way start-up wires it, prices from the fake quote service; the owner's
// engine then builds from the four shipped statements, values its holdings and warns of nothing.
#include <gtest/gtest.h>

#include <cmath>

#include "importapi/quoted.hpp"

namespace {

using namespace importapi;
namespace src = app::routers::sources;
using Json = nlohmann::ordered_json;
using qvtest::FakeQuoteService;

class DemoEngine : public QuotedEngine {
 protected:
  void SetUp() override {
    QuotedEngine::SetUp();
    const auto first = app::series::make_day(2020, 1, 6);
    // Rising slowly from each start.
    const std::pair<const char*, std::pair<double, const char*>> charts[] = {
        {"AAPL", {120, "USD"}},     {"MSFT", {220, "USD"}},     {"NVDA", {60, "USD"}},     {"KO", {50, "USD"}},
        {"VOO", {300, "USD"}},      {"JNJ", {150, "USD"}},      {"BRK-B", {220, "USD"}},   {"ASML.AS", {400, "EUR"}},
        {"IWDA.AS", {60, "EUR"}},   {"VWRL.AS", {85, "EUR"}},   {"ULVR.L", {4200, "GBp"}}, {"BTC-EUR", {20000, "EUR"}},
        {"BTC-USD", {24000, "USD"}}, {"ETH-EUR", {1200, "EUR"}}, {"ETH-USD", {1400, "USD"}}, {"EURUSD=X", {1.1, "USD"}},
        {"USDEUR=X", {0.9, "EUR"}}, {"EURGBP=X", {0.86, "GBP"}}, {"GBPEUR=X", {1.16, "EUR"}},
    };
    for (const auto& [symbol, how] : charts) quotes.set_chart(symbol, weekday_closes(first, how.first, how.second, 1.0003));
    const std::pair<const char*, const char*> isins[] = {
        {"NL0010273215", "ASML.AS"}, {"IE00B4L5Y983", "IWDA.AS"}, {"IE00B3RBWM25", "VWRL.AS"}, {"GB00B10RZP78", "ULVR.L"},
        {"US9229083632", "VOO"},     {"US4781601046", "JNJ"},     {"US0846707026", "BRK-B"}};
    for (const auto& [isin, symbol] : isins) listed(isin, symbol, "AMS");
  }
};

TEST_F(DemoEngine, SeedOverHttpBuildsTheOwnersEngine) {
  Served http;
  auto seeded = http.call("POST", "/api/demo/seed");
  ASSERT_EQ(seeded.status, 200) << seeded.body.dump();
  EXPECT_EQ(seeded.body["seeded"], true);

  // The seed installed a new engine over the four demo sources (built on the cache's timer).
  auto slot = app::engines::_slot_engine(*app::session::current_session());
  ASSERT_TRUE(slot);
  std::vector<std::string> labels;
  for (const auto& s : slot->sources()) labels.push_back(s.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"demo_degiro", "demo_revolut", "demo_kraken", "demo_ibkr"}));

  auto engine = app::engines::ensure_built();
  const auto state = engine->state();
  std::map<std::string, double> valued;  // symbol -> last value in EUR
  for (const auto& [key, c] : state->components) {
    if (!c || !c->value_eur) continue;
    const auto v = c->value_eur->values();
    for (auto it = v.rbegin(); it != v.rend(); ++it)
      if (std::isfinite(*it)) {
        if (*it > 0) valued[key.second] = *it;
        break;
      }
  }
  std::string seen;
  for (const auto& [k, v] : valued) seen += k + "=" + std::to_string(v) + " ";
  // Every holding of the four statements is priced and valued: 4 + 4 + 2 crypto + 3.
  EXPECT_EQ(valued.size(), 13u) << seen;
  for (const char* symbol : {"AAPL", "VOO", "BRK-B", "ASML.AS", "ULVR.L", "BTC-USD"})
    EXPECT_TRUE(valued.count(symbol)) << symbol << " in " << seen;
  EXPECT_GT(quotes.count(FakeQuoteService::Surface::history), 0u);
  // The demo statements are consistent with themselves: no warning a clean export would not get
  // (no cash spent before it arrives, no opening balance assumed).
  std::string warned;
  if (state->warnings)
    for (const auto& w : state->warnings->texts()) warned += w + "\n";
  EXPECT_EQ(warned, "");

  // A second seed adds nothing and leaves the engine alone: it was made over exactly these sources.
  EXPECT_EQ(http.call("POST", "/api/demo/seed").body["seeded"], false);
  EXPECT_EQ(app::engines::_slot_engine(*app::session::current_session()), engine);
}

}  // namespace
