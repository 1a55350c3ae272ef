#pragma once
// An in-process stand-in for the end-of-day price feed's client: a settable mode, symbol mapping
// and coverage, end-of-day rows and intraday answers per feed symbol (refusals and outages
// scripted), and a record of every request, deviation report and background comparison.
//
//   auto feed = std::make_shared<qvtest::FakeEodFeed>();
//   feed->set_mode("live");
//   feed->set_eod("AAPL", {{make_day(2024, 6, 10), 190.0}, ...});
//   app::market::set_eod_feed(feed);
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/market/eod_feed.hpp"

namespace qvtest {

struct FakeEodRow {
  app::series::Day day;
  double close = 0.0;
  double split_factor = 1.0;
  double dividend = 0.0;
};

class FakeEodFeed final : public app::market::EodFeed {
 public:
  void set_mode(std::string mode);
  // Symbols the feed cannot map; every other symbol maps to itself.
  void unmap(const std::string& symbol);
  void set_covers(const std::string& symbol, std::optional<bool> covers);
  void set_eod(const std::string& ms_symbol, std::vector<FakeEodRow> rows);
  // Every end-of-day request answers empty with this refusal reason ("" lifts it).
  void refuse_eod(std::string reason);
  // Intraday answer of (feed symbol, feed interval); nothing stands for a refusal.
  void set_intraday(const std::string& ms_symbol, const std::string& interval,
                    std::optional<std::vector<app::market::IntradayPoint>> points);

  struct Request {
    std::string ms_symbol, start;
  };
  std::vector<Request> eod_requests() const;
  std::size_t intraday_requests() const;
  std::vector<std::string> deviations() const;                         // "kind|symbol|detail"
  std::vector<std::pair<std::string, std::string>> comparisons() const;  // (symbol, mode)

  std::string mode() override;
  std::optional<std::string> to_ms_symbol(const std::string& symbol) override;
  std::optional<bool> covers(const std::string& symbol) override;
  std::optional<std::vector<app::market::IntradayPoint>> fetch_intraday(const std::string& ms_symbol,
                                                                        const std::string& interval, int days) override;
  app::market::RawEod fetch_eod(const std::string& ms_symbol, const std::string& start) override;
  // `close`, `close_unadj` and `close_tr` the raw close, `split` the factor where it is not 1, and
  // the action record on the texts of rows with a dividend or a split.
  app::market::Frame derive_frame(const app::market::RawEod& raw, const std::string& symbol) override;
  void deviation(const std::string& kind, const std::string& symbol, const std::string& detail) override;
  void shadow_compare(const std::string& symbol, app::market::Frame served, const std::string& mode) override;

 private:
  mutable std::mutex lock_;
  std::string mode_ = "off";
  std::set<std::string> unmapped_;
  std::map<std::string, std::optional<bool>> covers_;
  std::map<std::string, std::vector<FakeEodRow>> eod_;
  std::string refusal_;
  std::map<std::pair<std::string, std::string>, std::optional<std::vector<app::market::IntradayPoint>>> intraday_;
  std::vector<Request> eod_requests_;
  std::size_t intraday_requests_ = 0;
  std::vector<std::string> deviations_;
  std::vector<std::pair<std::string, std::string>> comparisons_;
};

}  // namespace qvtest
