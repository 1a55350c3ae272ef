#pragma once
// The two shapes every daily number of the system takes.
//
// `DaySeries` is dense: a first day and one value per consecutive calendar day after it, so a day
// is found by subtraction and a 20-year history is one flat block of 7,305 doubles. It is the
// engine's calendar shape (every day, weekends included). `SparseSeries` holds sorted, unique days
// with one value each: provider histories and exchange rates, which skip weekends and holidays.
// In both a missing value is NaN, the way the analyses expect it to be skipped or propagated.
//
// A published series is shared read-only (`shared_ptr<const ...>`); every operation builds a new
// series and never writes into one an engine or a view may hold.
#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/series/calendar.hpp"

namespace app::series {

inline constexpr double MISSING = std::numeric_limits<double>::quiet_NaN();
inline bool is_missing(double v) { return std::isnan(v); }

//
// A `DaySeries` never changes after it is made, so copies and leading slices (`head`) share one
// block of values instead of copying it: a past-day cut of a twenty-year engine costs no copy.
class DaySeries {
 public:
  DaySeries() = default;
  DaySeries(Day first, std::vector<double> values);
  DaySeries(const DaySeries&) = default;
  DaySeries& operator=(const DaySeries&) = default;
  // A moved-from series is empty (it never points into the block it gave away).
  DaySeries(DaySeries&& o) noexcept;
  DaySeries& operator=(DaySeries&& o) noexcept;
  // One value on every day from first to last, both included; empty when last is before first.
  static DaySeries filled(Day first, Day last, double value);

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The first day is kept even when the series is empty, so an empty slice still says where it is.
  Day first_day() const { return first_; }
  // std::out_of_range when empty.
  Day last_day() const;
  Day day_at(std::size_t i) const { return first_ + std::chrono::days{static_cast<long>(i)}; }
  std::optional<std::size_t> position(Day d) const;
  // The value on d; MISSING on a day outside the series.
  double at(Day d) const;
  double operator[](std::size_t i) const { return data_[i]; }
  std::span<const double> values() const { return {data_, size_}; }
  // The same first day with other values (any length).
  DaySeries with_values(std::vector<double> values) const { return {first_, std::move(values)}; }
  // The first `n` values (all of them when n >= size), sharing this series' block.
  DaySeries head(std::size_t n) const;

 private:
  Day first_{};
  std::shared_ptr<const std::vector<double>> block_;  // keeps `data_` alive; shared by copies and heads
  const double* data_ = nullptr;
  std::size_t size_ = 0;
};

class SparseSeries {
 public:
  SparseSeries() = default;
  // std::invalid_argument unless the days strictly ascend and the lengths agree.
  SparseSeries(std::vector<Day> days, std::vector<double> values);

  bool empty() const { return values_.empty(); }
  std::size_t size() const { return values_.size(); }
  std::span<const Day> days() const { return days_ ? std::span<const Day>(*days_) : std::span<const Day>(); }
  std::span<const double> values() const { return values_; }
  Day day_at(std::size_t i) const { return (*days_)[i]; }
  double operator[](std::size_t i) const { return values_[i]; }
  // Binary search; nullopt when the day is absent.
  std::optional<std::size_t> position(Day d) const;
  double at(Day d) const;
  // The same days with other values; std::invalid_argument when the length differs. The day
  // index is shared, not copied: series derived from one another carry one index between them.
  SparseSeries with_values(std::vector<double> values) const;

 private:
  std::shared_ptr<const std::vector<Day>> days_;
  std::vector<double> values_;
};

using SharedDaySeries = std::shared_ptr<const DaySeries>;
using SharedSparseSeries = std::shared_ptr<const SparseSeries>;

inline SharedDaySeries publish(DaySeries s) { return std::make_shared<const DaySeries>(std::move(s)); }
inline SharedSparseSeries publish(SparseSeries s) {
  return std::make_shared<const SparseSeries>(std::move(s));
}

// Either shape, for the operations that only look at the values in order.
template <class S>
concept Series = std::same_as<S, DaySeries> || std::same_as<S, SparseSeries>;

}  // namespace app::series
