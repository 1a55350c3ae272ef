#include "fakes/fake_rates_fetcher.hpp"

#include <stdexcept>

namespace qvtest {

void FakeRatesFetcher::set_rates(const std::string& code, std::vector<std::pair<app::series::Day, double>> rates) {
  std::lock_guard l(lock_);
  rates_[code] = std::move(rates);
}

void FakeRatesFetcher::fail(const std::string& code) {
  std::lock_guard l(lock_);
  failing_.insert(code);
}

std::size_t FakeRatesFetcher::fetches(const std::string& code) const {
  std::lock_guard l(lock_);
  auto it = fetches_.find(code);
  return it == fetches_.end() ? 0 : it->second;
}

bool FakeRatesFetcher::available(const std::string& currency) const {
  std::lock_guard l(lock_);
  return rates_.count(currency) > 0 || failing_.count(currency) > 0;
}

app::market::Fetch FakeRatesFetcher::fetcher(const std::string& currency) const {
  return [self = shared_from_this(), currency](const std::string&, const std::string& start) {
    std::vector<std::pair<app::series::Day, double>> rows;
    {
      std::lock_guard l(self->lock_);
      ++self->fetches_[currency];
      if (self->failing_.count(currency)) throw std::runtime_error("reference rates unreachable");
      auto from = app::series::parse_day(start);
      if (auto it = self->rates_.find(currency); it != self->rates_.end())
        for (const auto& r : it->second)
          if (!from || r.first >= *from) rows.push_back(r);
    }
    return frame_of(rows);
  };
}

app::market::Frame FakeRatesFetcher::frame_of(const std::vector<std::pair<app::series::Day, double>>& rates) {
  std::vector<app::series::Day> days;
  std::vector<double> v;
  for (const auto& [d, r] : rates) {
    days.push_back(d);
    v.push_back(r);
  }
  std::vector<app::series::DatedTable::Column> cols;
  cols.push_back({app::market::COL_CLOSE, v});
  cols.push_back({app::market::COL_CLOSE_UNADJ, v});
  cols.push_back({app::market::COL_CLOSE_TR, v});
  cols.push_back({app::market::COL_SPLIT, std::vector<double>(v.size(), 0.0)});
  return app::series::publish(app::series::DatedTable(std::move(days), std::move(cols)));
}

}  // namespace qvtest
