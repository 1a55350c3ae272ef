#pragma once
// One fixture for the market data tests: a fresh cache folder, a fixed clock, the fake quote
// service as the configured base URL, empty memory caches, and a wait for background refreshes
// before anything the jobs use is torn down.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/core/bg.hpp"
#include "app/core/logging.hpp"
#include "app/market/entry_file.hpp"
#include "app/market/foundation.hpp"
#include "app/market/history.hpp"
#include "app/market/listing.hpp"
#include "app/market/store.hpp"
#include "app/series/clock.hpp"
#include "fakes/fake_quote_service.hpp"
#include "support/test_support.hpp"

namespace markettest {

using app::series::Day;
using app::series::make_day;
using Surface = qvtest::FakeQuoteService::Surface;

// Friday 2024-06-14, 12:00 UTC.
inline const Day TODAY = make_day(2024, 6, 14);
inline app::series::Instant noon(Day d) {
  return app::series::Instant{std::chrono::duration_cast<std::chrono::microseconds>(
      d.time_since_epoch() + std::chrono::hours{12})};
}

using qvtest::eventually;

inline bool refreshing(const std::string& symbol) {
  std::lock_guard l(app::market::_lock());
  return app::market::_hist_refreshing_contains_locked(symbol);
}

class MarketTest : public ::testing::Test {
 protected:
  MarketTest() : clock(noon(TODAY), TODAY) {
    app::market::set_cache_root(dir.path());
    app::market::set_clock(&clock);
    app::market::QuoteSettings s;
    s.chart_base_url = quotes.base_url();
    s.quote_base_url = quotes.base_url();
    s.timeout = std::chrono::milliseconds{5'000};
    app::market::set_quote_settings(s);
    app::market::_clear_history_memory();
    app::market::_clear_listing_caches();
  }

  ~MarketTest() override {
    // Background refreshes read the clock and the fake: let them end first.
    eventually([] { return app::bg::queue_depth() == 0; });
    eventually([] {
      std::lock_guard l(app::market::_lock());
      return app::market::_hist_refreshing_size_locked() == 0;
    });
    app::market::_clear_history_memory();
    app::market::set_clock(nullptr);
  }

  void advance_seconds(double s) {
    auto now = clock.now() + std::chrono::microseconds{static_cast<long long>(s * 1e6)};
    clock.set(now, std::chrono::floor<std::chrono::days>(now));
  }

  std::size_t history_requests(const std::string& symbol = "") const {
    return quotes.count(Surface::history, symbol);
  }

  qvtest::TempDir dir;
  app::series::FixedClock clock;
  qvtest::FakeQuoteService quotes;
};

}  // namespace markettest
