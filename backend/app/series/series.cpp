#include "app/series/series.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace app::series {

DaySeries::DaySeries(Day first, std::vector<double> values) : first_(first) {
  if (values.empty()) return;
  block_ = std::make_shared<const std::vector<double>>(std::move(values));
  data_ = block_->data();
  size_ = block_->size();
}

DaySeries::DaySeries(DaySeries&& o) noexcept
    : first_(o.first_),
      block_(std::move(o.block_)),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

DaySeries& DaySeries::operator=(DaySeries&& o) noexcept {
  if (this != &o) {
    first_ = o.first_;
    block_ = std::move(o.block_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

DaySeries DaySeries::head(std::size_t n) const {
  DaySeries out(*this);
  out.size_ = std::min(n, size_);
  if (out.size_ == 0) {
    out.block_.reset();
    out.data_ = nullptr;
  }
  return out;
}

DaySeries DaySeries::filled(Day first, Day last, double value) {
  if (last < first) return DaySeries{first, {}};
  return DaySeries{first, std::vector<double>(static_cast<std::size_t>((last - first).count()) + 1, value)};
}

Day DaySeries::last_day() const {
  if (size_ == 0) throw std::out_of_range("empty series has no last day");
  return day_at(size_ - 1);
}

std::optional<std::size_t> DaySeries::position(Day d) const {
  const long off = (d - first_).count();
  if (off < 0 || static_cast<std::size_t>(off) >= size_) return std::nullopt;
  return static_cast<std::size_t>(off);
}

double DaySeries::at(Day d) const {
  auto p = position(d);
  return p ? data_[*p] : MISSING;
}

SparseSeries::SparseSeries(std::vector<Day> days, std::vector<double> values) : values_(std::move(values)) {
  if (days.size() != values_.size()) throw std::invalid_argument("days and values differ in length");
  if (std::adjacent_find(days.begin(), days.end(), std::greater_equal<>{}) != days.end())
    throw std::invalid_argument("days must strictly ascend");
  days_ = std::make_shared<const std::vector<Day>>(std::move(days));
}

std::optional<std::size_t> SparseSeries::position(Day d) const {
  const auto all = days();
  auto it = std::lower_bound(all.begin(), all.end(), d);
  if (it == all.end() || *it != d) return std::nullopt;
  return static_cast<std::size_t>(it - all.begin());
}

double SparseSeries::at(Day d) const {
  auto p = position(d);
  return p ? values_[*p] : MISSING;
}

SparseSeries SparseSeries::with_values(std::vector<double> values) const {
  SparseSeries out;
  if (values.size() != values_.size()) throw std::invalid_argument("days and values differ in length");
  out.days_ = days_;
  out.values_ = std::move(values);
  return out;
}

}  // namespace app::series
