#include "fakes/fake_exchange_feed.hpp"

#include <stdexcept>

namespace qvtest {

void FakeExchangeFeed::set_history(const std::string& exchange, const std::string& asset,
                                   app::series::SparseSeries closes, bool stale) {
  std::lock_guard g(m_);
  quotes_[{exchange, asset}] = Quote{exchange, asset, std::move(closes), stale};
}

void FakeExchangeFeed::set_spot(const std::string& exchange, std::map<std::string, double> prices) {
  std::lock_guard g(m_);
  spot_[exchange] = std::move(prices);
}

void FakeExchangeFeed::fail(const std::string& exchange, const std::string& message) {
  std::lock_guard g(m_);
  failures_[exchange] = message;
}

void FakeExchangeFeed::fail_spot(const std::string& exchange, const std::string& message) {
  std::lock_guard g(m_);
  spot_failures_[exchange] = message;
}

void FakeExchangeFeed::install(app::divuruvav::Services& s) {
  s.exchange_supports = [this](const std::string& exchange) { return supported.count(exchange) > 0; };
  s.exchange_history = [this](const std::string& exchange, const std::string& asset,
                              const std::string& start) -> std::optional<Quote> {
    std::lock_guard g(m_);
    history_calls_.emplace_back(exchange, asset, start);
    if (auto f = failures_.find(exchange); f != failures_.end()) throw std::runtime_error(f->second);
    auto it = quotes_.find({exchange, asset});
    if (it == quotes_.end()) return std::nullopt;
    return it->second;
  };
  s.exchange_spot = [this](const std::string& exchange, const std::vector<std::string>& assets) {
    std::lock_guard g(m_);
    spot_calls_.emplace_back(exchange, assets);
    if (auto f = failures_.find(exchange); f != failures_.end()) throw std::runtime_error(f->second);
    if (auto f = spot_failures_.find(exchange); f != spot_failures_.end()) throw std::runtime_error(f->second);
    std::map<std::string, double> out;
    auto it = spot_.find(exchange);
    if (it != spot_.end())
      for (const auto& a : assets)
        if (auto p = it->second.find(a); p != it->second.end()) out[a] = p->second;
    return out;
  };
  s.exchange_label = [this](const std::string& exchange) {
    auto it = labels.find(exchange);
    return it == labels.end() ? exchange : it->second;
  };
}

std::vector<std::tuple<std::string, std::string, std::string>> FakeExchangeFeed::history_calls() const {
  std::lock_guard g(m_);
  return history_calls_;
}

std::vector<std::pair<std::string, std::vector<std::string>>> FakeExchangeFeed::spot_calls() const {
  std::lock_guard g(m_);
  return spot_calls_;
}

}  // namespace qvtest
