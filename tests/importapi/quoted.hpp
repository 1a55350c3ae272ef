#pragma once
// Import route tests whose owner's engine is built the way start-up wires it: the engine cache
// behind the sources routes, prices, names and exchange rates from the fake quote service.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "app/core/bg.hpp"
#include "app/desktop/desktop.hpp"
#include "app/instruments/instruments.hpp"
#include "app/market/day_bars.hpp"
#include "app/market/foundation.hpp"
#include "app/market/listing.hpp"
#include "app/market/store.hpp"
#include "app/portfolio/engines.hpp"
#include "app/series/calendar.hpp"
#include "fakes/fake_quote_service.hpp"
#include "importapi/served.hpp"

namespace importapi {

// Weekday closes from `first` to today, starting at `start` and each `growth` times the one before
// (rounded to cents); 1.0 keeps them flat at exactly `start`.
inline qvtest::FakeChart weekday_closes(app::series::Day first, double start, const std::string& currency,
                                        double growth = 1.0) {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::vector<double> closes;
  double p = start;
  for (auto d = first; d <= today; d += std::chrono::days{1}) {
    const auto wd = std::chrono::weekday{d}.c_encoding();
    if (wd == 0 || wd == 6) continue;
    closes.push_back(growth == 1.0 ? p : std::round(p * 100) / 100);
    p *= growth;
  }
  auto chart = qvtest::FakeQuoteService::weekdays(first, closes);
  chart.currency = currency;
  return chart;
}

class QuotedEngine : public ImportApi {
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
    app::market::_clear_day_bars();
    app::instruments::_clear_memory();  // no listing remembered from another test
    app::engines::Seams seams;
    seams.prebuild_delay = 0.05;
    adjust(seams);
    app::engines::set_seams(seams);
    src::set_engine_seam(app::desktop::engine_seam());
  }
  void TearDown() override {
    qvtest::eventually([] { return app::engines::_background_threads() == 0 && app::bg::queue_depth() == 0; },
                       std::chrono::seconds{20}, std::chrono::milliseconds{5});
    app::engines::set_seams({});
    ImportApi::TearDown();
  }
  // A test's own changes to the engine cache's seams.
  virtual void adjust(app::engines::Seams&) {}
  // Search answers naming one symbol for an exact query.
  void listed(const std::string& query, const std::string& symbol, const std::string& exchange) {
    quotes.set_search_hits_for(query, nlohmann::json::array({{{"symbol", symbol}, {"shortname", symbol},
                                                              {"exchange", exchange}, {"quoteType", "EQUITY"}}}));
  }

  qvtest::FakeQuoteService quotes;
};

}  // namespace importapi
