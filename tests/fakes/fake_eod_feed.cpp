#include "fakes/fake_eod_feed.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace qvtest {

using app::series::DatedTable;

void FakeEodFeed::set_mode(std::string mode) {
  std::lock_guard l(lock_);
  mode_ = std::move(mode);
}

void FakeEodFeed::unmap(const std::string& symbol) {
  std::lock_guard l(lock_);
  unmapped_.insert(symbol);
}

void FakeEodFeed::set_covers(const std::string& symbol, std::optional<bool> covers) {
  std::lock_guard l(lock_);
  covers_[symbol] = covers;
}

void FakeEodFeed::set_eod(const std::string& ms_symbol, std::vector<FakeEodRow> rows) {
  std::lock_guard l(lock_);
  eod_[ms_symbol] = std::move(rows);
}

void FakeEodFeed::refuse_eod(std::string reason) {
  std::lock_guard l(lock_);
  refusal_ = std::move(reason);
}

void FakeEodFeed::set_intraday(const std::string& ms_symbol, const std::string& interval,
                               std::optional<std::vector<app::market::IntradayPoint>> points) {
  std::lock_guard l(lock_);
  intraday_[{ms_symbol, interval}] = std::move(points);
}

std::vector<FakeEodFeed::Request> FakeEodFeed::eod_requests() const {
  std::lock_guard l(lock_);
  return eod_requests_;
}

std::size_t FakeEodFeed::intraday_requests() const {
  std::lock_guard l(lock_);
  return intraday_requests_;
}

std::vector<std::string> FakeEodFeed::deviations() const {
  std::lock_guard l(lock_);
  return deviations_;
}

std::vector<std::pair<std::string, std::string>> FakeEodFeed::comparisons() const {
  std::lock_guard l(lock_);
  return comparisons_;
}

std::string FakeEodFeed::mode() {
  std::lock_guard l(lock_);
  return mode_;
}

std::optional<std::string> FakeEodFeed::to_ms_symbol(const std::string& symbol) {
  std::lock_guard l(lock_);
  if (unmapped_.count(symbol)) return std::nullopt;
  return symbol;
}

std::optional<bool> FakeEodFeed::covers(const std::string& symbol) {
  std::lock_guard l(lock_);
  auto it = covers_.find(symbol);
  return it == covers_.end() ? std::nullopt : it->second;
}

std::optional<std::vector<app::market::IntradayPoint>> FakeEodFeed::fetch_intraday(const std::string& ms_symbol,
                                                                                   const std::string& interval, int) {
  std::lock_guard l(lock_);
  ++intraday_requests_;
  auto it = intraday_.find({ms_symbol, interval});
  if (it == intraday_.end()) return std::vector<app::market::IntradayPoint>{};
  return it->second;
}

app::market::RawEod FakeEodFeed::fetch_eod(const std::string& ms_symbol, const std::string& start) {
  std::lock_guard l(lock_);
  eod_requests_.push_back({ms_symbol, start});
  app::market::RawEod raw;
  raw.refused = refusal_;
  std::vector<app::series::Day> days;
  std::vector<double> close, split, dividend;
  auto from = app::series::parse_day(start);
  if (refusal_.empty())
    if (auto it = eod_.find(ms_symbol); it != eod_.end())
      for (const auto& r : it->second) {
        if (from && r.day < *from) continue;
        days.push_back(r.day);
        close.push_back(r.close);
        split.push_back(r.split_factor);
        dividend.push_back(r.dividend);
      }
  std::vector<DatedTable::Column> cols;
  cols.push_back({"close", close});
  cols.push_back({"adj_close", close});
  cols.push_back({"split_factor", split});
  cols.push_back({"dividend", dividend});
  raw.rows = app::series::publish(DatedTable(std::move(days), std::move(cols)));
  return raw;
}

app::market::Frame FakeEodFeed::derive_frame(const app::market::RawEod& raw, const std::string&) {
  if (raw.empty()) return app::market::empty_history_frame();
  const auto& t = *raw.rows;
  auto c = t.column("close");
  auto sf = t.column("split_factor");
  auto dv = t.column("dividend");
  std::vector<double> close(c.begin(), c.end()), split(t.size(), 0.0);
  std::vector<std::string> text(t.size());
  bool any = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool is_split = !std::isnan(sf[i]) && sf[i] != 1.0 && sf[i] != 0.0;
    if (is_split) split[i] = sf[i];
    if (is_split || dv[i] > 0) {
      text[i] = nlohmann::json{{"date", app::series::format_day(t.days()[i])}, {"dividend", dv[i]}, {"split", split[i]}}
                    .dump();
      any = true;
    }
  }
  std::vector<DatedTable::Column> cols;
  cols.push_back({app::market::COL_CLOSE, close});
  cols.push_back({app::market::COL_CLOSE_UNADJ, close});
  cols.push_back({app::market::COL_CLOSE_TR, close});
  cols.push_back({app::market::COL_SPLIT, split});
  std::vector<app::series::Day> days(t.days().begin(), t.days().end());
  if (any) return app::series::publish(DatedTable(std::move(days), std::move(cols), std::move(text)));
  return app::series::publish(DatedTable(std::move(days), std::move(cols)));
}

void FakeEodFeed::deviation(const std::string& kind, const std::string& symbol, const std::string& detail) {
  std::lock_guard l(lock_);
  deviations_.push_back(kind + "|" + symbol + "|" + detail);
}

void FakeEodFeed::shadow_compare(const std::string& symbol, app::market::Frame, const std::string& mode) {
  std::lock_guard l(lock_);
  comparisons_.emplace_back(symbol, mode);
}

}  // namespace qvtest
