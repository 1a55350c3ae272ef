#pragma once
// An in-process stand-in for the ECB reference-rates source: rate series by currency code, served
// from the asked start day on, with scripted failures and a count of fetches per code.
//
//   auto rates = std::make_shared<qvtest::FakeRatesFetcher>();
//   rates->set_rates("GBP", {{make_day(2024, 6, 10), 0.85}, {make_day(2024, 6, 11), 0.86}});
//   app::market::set_rates_fetcher(rates);
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/market/fx.hpp"

namespace qvtest {

// Always held by a shared_ptr: a fetch function handed out keeps the fake alive.
class FakeRatesFetcher final : public app::market::RatesFetcher,
                               public std::enable_shared_from_this<FakeRatesFetcher> {
 public:
  // Codes the fake calls published; by default every code it has rates for.
  void set_rates(const std::string& code, std::vector<std::pair<app::series::Day, double>> rates);
  // Published but every fetch of the code throws.
  void fail(const std::string& code);
  std::size_t fetches(const std::string& code) const;

  bool available(const std::string& currency) const override;
  app::market::Fetch fetcher(const std::string& currency) const override;

  // A history frame of rates: `close`, `close_unadj`, `close_tr` the rate, `split` 0.0.
  static app::market::Frame frame_of(const std::vector<std::pair<app::series::Day, double>>& rates);

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::vector<std::pair<app::series::Day, double>>> rates_;
  std::set<std::string> failing_;
  mutable std::map<std::string, std::size_t> fetches_;
};

}  // namespace qvtest
