// The demo seed as the running service serves it: POST /api/demo/seed with the launch secret, the
// engine cache wired the way start-up wires it, prices from the fake quote service; the owner's
// engine then builds from the four shipped statements, values its holdings and warns of nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "app/core/bg.hpp"
#include "app/desktop/desktop.hpp"
#include "app/portfolio/engines.hpp"
#include "app/instruments/instruments.hpp"
#include "app/market/foundation.hpp"
#include "app/market/store.hpp"
#include "app/market/listing.hpp"
#include "app/series/calendar.hpp"
#include "fakes/fake_quote_service.hpp"
#include "importapi/served.hpp"

namespace {

using namespace importapi;
namespace src = app::routers::sources;
using Json = nlohmann::ordered_json;
using qvtest::FakeQuoteService;

// Weekday closes from 2020 to today, rising slowly from `start`.
qvtest::FakeChart rising(double start, const std::string& currency) {
  const auto first = app::series::make_day(2020, 1, 6);
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::vector<double> closes;
  double p = start;
  for (auto d = first; d <= today; d += std::chrono::days{1}) {
    const auto wd = std::chrono::weekday{d}.c_encoding();
    if (wd == 0 || wd == 6) continue;
    closes.push_back(std::round(p * 100) / 100);
    p *= 1.0003;
  }
  auto chart = FakeQuoteService::weekdays(first, closes);
  chart.currency = currency;
  return chart;
}

class DemoEngine : public ImportApi {
 protected:
  void SetUp() override {
    ImportApi::SetUp();
    app::market::set_cache_root(dir.path() / "market");
    app::market::QuoteSettings s;
    s.chart_base_url = quotes.base_url();
    s.quote_base_url = quotes.base_url();
    app::market::set_quote_settings(s);
    app::market::_clear_history_memory();
    app::market::_clear_listing_caches();
    const std::pair<const char*, std::pair<double, const char*>> charts[] = {
        {"AAPL", {120, "USD"}},     {"MSFT", {220, "USD"}},     {"NVDA", {60, "USD"}},     {"KO", {50, "USD"}},
        {"VOO", {300, "USD"}},      {"JNJ", {150, "USD"}},      {"BRK-B", {220, "USD"}},   {"ASML.AS", {400, "EUR"}},
        {"IWDA.AS", {60, "EUR"}},   {"VWRL.AS", {85, "EUR"}},   {"ULVR.L", {4200, "GBp"}}, {"BTC-EUR", {20000, "EUR"}},
        {"BTC-USD", {24000, "USD"}}, {"ETH-EUR", {1200, "EUR"}}, {"ETH-USD", {1400, "USD"}}, {"EURUSD=X", {1.1, "USD"}},
        {"USDEUR=X", {0.9, "EUR"}}, {"EURGBP=X", {0.86, "GBP"}}, {"GBPEUR=X", {1.16, "EUR"}},
    };
    for (const auto& [symbol, how] : charts) quotes.set_chart(symbol, rising(how.first, how.second));
    const std::pair<const char*, const char*> isins[] = {
        {"NL0010273215", "ASML.AS"}, {"IE00B4L5Y983", "IWDA.AS"}, {"IE00B3RBWM25", "VWRL.AS"}, {"GB00B10RZP78", "ULVR.L"},
        {"US9229083632", "VOO"},     {"US4781601046", "JNJ"},     {"US0846707026", "BRK-B"}};
    for (const auto& [isin, symbol] : isins)
      quotes.set_search_hits_for(isin, nlohmann::json::array({{{"symbol", symbol}, {"shortname", symbol},
                                                               {"exchange", "AMS"}, {"quoteType", "EQUITY"}}}));
    app::engines::Seams seams;
    seams.prebuild_delay = 0.05;
    app::engines::set_seams(seams);
    src::set_engine_seam(app::desktop::engine_seam());
  }
  void TearDown() override {
    qvtest::eventually([] { return app::engines::_background_threads() == 0 && app::bg::queue_depth() == 0; },
                       std::chrono::seconds{20}, std::chrono::milliseconds{5});
    app::engines::set_seams({});
    ImportApi::TearDown();
  }
  FakeQuoteService quotes;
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
