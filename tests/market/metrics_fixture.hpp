#pragma once
// The market fixture with the metrics share's state emptied before and after each test, a queue
// that records the jobs it is handed (and can refuse them) instead of running them, and helpers
// that write the quote service's wrapped values.
#include <mutex>
#include <string>
#include <vector>

#include "app/market/calendar.hpp"
#include "app/market/earnings.hpp"
#include "app/market/metrics.hpp"
#include "app/market/news.hpp"
#include "app/market/prepost.hpp"
#include "app/market/quote_service.hpp"
#include "market_fixture.hpp"

namespace markettest {

using nlohmann::json;
using nlohmann::ordered_json;

inline json wrap(double v) { return json{{"raw", v}, {"fmt", std::to_string(v)}}; }

class MetricsTest : public MarketTest {
 protected:
  MetricsTest() {
    reset();
    app::market::set_submit([this](app::bg::Job job) {
      std::lock_guard l(jobs_lock);
      if (refuse) return false;
      jobs.push_back(std::move(job));
      return true;
    });
  }
  ~MetricsTest() override {
    app::market::set_submit({});
    app::market::set_usd_rate({});
    app::market::set_harvest({});
    app::market::set_news_pool({});
    reset();
  }
  static void reset() {
    app::market::_clear_metrics_state();
    app::market::_clear_prepost();
    app::market::_clear_calendar();
    app::market::_clear_earnings();
    app::market::_clear_news();
  }
  std::vector<std::string> job_names() {
    std::lock_guard l(jobs_lock);
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.name);
    return out;
  }
  void run_jobs() {
    std::vector<app::bg::Job> todo;
    {
      std::lock_guard l(jobs_lock);
      todo.swap(jobs);
    }
    for (auto& j : todo) j.run();
  }
  double now() const { return app::market::now_seconds(); }
  double metrics_requests(const std::string& surface) const {
    return app::market::YF_REQUESTS().value({surface});
  }

  std::mutex jobs_lock;
  std::vector<app::bg::Job> jobs;
  bool refuse = false;
};

}  // namespace markettest
