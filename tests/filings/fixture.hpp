#pragma once
// The SEC client against the local fake: caches empty, the cache folder a fresh one, the wall
// clock and the local today the test's, and the pacing clock a counter that a sleep advances (no
// test waits for real). Request spacing is off unless a test turns it on.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "app/filings/edgar.hpp"
#include "app/market/foundation.hpp"
#include "app/series/calendar.hpp"
#include "app/series/clock.hpp"
#include "fakes/fake_sec.hpp"
#include "support/test_support.hpp"

namespace filings_test {

inline app::series::Instant at_seconds(double s) {
  return app::series::Instant(std::chrono::microseconds(static_cast<std::int64_t>(s * 1e6)));
}

class SecFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app::market::set_cache_root(dir_.path());
    app::edgar::_clear_state();
    app::edgar::set_clock(&clock_);
    app::edgar::set_pacer({[this] {
                             std::lock_guard g(m_);
                             return mono_;
                           },
                           [this](double s) {
                             std::lock_guard g(m_);
                             sleeps_.push_back(s);
                             mono_ += s;
                           }});
    app::edgar::_set_spacing(0.0);
  }
  void TearDown() override { app::edgar::_clear_state(); }

  void advance(double seconds) {
    wall_ += seconds;
    clock_.set(at_seconds(wall_), today_);
  }
  void set_today(app::series::Day d) {
    today_ = d;
    clock_.set(at_seconds(wall_), today_);
  }

  qvtest::TempDir dir_;
  qvtest::FakeSec sec_;
  double wall_ = 1'715'000'000.0;
  app::series::Day today_ = app::series::make_day(2024, 5, 17);
  app::series::FixedClock clock_{at_seconds(1'715'000'000.0), app::series::make_day(2024, 5, 17)};
  std::mutex m_;
  double mono_ = 5000.0;
  std::vector<double> sleeps_;
};

}  // namespace filings_test
