// A build whose quote service never answers: the host's name look-ups hang. The build still ends in
// seconds, values every holding at its own trade prices and says once that market data could not
// be reached; once the host answers again the next build prices from the market.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/net/breaker.hpp"
#include "app/net/client.hpp"
#include "app/net/hooks.hpp"
#include "engine_fixture.hpp"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;

TEST_F(EngineTest, AQuoteHostThatNeverAnswersCostsSecondsAndOneNote) {
  app::net::reset_breakers();
  auto now = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
  auto previous_clock = app::net::set_breaker_clock([now] {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now->load()));
  });
  // Look-ups hang (far past the resolve limit) until the host "comes back".
  auto back = std::make_shared<std::atomic<bool>>(false);
  auto lookups = std::make_shared<std::atomic<int>>(0);
  app::net::ScopedResolver resolver([back, lookups](const std::string&, int) -> std::vector<std::string> {
    ++*lookups;
    for (int i = 0; i < 500 && !*back; ++i) std::this_thread::sleep_for(20ms);
    if (!*back) throw std::runtime_error("no answer");
    return {"127.0.0.1"};
  });
  app::market::QuoteSettings q = app::market::quote_settings();
  q.chart_base_url = q.quote_base_url = "http://quotes.never.test:" + std::to_string(quotes.server().port());
  app::market::set_quote_settings(q);

  constexpr int HOLDINGS = 60;
  for (int i = 0; i < HOLDINGS; ++i) {
    const std::string key = "KEY" + std::to_string(i);
    symbols[key] = "S" + std::to_string(i);
    ledger.trade("A", "2024-06-04", key, "Holding " + std::to_string(i), 2, -40.0 - i, "USD", 20.0 + i / 2.0).broker = "ibkr";
  }
  ledger.trade("A", "2024-06-05", "NOLISTING", "Unlisted Thing", 1, -10, "USD", 10).broker = "ibkr";  // no symbol

  auto e = engine();
  const auto t0 = std::chrono::steady_clock::now();
  e->ensure_built();
  const auto took = std::chrono::steady_clock::now() - t0;
  // Without the breaker each of the 60 histories waits for its look-up: over 15 s on 8 workers.
  EXPECT_LT(took, 8s);
  EXPECT_LE(lookups->load(), 12);

  const auto s = e->state();
  const std::string note(app::market::MARKET_DATA_UNREACHABLE);
  EXPECT_EQ(s->warnings->texts(), std::vector<std::string>{note});
  EXPECT_EQ(e->build_status().value("notice", ""), note);
  ASSERT_EQ(s->components.size(), static_cast<std::size_t>(HOLDINGS + 1));
  for (const auto& [key, c] : s->components) {
    EXPECT_EQ(c->price_source, "trades") << c->symbol;
    EXPECT_GT(c->value_eur->values().back(), 0.0) << c->symbol;
  }

  // The host answers again; 30 s later the next request probes it (the others meanwhile still fail
  // at once) and closes the breaker; the next build prices S0 from the market with no note.
  *back = true;
  *now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(31s).count();
  EXPECT_EQ(app::net::get(q.chart_base_url + "/probe").status, 404);
  chart("S0", D("2024-06-03"), {30, 31, 32, 33, 34, 35, 36, 37, 38, 39});
  app::market::_clear_history_memory();
  auto again = engine();
  again->ensure_built();
  EXPECT_FALSE(app::market::quote_service_unreachable());
  EXPECT_FALSE(again->build_status().contains("notice"));
  const auto* s0 = again->state()->component({"A", "S0"});
  ASSERT_NE(s0, nullptr);
  EXPECT_EQ(s0->price_source, "market");
  for (const auto& w : again->state()->warnings->texts()) EXPECT_EQ(w.find("Market data could not be reached"), std::string::npos) << w;

  app::net::set_breaker_clock(previous_clock);
  app::net::reset_breakers();
}

}  // namespace
