#pragma once
// Element-wise and positional operations on series, with the meaning the analyses were written
// against (the data-frame conventions): NaN is missing; arithmetic propagates it; sums, running
// totals and extremes skip it; fills carry the last (or next) value over it; window statistics
// need a full window of observations unless told otherwise.
//
// The kernels in `app::series::kernels` work on plain value spans, positionally, for callers that
// hold raw arrays (the engine's per-component columns); the functions below them take either series
// shape and keep its days.
#include <optional>
#include <span>
#include <vector>

#include "app/series/series.hpp"

namespace app::series {

// Whether pct_change carries the last value over missing ones first (the older data-frame default)
// or leaves them missing.
enum class PctFill { None, Pad };

namespace kernels {

std::vector<double> fillna(std::span<const double> v, double value);
// Carries the last non-missing value forward over at most `limit` consecutive missing ones.
std::vector<double> ffill(std::span<const double> v, std::optional<std::size_t> limit = std::nullopt);
std::vector<double> bfill(std::span<const double> v, std::optional<std::size_t> limit = std::nullopt);
// Fills only the missing values before the first non-missing one, with that one.
std::vector<double> bfill_leading(std::span<const double> v);
// Moves values `periods` positions later (earlier for negative); the vacated positions are missing.
std::vector<double> shift(std::span<const double> v, long periods = 1);
// v[i] / v[i - periods] - 1.
std::vector<double> pct_change(std::span<const double> v, PctFill fill, long periods = 1);
// Running totals skip missing values; a missing input stays missing in the output.
std::vector<double> cumsum(std::span<const double> v);
std::vector<double> cumprod(std::span<const double> v);
std::vector<double> cummax(std::span<const double> v);
std::vector<double> cummin(std::span<const double> v);
// Product of the values from each position to the end (the later split ratios of a day, with the
// day itself); missing inputs skipped and kept missing, as in cumprod.
std::vector<double> reverse_cumprod(std::span<const double> v);
// Sample standard deviation (divisor n - 1) over the trailing `window` positions, missing values not
// counted; a position with fewer than `min_periods` observations (default: the window) is missing.
// A window whose observations are all equal gives exactly 0.
std::vector<double> rolling_std(std::span<const double> v, std::size_t window,
                                std::optional<std::size_t> min_periods = std::nullopt);

}  // namespace kernels

// --- the same on series, days kept ---------------------------------------------------------------

template <Series S> S fillna(const S& s, double value) { return s.with_values(kernels::fillna(s.values(), value)); }
template <Series S> S ffill(const S& s, std::optional<std::size_t> limit = std::nullopt) {
  return s.with_values(kernels::ffill(s.values(), limit));
}
template <Series S> S bfill(const S& s, std::optional<std::size_t> limit = std::nullopt) {
  return s.with_values(kernels::bfill(s.values(), limit));
}
template <Series S> S bfill_leading(const S& s) { return s.with_values(kernels::bfill_leading(s.values())); }
// Positional: on a dense series one position is one day; on a sparse one it is one row.
template <Series S> S shift(const S& s, long periods = 1) { return s.with_values(kernels::shift(s.values(), periods)); }
template <Series S> S pct_change(const S& s, PctFill fill, long periods = 1) {
  return s.with_values(kernels::pct_change(s.values(), fill, periods));
}
template <Series S> S cumsum(const S& s) { return s.with_values(kernels::cumsum(s.values())); }
template <Series S> S cumprod(const S& s) { return s.with_values(kernels::cumprod(s.values())); }
template <Series S> S cummax(const S& s) { return s.with_values(kernels::cummax(s.values())); }
template <Series S> S cummin(const S& s) { return s.with_values(kernels::cummin(s.values())); }
template <Series S> S reverse_cumprod(const S& s) { return s.with_values(kernels::reverse_cumprod(s.values())); }
template <Series S>
S rolling_std(const S& s, std::size_t window, std::optional<std::size_t> min_periods = std::nullopt) {
  return s.with_values(kernels::rolling_std(s.values(), window, min_periods));
}
template <Series S, class F> S map_values(const S& s, F f) {
  std::vector<double> out(s.values().begin(), s.values().end());
  for (double& x : out) x = f(x);
  return s.with_values(std::move(out));
}

// --- reductions over values (missing skipped) ----------------------------------------------------

// 0 for no value at all, as the data-frame sum does.
double sum(std::span<const double> v);
std::size_t count_valid(std::span<const double> v);
// MISSING without a value.
double mean(std::span<const double> v);
// Sample standard deviation and variance (divisor n - 1); MISSING below two values.
double stddev(std::span<const double> v);
double variance(std::span<const double> v);
// Position of the first / last non-missing value.
std::optional<std::size_t> first_valid(std::span<const double> v);
std::optional<std::size_t> last_valid(std::span<const double> v);
// Position of the first occurrence of the largest / smallest non-missing value.
std::optional<std::size_t> argmax(std::span<const double> v);
std::optional<std::size_t> argmin(std::span<const double> v);

template <Series S> std::optional<Day> first_valid_day(const S& s) {
  auto p = first_valid(s.values());
  return p ? std::optional<Day>(s.day_at(*p)) : std::nullopt;
}
template <Series S> std::optional<Day> last_valid_day(const S& s) {
  auto p = last_valid(s.values());
  return p ? std::optional<Day>(s.day_at(*p)) : std::nullopt;
}

// --- arithmetic ------------------------------------------------------------------------------------

// Two series are aligned on their days first: the result covers the union of both (for dense
// series the span from the earlier first day to the later last day) and a day one side lacks is
// missing, so the result there is missing too.
DaySeries combine(const DaySeries& a, const DaySeries& b, double (*op)(double, double));
SparseSeries combine(const SparseSeries& a, const SparseSeries& b, double (*op)(double, double));

DaySeries operator+(const DaySeries& a, const DaySeries& b);
DaySeries operator-(const DaySeries& a, const DaySeries& b);
DaySeries operator*(const DaySeries& a, const DaySeries& b);
DaySeries operator/(const DaySeries& a, const DaySeries& b);
SparseSeries operator+(const SparseSeries& a, const SparseSeries& b);
SparseSeries operator-(const SparseSeries& a, const SparseSeries& b);
SparseSeries operator*(const SparseSeries& a, const SparseSeries& b);
SparseSeries operator/(const SparseSeries& a, const SparseSeries& b);

template <Series S> S operator+(const S& s, double x) { return map_values(s, [x](double v) { return v + x; }); }
template <Series S> S operator-(const S& s, double x) { return map_values(s, [x](double v) { return v - x; }); }
template <Series S> S operator*(const S& s, double x) { return map_values(s, [x](double v) { return v * x; }); }
template <Series S> S operator/(const S& s, double x) { return map_values(s, [x](double v) { return v / x; }); }
template <Series S> S operator-(double x, const S& s) { return map_values(s, [x](double v) { return x - v; }); }
template <Series S> S operator/(double x, const S& s) { return map_values(s, [x](double v) { return x / v; }); }

// Day-by-day sum of several dense series over the span of all of them, missing values skipped; a
// day with fewer than `min_count` values is missing (0, the default, gives 0 there).
DaySeries sum_across(std::span<const DaySeries* const> parts, std::size_t min_count = 0);

}  // namespace app::series
