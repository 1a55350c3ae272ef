#pragma once
// An in-process stand-in for the crypto exchange price feed the engine reaches through its service
// seam: daily USD closes per (exchange, asset), current spot prices per exchange, scripted failures
// per exchange, and a record of every call. Safe to call from the engine's pricing threads.
//
//   qvtest::FakeExchangeFeed feed;
//   feed.supported = {"kraken"};
//   feed.set_history("kraken", "BTC", series);
//   feed.install(services);
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "app/divuruvav/engine.hpp"

namespace qvtest {

class FakeExchangeFeed {
 public:
  using Quote = app::divuruvav::ExchangeQuote;

  void set_history(const std::string& exchange, const std::string& asset, app::series::SparseSeries closes,
                   bool stale = false);
  void set_spot(const std::string& exchange, std::map<std::string, double> prices);
  // Every later call for the exchange (history and spot) raises std::runtime_error(message).
  void fail(const std::string& exchange, const std::string& message);
  // Only the spot calls of the exchange raise.
  void fail_spot(const std::string& exchange, const std::string& message);

  // Points the seam's exchange members at this feed; the feed must outlive the engine.
  void install(app::divuruvav::Services& s);

  // (exchange, asset, start) of every history call; (exchange, assets) of every spot call.
  std::vector<std::tuple<std::string, std::string, std::string>> history_calls() const;
  std::vector<std::pair<std::string, std::vector<std::string>>> spot_calls() const;

  std::set<std::string> supported;
  std::map<std::string, std::string> labels;  // display labels; the id itself when absent

 private:
  mutable std::mutex m_;
  std::map<std::pair<std::string, std::string>, Quote> quotes_;
  std::map<std::string, std::map<std::string, double>> spot_;
  std::map<std::string, std::string> failures_, spot_failures_;
  std::vector<std::tuple<std::string, std::string, std::string>> history_calls_;
  std::vector<std::pair<std::string, std::vector<std::string>>> spot_calls_;
};

}  // namespace qvtest
