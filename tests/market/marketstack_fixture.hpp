#pragma once
// The end-of-day feed's client against the fake marketstack API: a key and the live switch set, the
// base URL on the fake, a fixed clock the test can move, a monotonic clock that only sleeps move
// (every pause recorded, none waited), the feed's state fresh, operator alerts and the feed's log
// lines recorded.
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/compat/dates.hpp"
#include "app/market/marketstack.hpp"
#include "fakes/fake_marketstack.hpp"
#include "fakes/ops_alert_recorder.hpp"
#include "market_fixture.hpp"

namespace markettest {

inline constexpr const char* MS_KEY = "ms-sekrit-key-0042";

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard l(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard l(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class MarketstackTest : public MarketTest {
 protected:
  static constexpr const char* VARS[] = {"MARKETSTACK_API_KEY", "QV_MARKETSTACK",      "QV_MARKETSTACK_SHADOW",
                                         "QV_MS_MONTHLY_CAP",   "QV_MS_EXCHANGES",     "QV_MS_SHADOW_BUDGET",
                                         "QV_MARKETSTACK_URL"};

  MarketstackTest() : ms(MS_KEY), sink(std::make_shared<LineSink>()) {
    for (const char* v : VARS) ::unsetenv(v);
    ::setenv("MARKETSTACK_API_KEY", MS_KEY, 1);
    ::setenv("QV_MARKETSTACK", "1", 1);
    ::setenv("QV_MARKETSTACK_URL", ms.base_url().c_str(), 1);
    app::marketstack::_reset_state();
    app::marketstack::set_timing({[this] {
                                    std::lock_guard l(time_lock);
                                    return mono;
                                  },
                                  [this](double s) {
                                    std::lock_guard l(time_lock);
                                    waits.push_back(s);
                                    mono += s;
                                  }});
    app::marketstack::logger()->sinks().push_back(sink);
    at("2024-06-14T12:00:00Z");
  }

  ~MarketstackTest() override {
    auto& sinks = app::marketstack::logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    app::marketstack::set_timing({});
    app::marketstack::_reset_state();
    for (const char* v : VARS) ::unsetenv(v);
  }

  // Moves the wall clock to an ISO instant ("2024-06-14T12:00:00Z").
  void at(const std::string& iso) {
    auto dt = app::compat::dates::parse_iso_datetime(iso);
    ASSERT_TRUE(dt) << iso;
    const auto t = dt->utc();
    clock.set(app::series::Instant{t.time_since_epoch()}, std::chrono::floor<std::chrono::days>(t));
  }
  double now() const { return app::market::now_seconds(); }

  std::filesystem::path meter_file() const { return app::marketstack::_meter_path(); }
  std::string read(const std::filesystem::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::filesystem::path& p, const std::string& text) const {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // A process restart as far as the feed's memory goes.
  void restart() { app::marketstack::_reset_state(); }

  // Time passes without a request: the pacing slot is free again and the recorded pauses start anew.
  void idle() {
    std::lock_guard l(time_lock);
    mono += 1.0;
    waits.clear();
  }

  std::vector<double> recorded_waits() {
    std::lock_guard l(time_lock);
    return waits;
  }

  qvtest::FakeMarketstack ms;
  qvfake::AlertRecorder alerts;
  std::shared_ptr<LineSink> sink;
  std::mutex time_lock;
  double mono = 1000.0;
  std::vector<double> waits;
};

}  // namespace markettest
